#include "flox-azs-server/plugins/shared/orderReports.h"

#include <ctime>

#include "common/web/log.h"
#include "flox-azs-server/plugins/shared/logMask.h"

namespace floxen {
namespace plug {
namespace shell {

namespace {

std::string report_url(const order_report_route& r, const std::string& path, const std::string& apikey) {
    return r.plugin.baseurl + path + "?apikey=" + url_encode(apikey);
}

// The attempt, answer, success and failure lines of the report of status `title` ("ОТМЕНА ЗАКАЗА");
// `detail` follows the attempt title.
void status_texts(notification& n, const std::string& title, const std::string& detail) {
    n.attempt_line = "Передача статуса '" + title + "':" + detail;
    n.answer_line = "Ответ на отправку статуса '" + title + "':";
    n.success_line = "Статус '" + title + "' Успешно отправлен";
    n.failure_line = "Ошибка передачи статуса '" + title + "'";
}

}  // namespace

void send_order_canceled(const order_report_route& r, const attempt_plan& plan, const std::string& apikey,
                         const nlohmann::json& data, const std::string& reason) {
    notification n = make_notification(r.plugin.getLogId("/order/cancel"), report_url(r, r.paths.canceled, apikey),
                                       data, plan);
    n.opening.push_back({web::log::level::info, "Попытка передачи статуса 'ОТМЕНА ЗАКАЗА' [1]"});
    status_texts(n, "ОТМЕНА ЗАКАЗА", " Причина : '" + reason + "'");
    send_with_attempts(n, r.post);
}

void send_order_volume(const order_report_route& r, const attempt_plan& plan, const std::string& apikey,
                       const nlohmann::json& data, double litres) {
    const std::string vol = volume_text(litres);
    notification n = make_notification(r.plugin.getLogId("/order/volume"),
                                       report_url(r, r.paths.volume, apikey) + "&litre=" + url_encode(vol), data, plan);
    status_texts(n, "СЧЕТЧИК НАЛИВА", " Объем : " + vol);
    send_with_attempts(n, r.post);
}

void send_order_message(const order_report_route& r, const attempt_plan& plan, const std::string& apikey,
                        const nlohmann::json& data, const std::string& text) {
    std::string url = report_url(r, r.paths.message, apikey);
    if (!text.empty() || r.paths.message_param_when_empty) {
        url += "&msg=" + url_encode(text);
    }
    notification n = make_notification(r.plugin.getLogId("/order/message"), url, data, plan);
    status_texts(n, "СООБЩЕНИЕ ПОЛЬЗОВАТЕЛЮ", " " + text + " :");
    send_with_attempts(n, r.post);
}

void send_order_completed(const order_report_route& r, const attempt_plan& plan, const std::string& apikey,
                          const nlohmann::json& data) {
    const std::string url = report_url(r, r.paths.completed, apikey);
    notification n = make_notification(r.plugin.getLogId("/order/completed"), url, data, plan);
    const long now = static_cast<long>(std::time(nullptr));
    n.opening.push_back({web::log::level::debug, "отправка статуса завершения url = " + masked_url(url) +
                                                     " tstart = " + std::to_string(now) +
                                                     " tmax = " + std::to_string(now + r.plugin.expire_timeout())});
    n.opening.push_back({web::log::level::info, "Попытка передачи статуса 'ЗАВЕРШЕНИЕ ЗАКАЗА' [1]"});
    status_texts(n, "ЗАВЕРШЕНИЕ ЗАКАЗА", "");
    send_with_attempts(n, r.post);
}

}  // namespace shell
}  // namespace plug
}  // namespace floxen
