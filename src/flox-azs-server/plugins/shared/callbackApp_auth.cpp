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

// What "/auth" takes from a request that passed its checks.
struct callbackApp::auth_order {
    credential_set keys;
    std::string id;
    std::string orderid;
    std::string trannum;
    std::string prodcod;
    int trk = 0;
    double price = 0;
};

void callbackApp::get_auth() {
    const std::string module = plugin.getLogId("/callback/auth");
    const std::string queryKey = request().get("apikey");
    WEB_LOG_INFO(module) << "Принят запрос на авторизацию АЗС";
    int err = 0;
    const nlohmann::json body = read_post_body(request(), err);
    std::shared_ptr<web::http::context> ctx = release_context();
    ctx->response().set_header("Content-Language", "ru");
    ctx->response().content_type("application/json; charset=utf-8");
    const std::string nodeKey = plugin.server.get_nodeKey();

    auth_order order;
    try {
        order = check_auth_request(body, err, module, queryKey, nodeKey);
    } catch (const ExceptionHTTP& e) {
        refuse(*ctx, module, e);
        return;
    }
    std::unique_ptr<zarnik::ctl::zarnikCtl> own = make_request_ctl(plugin.server);
    zarnik::data::trkState_t* rec = nullptr;
    try {
        rec = auth_record(order);
        check_auth_price(*own, order);
        check_auth_dispenser(*rec, order);
    } catch (const ExceptionHTTP& e) {
        refuse(*ctx, module, e);
        own->close();
        return;
    }
    const std::string accepted = "АЗС Запросила авторизацию. Ожидайте подтверждения.";
    WEB_LOG_INFO(module) << "Данные для авторизации АЗС по заказу" << " '" << order.id << "'" << " ('" << order.orderid
                         << "') подтверждены";
    WEB_LOG_INFO(module) << accepted;
    answer_json(*ctx, 200, nlohmann::json{{"msg", accepted}});

    // After the answer has gone out: failures show only in the log.
    nlohmann::json answer;
    const int status = request_order_token(module, order, nodeKey, answer);
    own->close();
    const std::string token = order_token(module, status, answer);
    if (token.empty()) {
        return;
    }
    store_auth_tag(module, rec, order, token);
}

callbackApp::auth_order callbackApp::check_auth_request(const nlohmann::json& body, int err, const std::string& module,
                                                        const std::string& queryKey, const std::string& nodeKey) {
    using common::_js::_json_dbl_value;
    using common::_js::_json_str_value;

    const credential_rules& rules = *choices.auth_rules;
    check_request_body(body, err, rules.parse_text, rules.missing_text);
    log_request_body(module, body);
    auth_order order;
    order.keys = check_credentials(rules, queryKey, body, {plugin.apiName(), plugin.key, nodeKey, plugin.proxykey});
    order.id = _json_str_value(body, "id", "");
    order.orderid = _json_str_value(body, "orderid", "");
    const std::string trkText = _json_str_value(body, "trk", "");
    order.trannum = _json_str_value(body, "trannum", "");
    order.prodcod = _json_str_value(body, "prodcod", "");
    order.price = _json_dbl_value(body, "price", 0);
    if (order.orderid.empty()) {
        throw ExceptionHTTP("Номер заказа платежной системы не задан", 400);
    }
    if (trkText.empty()) {
        throw ExceptionHTTP("Не указан номер ТРК для заказа", 400);
    }
    if (!(order.price > 0)) {
        throw ExceptionHTTP("Не указана цена продукта", 400);
    }
    if (common::_str::_stoi(trkText, &order.trk, nullptr, 10) != 0) {
        throw ExceptionHTTP("Номер ТРК задан не верно", 400);
    }
    return order;
}

zarnik::data::trkState_t* callbackApp::auth_record(const auth_order& order) {
    zarnik::ctl::zarnikCtl& seg = plugin.segment();
    seg.__try_Shm_Available();
    zarnik::data::trkState_t* rec = seg.getTrkState(order.trk);
    if (rec == nullptr) {
        throw ExceptionHTTP("Ошибка получения данных из SharedMem", 500);
    }
    return rec;
}

void callbackApp::check_auth_price(zarnik::ctl::zarnikCtl& own, const auth_order& order) {
    prepare_request_ctl(own, plugin.server);
    zarnik::data::acfg_data prices;
    int cfgErr = 0;
    if (own.getAzsPrs(prices, cfgErr) != 0) {
        throw ExceptionHTTP("Ошибка получения цен", 500);
    }
    // A later record of the same product replaces an earlier one.
    std::map<std::string, double> table;
    for (const zarnik::data::acfg_prod_data& p : prices.products) {
        table[std::to_string(p.COD)] = p.PRICE / 100.0;
    }
    const auto found = table.find(order.prodcod);
    const double stationPrice = found == table.end() ? 0 : found->second;
    if (stationPrice != order.price) {
        throw ExceptionHTTP("Цена в заказе не соответствует цене продукта", 402);
    }
}

void callbackApp::check_auth_dispenser(const zarnik::data::trkState_t& rec, const auth_order& order) {
    if (rec.trkNum != order.trk) {
        throw ExceptionHTTP("Номер ТРК не соответствует заданному [" + std::to_string(rec.trkNum) + "/" +
                                std::to_string(order.trk) + "]",
                            400);
    }
    // The record is live: the status is read again after the pause.
    if (rec.status == 11) {
        pause_ms(waits.unpaid_confirm);
    }
    const int status = rec.status;
    if (status != 2 && status != 3 && status != 11) {
        throw ExceptionHTTP("АЗС не готова принять заказ. ТРК занята", 400);
    }
    if (status == 11 &&
        (!plugin.postpay_allow() || order.trannum.empty() || order.trannum != std::to_string(rec.trannum))) {
        throw ExceptionHTTP("АЗС не готова принять заказ. ТРК занята", 400);
    }
}

int callbackApp::request_order_token(const std::string& module, const auth_order& order, const std::string& nodeKey,
                                     nlohmann::json& answer) {
    const nlohmann::json tokenRequest = {{"appName", plugin.apiName()},
                                         {"id", order.id},
                                         {"nodeapikey", plugin.key},
                                         {"nodekey", nodeKey},
                                         {"proxykey", plugin.proxykey}};
    const std::string url = plugin.baseurl + "/order/auth?apikey=" + url_encode(order.keys.apikey);
    const std::string shownUrl = masked_url(url);
    const std::string mark = " [1/1]";
    WEB_LOG_INFO(module) << "Отправка запроса на получение токена заказа :" << " '" << order.id << "' ('"
                         << order.orderid << "')" << " [URL='" << shownUrl << "']" << mark;
    WEB_LOG_DEBUG(module) << "Data : [ " << masked_json_text(tokenRequest) << " ]" << " [URL='" << shownUrl << "']"
                          << mark;
    std::string reply;
    const int status = __upstream_data(url, tokenRequest, reply, auth_timeout);
    WEB_LOG_INFO(module) << "Ответ на получение токена заказа :" << " [HTTP/" << status << "]" << mark;
    answer = nullptr;
    if (!reply.empty()) {
        answer = common::_js::parse_json_bounded(reply);
        if (answer.is_discarded()) {
            answer = nlohmann::json::object();
        }
    }
    if (!answer.is_null()) {
        WEB_LOG_DEBUG(module) << "Data :" << " [ " << masked_json_text(answer) << " ]";
    }
    return status;
}

std::string callbackApp::order_token(const std::string& module, int status, const nlohmann::json& answer) {
    if (status != 200 || answer.is_null()) {
        WEB_LOG_ERROR(module) << "Ошибка получения токена авторизации заказа :" << " err = " << status;
        return "";
    }
    const std::string token =
        answer.is_object() ? common::_js::_json_str_value(answer, "token", "") : std::string();
    if (token.empty()) {
        WEB_LOG_ERROR(module) << "Ошибка выдачи токена авторизации заказа";
    }
    return token;
}

void callbackApp::store_auth_tag(const std::string& module, zarnik::data::trkState_t* rec, const auth_order& order,
                                 const std::string& token) {
    zarnik::ctl::zarnikCtl& seg = plugin.segment();
    // Only the order's texts and the tag state change: the tag flag, key and times stay as they are.
    if (!seg.lockTrkPtr(rec)) {
        // The token was issued but could not be stored: the order cannot go on with it, so this is no success.
        WEB_LOG_ERROR(module) << "Ошибка записи токена заказа в данные ТРК " << order.trk
                              << ": запись ТРК занята (код " << seg.getLastErr() << ")";
        return;
    }
    zarnik::data::copy_text_field(rec->orderTagExtId, order.orderid);
    zarnik::data::copy_text_field(rec->orderTagId, order.id);
    zarnik::data::copy_text_field(rec->orderTagToken, token);
    zarnik::data::copy_text_field(rec->orderTagPaySys, plugin.apiName());
    rec->orderTagState = zarnik::data::AUTH;
    seg.unlockTrkPtr(rec);
    WEB_LOG_INFO(module) << "АЗС прошла успешную авторизацию. Выдан токен заказа";
}

}  // namespace shell
}  // namespace plug
}  // namespace floxen
