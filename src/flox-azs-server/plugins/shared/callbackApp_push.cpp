// "/callback/prices" and "/callback/station": the provider asks the station to push its price list or its
// dispenser configuration. The keys are checked and the request answered with a bare status; then, on the
// same thread, the document is built from the Zarnik server's configuration block and posted to the
// provider. After the 200 answer the provider learns the outcome only by receiving the push or not.
#include <memory>

#include "common/except/Exception.h"
#include "common/util/_str.h"
#include "common/web/log.h"
#include "common/zarnik/zarnikCtl.h"
#include "flox-azs-server/floxen_server.h"
#include "flox-azs-server/plugins/shared/bodyReader.h"
#include "flox-azs-server/plugins/shared/callbackApp.h"
#include "flox-azs-server/plugins/shared/logMask.h"
#include "flox-azs-server/plugins/shared/requestCtl.h"
#include "flox-azs-server/plugins/shared/stationDocs.h"

namespace floxen {
namespace plug {
namespace shell {

void callbackApp::get_pricelist() { serve_push(true); }

void callbackApp::get_station_config() { serve_push(false); }

void callbackApp::serve_push(bool prices) {
    const std::string module = plugin.getLogId(prices ? "/callback/prices" : "/callback/config");
    const std::string queryKey = request().get("apikey");
    WEB_LOG_INFO(module) << (prices ? "Принят запрос на передачу цен на топливо"
                                    : "Принят запрос на передачу конфигурации АЗС");
    int err = 0;
    const nlohmann::json body = read_post_body(request(), err);
    std::shared_ptr<web::http::context> ctx = release_context();

    floxen::floxen_server& server = plugin.server;
    const std::string nodeKey = server.get_nodeKey();
    const credential_rules& rules = *choices.push_rules;
    credential_set keys;
    try {
        check_request_body(body, err, rules.parse_text, rules.missing_text);
        log_request_body(module, body);
        keys = check_credentials(rules, queryKey, body, {plugin.apiName(), plugin.key, nodeKey, plugin.proxykey});
    } catch (const common::except::ExceptionHTTP& e) {
        WEB_LOG_ERROR(module) << e.what() << " [HTTP/" << e.response_code() << "]";
        ctx->response().status(e.response_code());
        ctx->complete_response();
        return;
    }
    ctx->response().status(200);
    ctx->complete_response();
    WEB_LOG_INFO(module) << (prices ? "Запрос на передачу цен на топливо успешно принят"
                                    : "Запрос на передачу конфигурации АЗС успешно принят")
                         << " [HTTP/200]";
    WEB_LOG_INFO(module) << "Подготовка блока данных для предачи";

    // Second phase: the document, after the answer has gone out.
    const double ts = common::_str::get_timeset_value();
    std::unique_ptr<zarnik::ctl::zarnikCtl> own = make_request_ctl(server);
    nlohmann::json doc;
    bool built = false;
    try {
        prepare_request_ctl(*own, server);
        zarnik::data::acfg_data cfg;
        int cfgErr = 0;
        if (own->getAzsCfg(cfg, cfgErr) != 0) {
            throw common::except::ExceptionHTTP("Ошибка получения данных конфигурации", 500);
        }
        doc = prices ? prices_document(cfg, nodeKey, ts) : config_document(cfg, nodeKey, ts, false);
        WEB_LOG_INFO(module) << "Данные для передачи подготовлены";
        WEB_LOG_DEBUG(module) << "Данные :" << " ( " << masked_json_text(doc) << " )";
        built = true;
    } catch (const common::except::ExceptionHTTP& e) {
        WEB_LOG_ERROR(module) << e.what();
    }
    own->close();
    if (!built) {
        return;
    }
    WEB_LOG_INFO(module) << "Отправка подготовленых данных";
    const std::string keyList =
        url_encode(keys.proxykey) + "," + url_encode(keys.nodekey) + "," + url_encode(keys.nodeapikey);
    if (prices) {
        _send_prices_data(keyList, doc);
    } else {
        _send_config_data(keyList, doc);
    }
}

}  // namespace shell
}  // namespace plug
}  // namespace floxen
