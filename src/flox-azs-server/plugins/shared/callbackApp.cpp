#include "flox-azs-server/plugins/shared/callbackApp.h"

#include <chrono>
#include <ctime>
#include <functional>
#include <thread>

#include "common/web/json.h"
#include "common/web/log.h"
#include "flox-azs-server/floxen_server.h"
#include "flox-azs-server/plugins/shared/bodyReader.h"
#include "flox-azs-server/plugins/shared/logMask.h"

namespace floxen {
namespace plug {
namespace shell {

callbackApp::callbackApp(pluginBase& plugin, callback_choices choices)
    : web::application(plugin.server.service()), plugin(plugin), choices(std::move(choices)) {
    dispatcher().assign("", std::function<void()>([this]() { default_response(); }));
    dispatcher().assign("/auth", std::function<void()>([this]() { get_auth(); }));
    dispatcher().assign("/canceled", std::function<void()>([this]() { get_cancel(); }));
    dispatcher().assign("/volume", std::function<void()>([this]() { get_volume(); }));
    dispatcher().assign("/prices", std::function<void()>([this]() { get_pricelist(); }));
    dispatcher().assign("/station", std::function<void()>([this]() { get_station_config(); }));
    mapper().assign("");
    mapper().assign("auth", "/auth");
    mapper().assign("canceled", "/canceled");
    mapper().assign("volume", "/volume");
    mapper().assign("prices", "/prices");
    mapper().assign("station", "/station");
}

callbackApp::~callbackApp() = default;

void callbackApp::default_response() { response().status(412); }

void callbackApp::get_volume() { response().status(503); }

nlohmann::json callbackApp::from_raw_post_data(const std::pair<void*, size_t>& raw, int& err) {
    return shell::from_raw_post_data(raw, err);
}

int callbackApp::__upstream_data(const std::string& url, const nlohmann::json& data, std::string& reply,
                                 int timeout) {
    if (choices.post) {
        return choices.post(url, data, reply, timeout);
    }
    return plugin.upstream(plugin.getLogId("/callback/upstream"), url, data, reply, timeout);
}

void callbackApp::answer_json(web::http::context& ctx, int status, const nlohmann::json& body) {
    ctx.response().status(status);
    ctx.response().out() << web::json_text(body);
    ctx.complete_response();
}

void callbackApp::answer_refusal(web::http::context& ctx, int status, const std::string& text) {
    answer_json(ctx, status, nlohmann::json{{"err", status}, {"msg", text}});
}

void callbackApp::refuse(web::http::context& ctx, const std::string& module, const common::except::ExceptionHTTP& e) {
    WEB_LOG_ERROR(module) << e.what();
    answer_refusal(ctx, e.response_code(), e.what());
}

void callbackApp::pause_ms(int ms) {
    if (ms > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
}

void callbackApp::_send_completed(const std::string& apikey, const nlohmann::json& data) {
    const std::string url = plugin.baseurl + "/order/completed?apikey=" + url_encode(apikey);
    notification n = make_notification(plugin.getLogId("/callback/completed"), url, data, completed_plan);
    const long now = static_cast<long>(std::time(nullptr));
    n.opening.push_back({web::log::level::debug, "отправка статуса завершения url = " + masked_url(url) +
                                                     " tstart = " + std::to_string(now) +
                                                     " tmax = " + std::to_string(now + plugin.expire_timeout())});
    n.opening.push_back({web::log::level::info, "Попытка передачи статуса 'ЗАВЕРШЕНИЕ ЗАКАЗА' [1]"});
    n.attempt_line = "Передача статуса 'ЗАВЕРШЕНИЕ ЗАКАЗА':";
    n.answer_line = "Ответ на отправку статуса 'ЗАВЕРШЕНИЕ ЗАКАЗА':";
    n.success_line = "Статус 'ЗАВЕРШЕНИЕ ЗАКАЗА' Успешно отправлен";
    n.failure_line = "Ошибка передачи статуса 'ЗАВЕРШЕНИЕ ЗАКАЗА'";
    send_with_attempts(n, [this](const std::string& u, const nlohmann::json& d, std::string& r, int t) {
        return __upstream_data(u, d, r, t);
    });
}

void callbackApp::_send_canceled(const std::string& apikey, const nlohmann::json& data, const std::string& reason) {
    const std::string url = plugin.baseurl + "/order/canceled?apikey=" + url_encode(apikey);
    notification n = make_notification(plugin.getLogId("/callback/cancel"), url, data, canceled_plan);
    n.opening.push_back({web::log::level::info, "Попытка передачи статуса 'ОТМЕНА ЗАКАЗА' [1]"});
    n.attempt_line = "Передача статуса 'ОТМЕНА ЗАКАЗА': Причина : '" + reason + "'";
    n.answer_line = "Ответ на отправку статуса 'ОТМЕНА ЗАКАЗА':";
    n.success_line = "Статус 'ОТМЕНА ЗАКАЗА' Успешно отправлен";
    n.failure_line = "Ошибка передачи статуса 'ОТМЕНА ЗАКАЗА'";
    send_with_attempts(n, [this](const std::string& u, const nlohmann::json& d, std::string& r, int t) {
        return __upstream_data(u, d, r, t);
    });
}

void callbackApp::_send_prices_data(const std::string& keys, const nlohmann::json& data) {
    notification n = make_notification(plugin.getLogId("/callback/prices"),
                                       plugin.baseurl + "/callback/prices?key=" + keys, data, push_plan);
    n.opening.push_back({web::log::level::info, "Попытка передачи данных по ценам на АЗС"});
    n.attempt_line = "Передача данных по ценам на АЗС:";
    n.answer_line = "Ответ на отправку данных по ценам на АЗС:";
    n.success_line = "Данные по ценам на АЗС успешно отправлены";
    n.failure_line = "Ошибка передачи данных по ценам на АЗС:";
    send_with_attempts(n, [this](const std::string& u, const nlohmann::json& d, std::string& r, int t) {
        return __upstream_data(u, d, r, t);
    });
}

void callbackApp::_send_config_data(const std::string& keys, const nlohmann::json& data) {
    notification n = make_notification(plugin.getLogId("/callback/config"),
                                       plugin.baseurl + "/callback/station?key=" + keys, data, push_plan);
    n.opening.push_back({web::log::level::info, "Попытка передачи данных конфигурации АЗС"});
    n.attempt_line = "Передача данных конфигурации АЗС:";
    n.answer_line = "Ответ на отправку данных конфигурации АЗС:";
    n.success_line = "Конфигурация АЗС успешно отправлена";
    n.failure_line = "Ошибка передачи данных конфигурации АЗС:";
    send_with_attempts(n, [this](const std::string& u, const nlohmann::json& d, std::string& r, int t) {
        return __upstream_data(u, d, r, t);
    });
}

}  // namespace shell
}  // namespace plug
}  // namespace floxen
