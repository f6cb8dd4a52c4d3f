#include "flox-azs-server/plugins/shared/orderReports.h"

#include <ctime>

#include "common/json/_utils.h"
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

round_plan final_report_rounds(const pluginBase& p, const nlohmann::json& data) {
    round_plan plan;
    plan.wait = p.batch_wait();
    plan.grow = p.batch_wait_incr();
    plan.step = p.batch_wait_step();
    plan.max_wait = p.batch_wait_max();
    plan.round_limit = p.expire_attempts();
    const long start = static_cast<long>(std::time(nullptr));
    plan.deadline = common::_js::_json_int_value(data, "TimeTTL", static_cast<int>(start + p.expire_timeout()));
    return plan;
}

namespace {

std::string order_mark(const nlohmann::json& data) {
    using common::_js::_json_str_value;
    return " Заказ '" + _json_str_value(data, "orderid", "") + "' ('" + _json_str_value(data, "id", "") + "')";
}

// The lines of a report in rounds of status `title`: `mark` names the order after each title, `detail`
// follows it in the attempt and round lines; the next-round line puts `next_colon` after its title.
void round_texts(notification& n, round_lines& lines, const std::string& title, const std::string& mark,
                 const std::string& detail, const std::string& next_colon) {
    n.attempt_line = "Передача статуса '" + title + "' :" + mark + detail;
    n.answer_line = "Ответ на отправку статуса '" + title + "' :" + mark;
    n.success_line = "Статус '" + title + "' Успешно отправлен" + mark;
    n.failure_line = "Ошибка передачи статуса '" + title + "'" + mark;
    lines.next_round = "Следующая попытка передачи статуса '" + title + "'" + next_colon + mark + " будет предпринята в ";
    lines.round = "Попытка передачи статуса '" + title + "' :" + mark;
}

}  // namespace

void send_order_canceled_in_rounds(const order_report_route& r, const attempt_plan& plan, const round_plan& rounds,
                                   const std::string& apikey, const nlohmann::json& data, const std::string& reason) {
    notification n = make_notification(r.plugin.getLogId("/order/cancel"), report_url(r, r.paths.canceled, apikey),
                                       data, plan);
    round_lines lines;
    round_texts(n, lines, "ОТМЕНА ЗАКАЗА", order_mark(data), " Причина : '" + reason + "'", " :");
    send_in_rounds(n, rounds, lines, r.post);
}

void send_order_completed_in_rounds(const order_report_route& r, const attempt_plan& plan, const round_plan& rounds,
                                    const std::string& apikey, const nlohmann::json& data) {
    using common::_js::_json_str_value;
    notification n = make_notification(r.plugin.getLogId("/order/completed"),
                                       report_url(r, r.paths.completed, apikey), data, plan);
    const std::string details = " Объем='" + _json_str_value(data, "volcompleted", "") + "' Время='" +
                                _json_str_value(data, "StationDateEnd", "") + "' RNN='" +
                                _json_str_value(data, "trannum", "") + "'";
    round_lines lines;
    round_texts(n, lines, "ЗАВЕРШЕНИЕ ЗАКАЗА", order_mark(data), details, "");
    // The round line of the completion names the fill as well.
    lines.round += details;
    send_in_rounds(n, rounds, lines, r.post);
}

}  // namespace shell
}  // namespace plug
}  // namespace floxen
