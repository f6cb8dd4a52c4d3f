#include "flox-azs-server/plugins/zarnik-flox-proil/ping.h"

#include <memory>

#include "common/except/Exception.h"
#include "common/util/_str.h"
#include "common/web/json.h"
#include "common/web/log.h"
#include "flox-azs-server/floxen_server.h"
#include "flox-azs-server/plugins/shared/credentials.h"
#include "flox-azs-server/plugins/shared/requestCtl.h"
#include "flox-azs-server/plugins/zarnik-flox-proil/_genUUID.h"
#include "flox-azs-server/plugins/zarnik-flox-proil/zarnikProilPay.h"

namespace floxen {
namespace plug {
namespace proil {

namespace {

using common::except::ExceptionHTTP;

nlohmann::json make_products(const zarnik::data::acfg_data& cfg) {
    nlohmann::json products = nlohmann::json::object();
    for (const auto& p : cfg.products) {
        nlohmann::json o;
        o["price"] = p.PRICE;
        o["code"] = p.COD;
        if (!p.NAME.empty()) {
            o["name"] = p.NAME;
        }
        products[std::to_string(p.COD)] = std::move(o);
    }
    return products;
}

nlohmann::json make_column(const zarnik::data::acfg_pump_data& pump, const zarnik::data::acfg_data& cfg,
                           const zarnik::data::trkState_t* rec, const nlohmann::json& products,
                           const snapshot_rules& rules) {
    nlohmann::json col;
    col["id"] = std::to_string(pump.NUM);
    col["number"] = pump.NUM;
    const std::string status = column_status(rec, pump.NUM);
    col["status"] = status;
    nlohmann::json ids = nlohmann::json::array();
    for (const auto& h : pump.hoses) {
        if (h.prod >= 0 && static_cast<size_t>(h.prod) < cfg.products.size()) {
            ids.push_back(cfg.products[static_cast<size_t>(h.prod)].COD);
        }
    }
    col["productIds"] = std::move(ids);

    // A finished fill that waits for payment and that this station may settle is offered for post-payment.
    if (status == "busy" && rec->status == 11 && rules.postpaid && rec->workBusy != 1 && (rec->stateFlags & 1)) {
        nlohmann::json po;
        const std::string id =
            uuid_v3_text(rules.nodeKey + "&" + std::to_string(rec->trannum) + "&" + std::to_string(pump.NUM));
        if (!id.empty()) {
            po["postpaidId"] = id;
        }
        po["rnn"] = std::to_string(rec->trannum);
        po["volume"] = static_cast<long long>(rec->volume);
        po["cost"] = static_cast<long long>(rec->amount);
        int price = 0;
        auto it = products.find(std::to_string(rec->prodCode));
        if (it != products.end() && it->contains("price") && (*it)["price"].is_number()) {
            price = (*it)["price"].get<int>();
        }
        po["product"] = nlohmann::json{{"code", rec->prodCode}, {"price", price}};
        col["postpaidOrder"] = std::move(po);
    }
    return col;
}

}  // namespace

std::string column_status(const zarnik::data::trkState_t* rec, int num) {
    if (rec == nullptr || rec->trkNum != num) {
        return "offline";
    }
    const int s = rec->status;
    if (s == 2 || s == 3 || s == 15) {
        return "ready";
    }
    if ((s >= 4 && s <= 11) || s == 14) {
        return "busy";
    }
    return "offline";
}

nlohmann::json snapshot(const zarnik::data::acfg_data& cfg, const std::string& columnId, const snapshot_rules& rules,
                        const record_fn& record) {
    nlohmann::json reply = nlohmann::json::object();
    reply["node"] = rules.nodeKey;
    reply["date"] = rules.date;
    reply["dateUTC"] = common::_str::tojson_gmtime(rules.ts, common::_str::SECPREC_MSEC);
    reply["timeUTC"] = std::to_string(rules.ts);
    reply["postpaid"] = rules.postpaid;
    reply["products"] = make_products(cfg);
    nlohmann::json columns = nlohmann::json::array();
    const bool all = columnId == "_ALL_";
    for (std::size_t k = 0; k < cfg.pumps.size(); ++k) {
        const auto& pump = cfg.pumps[k];
        if (!all && std::to_string(pump.NUM) != columnId) {
            continue;
        }
        // Assigning past the end fills the gap with nulls: the element stays at the dispenser's position.
        columns[k] = make_column(pump, cfg, record(pump.NUM), reply["products"], rules);
    }
    reply["columns"] = std::move(columns);
    return reply;
}

ping::ping(zarnikProilPay& plugin) : shell::pingApp(plugin), proil(plugin) {}

void ping::get_ping() {
    const std::string module = proil.getLogId("/ping");
    std::string apikey = request().get("apikey");
    std::string columnId = request().get("columnId");
    if (request().request_method() == "POST") {
        const std::string formKey = request().post("apikey");
        const std::string formColumn = request().post("columnId");
        if (!formKey.empty()) apikey = formKey;
        if (!formColumn.empty()) columnId = formColumn;
    }
    std::shared_ptr<web::http::context> ctx = release_context();
    ctx->response().set_header("Content-Encoding", "utf-8");
    ctx->response().set_header("Content-Language", "ru");

    floxen::floxen_server& server = proil.server;
    const std::string nodeKey = server.get_nodeKey();
    try {
        shell::check_ping_credentials(apikey, proil.peer_key(), nodeKey);
        if (columnId.empty()) {
            throw ExceptionHTTP("Не задан номер ТРК", 400);
        }
        if (columnId != "_ALL_") {
            int n = 0;
            if (common::_str::_stoi(columnId, &n) != 0) {
                throw ExceptionHTTP("Неправильно задан номер ТРК", 400);
            }
            if (n < 1 || n > 32) {
                throw ExceptionHTTP("Номер ТРК за пределами допустимого", 400);
            }
        }
    } catch (const ExceptionHTTP& e) {
        WEB_LOG_ERROR(module) << e.what();
        ctx->response().status(e.response_code());
        ctx->complete_response();
        return;
    }

    std::unique_ptr<zarnik::ctl::zarnikCtl> own = shell::make_request_ctl(server);
    try {
        zarnik::ctl::zarnikCtl& seg = proil.segment();
        seg.__try_Shm_Available();
        shell::prepare_request_ctl(*own, server);
        snapshot_rules rules;
        rules.nodeKey = nodeKey;
        rules.postpaid = server.ctl.all_postpay_allow() && proil.postpay_allow();
        rules.ts = common::_str::get_timeset_value();
        rules.date = common::_str::nowDateTime2Str();
        zarnik::data::acfg_data cfg;
        int err = 0;
        if (own->getAzsCfg(cfg, err) != 0) {
            throw ExceptionHTTP("Ошибка получения данных конфигурации", 404);
        }
        const nlohmann::json reply =
            snapshot(cfg, columnId, rules, [&seg](int num) -> const zarnik::data::trkState_t* {
                return seg.getTrkState(num);
            });
        ctx->response().content_type("application/json");
        ctx->response().status(200);
        ctx->response().out() << web::json_text(reply);
    } catch (const ExceptionHTTP& e) {
        WEB_LOG_ERROR(module) << e.what();
        ctx->response().status(e.response_code());
    }
    ctx->complete_response();
    own->close();
}

}  // namespace proil
}  // namespace plug
}  // namespace floxen
