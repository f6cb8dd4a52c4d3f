#include "flox-azs-server/station.h"

#include <string>

#include "common/except/Exception.h"
#include "common/util/_str.h"
#include "common/web/json.h"
#include "common/web/log.h"
#include "common/zarnik/zarnikCtl.h"
#include "flox-azs-server/floxen_server.h"
#include "flox-azs-server/stationDocs.h"

namespace floxen {

station::station(floxen_server& srv) : master(srv) {
    dispatcher().assign("", std::function<void()>([this]() { default_response(); }));
    dispatcher().assign("/prices", &station::get_prices, this);
    dispatcher().assign("/config", &station::get_config, this);
    mapper().assign("");
    mapper().assign("prices", "/prices");
    mapper().assign("config", "/config");
}

std::string station::url() { return server.root("") + "/station"; }

void station::get_prices() { serve(true); }

void station::get_config() { serve(false); }

nlohmann::json station::prices_reply(const zarnik::data::acfg_data& cfg, const std::string& nodeKey, double ts) {
    return prices_document(cfg, nodeKey, ts);
}

nlohmann::json station::config_reply(const zarnik::data::acfg_data& cfg, const std::string& nodeKey, double ts) {
    return config_document(cfg, nodeKey, ts, true);
}

void station::serve(bool prices) {
    const std::string module = std::string(server.get_appName()) + (prices ? "/prices" : "/station");
    // The key travels in the query: it is compared, never logged.
    const std::string key = request().get("key");
    WEB_LOG_INFO(module) << (prices ? "Запрос на получение цен на топливо" : "Запрос на получение конфигурации АЗС");
    std::shared_ptr<web::http::context> ctx = release_context();
    const double ts = common::_str::get_timeset_value();

    zarnik::ctl::zarnikCtl probe(server.ctl.sock().host, server.ctl.sock().port);
    try {
        const std::string nodeKey = server.get_nodeKey();
        if (key.empty() || key != nodeKey) {
            throw common::except::ExceptionHTTP("Ошибка авторизации AЗС", 407);
        }
        probe.set_wplace(server.ctl.get_wplace());
        probe.set_wplace_typ(server.ctl.get_wplace_typ());
        probe.__try_Ctl_Available(3);
        zarnik::data::acfg_data cfg;
        int err = 0;
        if (probe.getAzsCfg(cfg, err) != 0) {
            throw common::except::ExceptionHTTP("Ошибка получения данных конфигурации", 404);
        }
        nlohmann::json reply = prices ? prices_reply(cfg, nodeKey, ts) : config_reply(cfg, nodeKey, ts);
        ctx->response().content_type("application/json");
        ctx->response().status(200);
        ctx->response().out() << web::json_text(reply);
    } catch (const common::except::ExceptionHTTP& e) {
        WEB_LOG_ERROR(module) << e.what();
        ctx->response().status(e.response_code());
    }
    ctx->complete_response();
    probe.close();
}

}  // namespace floxen
