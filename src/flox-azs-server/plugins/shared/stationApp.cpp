#include "flox-azs-server/plugins/shared/stationApp.h"

#include <functional>

#include "common/except/Exception.h"
#include "common/util/_str.h"
#include "common/web/json.h"
#include "common/web/log.h"
#include "flox-azs-server/floxen_server.h"
#include "flox-azs-server/plugins/shared/bodyReader.h"
#include "flox-azs-server/plugins/shared/requestCtl.h"
#include "flox-azs-server/plugins/shared/stationDocs.h"

namespace floxen {
namespace plug {
namespace shell {

namespace {

station_choices with_rules(const credential_rules& rules) {
    station_choices c;
    c.rules = &rules;
    return c;
}

}  // namespace

stationApp::stationApp(pluginBase& plugin, const credential_rules& rules) : stationApp(plugin, with_rules(rules)) {}

stationApp::stationApp(pluginBase& plugin, const station_choices& choices)
    : web::application(plugin.server.service()), plugin(plugin), choices(choices), rules(*choices.rules) {
    dispatcher().assign("", std::function<void()>([this]() { default_response(); }));
    dispatcher().assign("/prices", std::function<void()>([this]() { get_prices(); }));
    dispatcher().assign("/config", std::function<void()>([this]() { get_config(); }));
    mapper().assign("");
    mapper().assign("prices", "/prices");
    mapper().assign("config", "/config");
}

void stationApp::default_response() { response().status(412); }

void stationApp::get_prices() { serve(true); }

void stationApp::get_config() { serve(false); }

void stationApp::serve(bool prices) {
    const std::string module = plugin.getLogId(prices ? "/station/prices" : "/station/config");
    const std::string queryKey = request().get("apikey");
    WEB_LOG_INFO(module) << (prices ? "Запрос на получение цен на топливо"
                                    : "Принят запрос на получение конфигурации АЗС");
    int err = 0;
    const nlohmann::json body = read_post_body(request(), err);
    std::shared_ptr<web::http::context> ctx = release_context();

    floxen::floxen_server& server = plugin.server;
    const std::string nodeKey = server.get_nodeKey();
    try {
        check_request_body(body, err, rules.parse_text, rules.missing_text);
        log_request_body(module, body);
        check_credentials(rules, queryKey, body, {plugin.apiName(), plugin.key, nodeKey, plugin.proxykey});
    } catch (const common::except::ExceptionHTTP& e) {
        WEB_LOG_ERROR(module) << e.what();
        ctx->response().status(e.response_code());
        ctx->complete_response();
        return;
    }

    const double ts = common::_str::get_timeset_value();
    std::unique_ptr<zarnik::ctl::zarnikCtl> own = make_request_ctl(server);
    try {
        prepare_request_ctl(*own, server);
        zarnik::data::acfg_data cfg;
        int cfgErr = 0;
        if (own->getAzsCfg(cfg, cfgErr) != 0) {
            throw common::except::ExceptionHTTP(prices ? choices.prices_block_text : choices.config_block_text, 404);
        }
        const nlohmann::json doc =
            prices ? prices_document(cfg, nodeKey, ts) : config_document(cfg, nodeKey, ts, false);
        if (choices.content_language != nullptr) {
            ctx->response().set_header("Content-Language", choices.content_language);
        }
        ctx->response().content_type(choices.content_type);
        ctx->response().status(200);
        ctx->response().out() << web::json_text(doc);
    } catch (const common::except::ExceptionHTTP& e) {
        WEB_LOG_ERROR(module) << e.what();
        ctx->response().status(e.response_code());
    }
    ctx->complete_response();
    own->close();
}

}  // namespace shell
}  // namespace plug
}  // namespace floxen
