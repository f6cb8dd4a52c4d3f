// The order execution engine that every payment plugin's "/order/fueling" runs: check the order against
// the tag that intake wrote on the dispenser record, register a connection of its own at the Zarnik server,
// answer the provider at once, then on the same thread start the dispenser, follow the fill in the segment
// every 10 ms with progress reports, and end with exactly one final report: the completion after paying the
// fill and having the receipt printed, or the cancellation with its reason after stopping and releasing the
// dispenser. The plugin passes its choices in (words, texts, request reader and rounding, report senders,
// body extras, timings); the engine knows no plugin by name.
// Thread-safety: the choices are read-only while runs go on; one call is one run on its caller's thread,
// with its own controller connection; nothing coordinates it with another request driving the dispenser.
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "flox-azs-server/plugins/shared/orderIntake.h"

namespace floxen {
namespace plug {
namespace shell {

// The plugin's reports to the provider; each blocks for its own attempts and never throws for a lost one.
struct order_reports {
    std::function<void(const std::string& apikey, const nlohmann::json& body, const std::string& reason)> canceled;
    std::function<void(const std::string& apikey, const nlohmann::json& body, double litres)> volume;
    std::function<void(const std::string& apikey, const nlohmann::json& body, const std::string& text)> message;
    std::function<void(const std::string& apikey, const nlohmann::json& body)> completed;
};

// Texts of the execution: refusals of the request, the answer, user messages and cancel reasons.
struct exec_texts : order_field_texts {
    std::string amounts_prefix = "Не верные данные заказа:";
    std::string no_ctl = "Ошибка создания подключения к управлению ТРК";
    std::string wrong_order = "Номер заказа на ТРК указан неверно";
    std::string wrong_apikey = "Ошибка в данных заказа (неизвестное приложение)";
    std::string wrong_paysys = "Ошибка в данных заказа (несоответствие платежной системы)";
    std::string trk_mismatch = "Номер ТРК не соответствует заданному";
    std::string register_failed = "Ошибка подключения к ТРК (регистрация р.м.)";
    std::string accepted = "Команда на запуск/оплату ТРК принята";
    std::string run_start = "Начало выполнения заказа :";  // info line once the answer went out
    // Messages and cancel reasons by the dispenser's state at the start of the run (index 0..16).
    std::string state_no_controller = "Нет связи с контроллером управления ТРК";
    std::string state_no_link = "Нет связи с ТРК";
    std::string state_reset_up = "Сброс ТРК в исходное состояние, (пистолет снят)";
    std::string state_reset_down = "Сброс ТРК в исходное состояние, (пистолет повешен)";
    std::string state_ready = "ТРК готова к пуску (ожидание снятия пистолета)";
    std::string state_pause = "Пауза в отпуске топлива (возможно продолжение)";
    std::string state_fuelled = "Заправка окончена, получение данных от ТРК";
    std::string state_init = "Идет процесс начальной инициализации ТРК. (попробуйте еще раз)";
    std::string state_off = "ТРК выключена";
    std::string state_stopped = "ТРК остановлена, для окончания заправки требуется повесить пистолет";
    std::string state_blocked = "ТРК заблокирована";
    std::string state_link_error = "Ошибка связи к ТРК";
    std::string lift_nozzle = "ТРК готова к пуску. Cнимите пистолет";  // the "C" is a Latin letter
    std::string fuelling = "Идет отпуск топлива";
    std::string completed = "Заказ выполнен";
    std::string start_failed = "Ошибка пуска ТРК";
    std::string start_timeout = "Отмена заказа по таймауту пуска ТРК";
    std::string zero_fill = "Нулевой объем отпуска. (отмена заказа)";
    std::string reset = "Произошел сброс ТРК в исходное состояние";
    std::string pay_lock_refused = "Отмена оплаты заказа";  // + " (" + TXT + ")"
    std::string pay_failed = "Отмена заказа (Не удалось провести оплату)";
    std::string idle_timeout = "Отмена заказа: состояние ТРК не менялось дольше допустимого времени";
    std::string run_failure = "Отмена заказа (внутренняя ошибка выполнения заказа)";
};

// Everything the execution takes from the plugin.
struct exec_choices : order_engine_choices {
    exec_texts texts;
    order_reports reports;
    int start_timeout = 120;  // seconds from the tag's time to the first delivery; not above 0: none
    int volume_interval = 3;  // volume reports more than this many seconds apart; not above 0: none
    int idle_timeout = 3600;  // seconds without a change of state or volume that end the run; not above 0: none
    // A refused request's answer carries the refusal text in "msg" (true), or only some of them (false).
    bool refusal_text_in_msg = false;
    // A refused workplace registration is answered with status 500 and "HTTP" 200, and its text is the
    // cancellation's reason (true); or with status 200, "HTTP" 500 and no reason (false).
    bool register_failure_as_status = false;
    // The cancellations' "reasonid": this word for every one; empty: the reason code's word.
    std::string fixed_reasonid;
    // Seconds after the closing time that the final report lives ("TimeTTL" in the body); 0: no TimeTTL.
    int report_ttl = 0;
    // The progress and completion bodies carry the time of each report ("TimeUTC"), the amount ("sum") and
    // the run's own texts ("message": fuelling, completed); without them only the protocol's members go.
    bool report_details = true;
    // The STOP passes of the cancellation after following end at the first accepted STOP (true), or at the
    // first refused one after up to five accepted (false).
    bool stop_until_accepted = false;
    // The order label of the run's lines names the order id (true) or the provider's number twice (false).
    bool label_with_id = false;
    // Adds the plugin's own members to the notification body once, when it is made (may be empty).
    std::function<void(nlohmann::json& body, const order_fields& o)> body_extras;
};

// The four reports of an order sub-application `app` with the members _send_canceled, _send_volume,
// _send_message and _send_completed; `app` must outlive the run.
template <class App>
order_reports reports_of(App& app) {
    order_reports r;
    r.canceled = [&app](const std::string& k, const nlohmann::json& b, const std::string& reason) {
        app._send_canceled(k, b, reason);
    };
    r.volume = [&app](const std::string& k, const nlohmann::json& b, double litres) { app._send_volume(k, b, litres); };
    r.message = [&app](const std::string& k, const nlohmann::json& b, const std::string& text) {
        app._send_message(k, b, text);
    };
    r.completed = [&app](const std::string& k, const nlohmann::json& b) { app._send_completed(k, b); };
    return r;
}

// The run's timings from a plugin's settings (trk_start_wait, volume_send_interval, trk_idle_timeout).
template <class Plugin>
void set_run_timings(exec_choices& c, const Plugin& p) {
    c.start_timeout = p.start_trk_timeout();
    c.volume_interval = p.volume_timer();
    c.idle_timeout = p.trk_idle_timeout();
}

// Serves one execution request of `app`: the request's context is taken over and completed (a check that
// fails is answered with its HTTP code and nothing else happens; after the checks the answer is 200 with the
// outcome in "HTTP"), then the run goes on until its final report. Returns when the run has ended. Never
// throws: a failure inside the run is logged at error level and ends in the cancellation (stop, settlement
// of a fuelled dispenser, tag cleared) with exactly one final report. The run's own controller client is
// closed on every path.
void run_order_exec(web::application& app, floxen::floxen_server& server, const exec_choices& c);

}  // namespace shell
}  // namespace plug
}  // namespace floxen
