// "/callback/auth": the provider asks the station to authorise an order before the customer fuels. The
// request and the dispenser are checked and answered first; only then, on the same thread, the order token
// is fetched from the provider and written into the dispenser record with the tag state AUTH. The token is a
// secret like the keys: every logged body or answer goes through the log mask, which hides "token".
#include <map>
#include <memory>

#include "common/except/Exception.h"
#include "common/json/_parse.h"
#include "common/json/_utils.h"
#include "common/util/_str.h"
#include "common/web/log.h"
#include "common/zarnik/zarnikCtl.h"
#include "flox-azs-server/floxen_server.h"
#include "flox-azs-server/plugins/shared/bodyReader.h"
#include "flox-azs-server/plugins/shared/callbackApp.h"
#include "flox-azs-server/plugins/shared/logMask.h"
#include "flox-azs-server/plugins/shared/requestCtl.h"

namespace floxen {
namespace plug {
namespace shell {

using common::except::ExceptionHTTP;

void callbackApp::get_auth() {
    using common::_js::_json_dbl_value;
    using common::_js::_json_str_value;

    const std::string module = plugin.getLogId("/callback/auth");
    const std::string queryKey = request().get("apikey");
    WEB_LOG_INFO(module) << "Принят запрос на авторизацию АЗС";
    int err = 0;
    const nlohmann::json body = read_post_body(request(), err);
    std::shared_ptr<web::http::context> ctx = release_context();
    ctx->response().set_header("Content-Language", "ru");
    ctx->response().content_type("application/json; charset=utf-8");

    floxen::floxen_server& server = plugin.server;
    const std::string nodeKey = server.get_nodeKey();
    const credential_rules& rules = *choices.auth_rules;

    // First phase: the request.
    credential_set keys;
    std::string id, orderid, trkText, trannum, prodcod;
    int trk = 0;
    double price = 0;
    try {
        check_request_body(body, err, rules.parse_text, rules.missing_text);
        log_request_body(module, body);
        keys = check_credentials(rules, queryKey, body, {plugin.apiName(), plugin.key, nodeKey, plugin.proxykey});
        id = _json_str_value(body, "id", "");
        orderid = _json_str_value(body, "orderid", "");
        trkText = _json_str_value(body, "trk", "");
        trannum = _json_str_value(body, "trannum", "");
        prodcod = _json_str_value(body, "prodcod", "");
        price = _json_dbl_value(body, "price", 0);
        if (orderid.empty()) {
            throw ExceptionHTTP("Номер заказа платежной системы не задан", 400);
        }
        if (trkText.empty()) {
            throw ExceptionHTTP("Не указан номер ТРК для заказа", 400);
        }
        if (!(price > 0)) {
            throw ExceptionHTTP("Не указана цена продукта", 400);
        }
        if (common::_str::_stoi(trkText, &trk, nullptr, 10) != 0) {
            throw ExceptionHTTP("Номер ТРК задан не верно", 400);
        }
    } catch (const ExceptionHTTP& e) {
        WEB_LOG_ERROR(module) << e.what();
        answer_refusal(*ctx, e.response_code(), e.what());
        return;
    }

    // Second phase: the dispenser, still before any answer.
    std::unique_ptr<zarnik::ctl::zarnikCtl> own = make_request_ctl(server);
    zarnik::ctl::zarnikCtl& seg = plugin.segment();
    zarnik::data::trkState_t* rec = nullptr;
    try {
        seg.__try_Shm_Available();
        rec = seg.getTrkState(trk);
        if (rec == nullptr) {
            throw ExceptionHTTP("Ошибка получения данных из SharedMem", 500);
        }
        prepare_request_ctl(*own, server);
        zarnik::data::acfg_data prices;
        int cfgErr = 0;
        if (own->getAzsPrs(prices, cfgErr) != 0) {
            throw ExceptionHTTP("Ошибка получения цен", 500);
        }
        std::map<std::string, double> table;
        for (const zarnik::data::acfg_prod_data& p : prices.products) {
            table[std::to_string(p.COD)] = p.PRICE / 100.0;
        }
        const auto found = table.find(prodcod);
        const double stationPrice = found == table.end() ? 0 : found->second;
        if (stationPrice != price) {
            throw ExceptionHTTP("Цена в заказе не соответствует цене продукта", 402);
        }
        if (rec->trkNum != trk) {
            throw ExceptionHTTP("Номер ТРК не соответствует заданному [" + std::to_string(rec->trkNum) + "/" +
                                    std::to_string(trk) + "]",
                                400);
        }
        if (rec->status == 11) {
            pause_ms(waits.unpaid_confirm);
        }
        const int status = rec->status;
        if (status != 2 && status != 3 && status != 11) {
            throw ExceptionHTTP("АЗС не готова принять заказ. ТРК занята", 400);
        }
        if (status == 11 && (!plugin.postpay_allow() || trannum.empty() || trannum != std::to_string(rec->trannum))) {
            throw ExceptionHTTP("АЗС не готова принять заказ. ТРК занята", 400);
        }
    } catch (const ExceptionHTTP& e) {
        WEB_LOG_ERROR(module) << e.what();
        answer_refusal(*ctx, e.response_code(), e.what());
        own->close();
        return;
    }
    const std::string accepted = "АЗС Запросила авторизацию. Ожидайте подтверждения.";
    WEB_LOG_INFO(module) << "Данные для авторизации АЗС по заказу" << " '" << id << "'" << " ('" << orderid
                         << "') подтверждены";
    WEB_LOG_INFO(module) << accepted;
    answer_json(*ctx, 200, nlohmann::json{{"msg", accepted}});

    // Third phase: the order token, after the answer has gone out.
    const nlohmann::json tokenRequest = {{"appName", plugin.apiName()},
                                         {"id", id},
                                         {"nodeapikey", plugin.key},
                                         {"nodekey", nodeKey},
                                         {"proxykey", plugin.proxykey}};
    const std::string url = plugin.baseurl + "/order/auth?apikey=" + url_encode(keys.apikey);
    const std::string shownUrl = masked_url(url);
    const std::string mark = " [1/1]";
    WEB_LOG_INFO(module) << "Отправка запроса на получение токена заказа :" << " '" << id << "' ('" << orderid << "')"
                         << " [URL='" << shownUrl << "']" << mark;
    WEB_LOG_DEBUG(module) << "Data : [ " << masked_json_text(tokenRequest) << " ]" << " [URL='" << shownUrl << "']"
                          << mark;
    std::string reply;
    const int status = __upstream_data(url, tokenRequest, reply, auth_timeout);
    WEB_LOG_INFO(module) << "Ответ на получение токена заказа :" << " [HTTP/" << status << "]" << mark;
    nlohmann::json answer;  // null until a body arrives
    if (!reply.empty()) {
        answer = common::_js::parse_json_bounded(reply);
        if (answer.is_discarded()) {
            answer = nlohmann::json::object();
        }
    }
    if (!answer.is_null()) {
        WEB_LOG_DEBUG(module) << "Data :" << " [ " << masked_json_text(answer) << " ]";
    }
    own->close();
    if (status != 200 || answer.is_null()) {
        WEB_LOG_ERROR(module) << "Ошибка получения токена авторизации заказа :" << " err = " << status;
        return;
    }
    const std::string token = answer.is_object() ? _json_str_value(answer, "token", "") : std::string();
    if (token.empty()) {
        WEB_LOG_ERROR(module) << "Ошибка выдачи токена авторизации заказа";
        return;
    }
    // Only the order's texts and the tag state change: the tag flag, key and times stay as they are.
    if (!seg.lockTrkPtr(rec)) {
        // The token was issued but could not be stored: the order cannot go on with it, so this is no success.
        WEB_LOG_ERROR(module) << "Ошибка записи токена заказа в данные ТРК " << trk
                              << ": запись ТРК занята (код " << seg.getLastErr() << ")";
        return;
    }
    zarnik::data::copy_text_field(rec->orderTagExtId, orderid);
    zarnik::data::copy_text_field(rec->orderTagId, id);
    zarnik::data::copy_text_field(rec->orderTagToken, token);
    zarnik::data::copy_text_field(rec->orderTagPaySys, plugin.apiName());
    rec->orderTagState = zarnik::data::AUTH;
    seg.unlockTrkPtr(rec);
    WEB_LOG_INFO(module) << "АЗС прошла успешную авторизацию. Выдан токен заказа";
}

}  // namespace shell
}  // namespace plug
}  // namespace floxen
