#include "flox-azs-server/plugins/shared/pingSnapshot.h"

#include <memory>
#include <new>

#include "common/except/Exception.h"
#include "common/util/_str.h"
#include "common/web/json.h"
#include "common/web/log.h"
#include "flox-azs-server/floxen_server.h"
#include "flox-azs-server/plugins/shared/credentials.h"
#include "flox-azs-server/plugins/shared/requestCtl.h"

namespace floxen {
namespace plug {
namespace shell {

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

int product_price(const nlohmann::json& products, int code) {
    auto it = products.find(std::to_string(code));
    if (it != products.end() && it->contains("price") && (*it)["price"].is_number()) {
        return (*it)["price"].get<int>();
    }
    return 0;
}

nlohmann::json make_column(const zarnik::data::acfg_pump_data& pump, const zarnik::data::acfg_data& cfg,
                           const zarnik::data::trkState_t* rec, const nlohmann::json& products,
                           const snapshot_rules& rules, const snapshot_choices& choices) {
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
    const bool offered =
        status == "busy" && rec->status == 11 && rules.postpaid && rec->workBusy != 1 && (rec->stateFlags & 1);
    if (offered && choices.postpaid_order) {
        col["postpaidOrder"] = choices.postpaid_order(*rec, pump.NUM, rules, product_price(products, rec->prodCode));
    }
    if (choices.availability) {
        col["mode"] = offered ? "postpaid" : "prepaid";
        col["available"] = offered || status == "ready";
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
                        const record_fn& record, const snapshot_choices& choices) {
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
        columns[k] = make_column(pump, cfg, record(pump.NUM), reply["products"], rules, choices);
    }
    reply["columns"] = std::move(columns);
    return reply;
}

void serve_snapshot(web::application& app, pluginBase& plugin, const ping_choices& choices) {
    const std::string module = plugin.getLogId("/ping");
    std::string apikey = app.request().get("apikey");
    std::string columnId = app.request().get("columnId");
    if (app.request().request_method() == "POST") {
        const std::string formKey = app.request().post("apikey");
        const std::string formColumn = app.request().post("columnId");
        if (!formKey.empty()) apikey = formKey;
        if (!formColumn.empty()) columnId = formColumn;
    }
    std::shared_ptr<web::http::context> ctx = app.release_context();
    if (choices.language_headers) {
        ctx->response().set_header("Content-Encoding", "utf-8");
        ctx->response().set_header("Content-Language", "ru");
    }

    floxen::floxen_server& server = plugin.server;
    const std::string nodeKey = server.get_nodeKey();
    try {
        if (choices.check_api_key) {
            check_ping_credentials(apikey, plugin.peer_key(), nodeKey, plugin.key);
        } else {
            check_ping_credentials(apikey, plugin.peer_key(), nodeKey);
        }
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

    std::unique_ptr<zarnik::ctl::zarnikCtl> own;
    try {
        own = make_request_ctl(server);
    } catch (const std::bad_alloc&) {
        WEB_LOG_ERROR(module) << "Ошибка создания соединения с сервером Zarnik";
        ctx->response().status(500);
        ctx->complete_response();
        return;
    }
    try {
        zarnik::ctl::zarnikCtl& seg = plugin.segment();
        seg.__try_Shm_Available();
        prepare_request_ctl(*own, server);
        snapshot_rules rules;
        rules.nodeKey = nodeKey;
        rules.postpaid = choices.postpaid;
        rules.ts = common::_str::get_timeset_value();
        rules.date = common::_str::nowDateTime2Str();
        zarnik::data::acfg_data cfg;
        int err = 0;
        if (own->getAzsCfg(cfg, err) != 0) {
            throw ExceptionHTTP("Ошибка получения данных конфигурации", 404);
        }
        const nlohmann::json reply = snapshot(
            cfg, columnId, rules,
            [&seg](int num) -> const zarnik::data::trkState_t* { return seg.getTrkState(num); }, choices.snapshot);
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

}  // namespace shell
}  // namespace plug
}  // namespace floxen
