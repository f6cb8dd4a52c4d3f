#include "flox-azs-server/stationDocs.h"

#include <ctime>

#include "common/util/_str.h"

namespace floxen {

void put_request_times(nlohmann::json& o, double ts) {
    const time_t secs = static_cast<time_t>(ts);
    o["Date"] = common::_str::nowDateTime2Str_local(secs);
    o["DateUTC"] = common::_str::tojson_gmtime(ts, common::_str::SECPREC_MSEC);
    o["TimeUTC"] = std::to_string(ts);
}

nlohmann::json prices_document(const zarnik::data::acfg_data& cfg, const std::string& nodeKey, double ts) {
    nlohmann::json doc = nlohmann::json::array();
    for (const auto& p : cfg.products) {
        nlohmann::json o;
        o["Price"] = static_cast<double>(p.PRICE) / 100.0;
        o["Product"] = p.COD;
        if (!p.NAME.empty()) {
            o["ProdName"] = p.NAME;
        }
        o["Id"] = nodeKey;
        put_request_times(o, ts);
        doc.push_back(std::move(o));
    }
    return doc;
}

nlohmann::json config_document(const zarnik::data::acfg_data& cfg, const std::string& nodeKey, double ts,
                               bool with_hand) {
    nlohmann::json columns = nlohmann::json::object();
    for (const auto& pump : cfg.pumps) {
        nlohmann::json fuels = nlohmann::json::array();
        for (const auto& h : pump.hoses) {
            nlohmann::json f = nlohmann::json::object();
            if (h.prod >= 0 && static_cast<size_t>(h.prod) < cfg.products.size()) {
                const auto& prod = cfg.products[static_cast<size_t>(h.prod)];
                f["Product"] = prod.COD;
                if (!prod.NAME.empty()) {
                    f["ProdName"] = prod.NAME;
                }
            }
            f["Tank"] = h.tank;
            if (with_hand) {
                f["Hand"] = h.num;
            }
            fuels.push_back(std::move(f));
        }
        columns[std::to_string(pump.NUM)] = nlohmann::json{{"Fuels", std::move(fuels)}};
    }
    nlohmann::json doc;
    doc["Columns"] = std::move(columns);
    doc["Id"] = nodeKey;
    put_request_times(doc, ts);
    return doc;
}

}  // namespace floxen
