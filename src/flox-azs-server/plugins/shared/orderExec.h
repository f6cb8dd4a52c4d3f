// The order execution engine that every payment plugin's "/order/fueling" runs: check the order against
// the tag that intake wrote on the dispenser record, register a connection of its own at the Zarnik server,
// answer the provider at once, then on the same thread start the dispenser, follow the fill in the segment
// every 10 ms with progress reports, and end with exactly one final report: the completion after paying the
// fill and having the receipt printed, or the cancellation with its reason after stopping and releasing the
// dispenser. The plugin passes its choices in (words, texts and codes of every refusal and cancellation,
// the reply and report members, request reader and rounding, receipt rule, report senders, body extras,
// timings); the engine knows no plugin by name.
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

// Texts of the execution that every protocol words alike: refusals of the request, the answer, user
// messages and cancel reasons. The engine's own.
struct exec_common_texts : order_field_texts {
    std::string amounts_prefix = "Не верные данные заказа:";
    std::string no_ctl = "Ошибка создания подключения к управлению ТРК";
    std::string wrong_order = "Номер заказа на ТРК указан неверно";
    std::string wrong_apikey = "Ошибка в данных заказа (неизвестное приложение)";
    std::string wrong_paysys = "Ошибка в данных заказа (несоответствие платежной системы)";
    std::string trk_mismatch = "Номер ТРК не соответствует заданному";
    std::string register_failed = "Ошибка подключения к ТРК (регистрация р.м.)";
    std::string accepted = "Команда на запуск/оплату ТРК принята";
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
const exec_common_texts& exec_text();

// ---- The plugin's choices: written as the intake's are (see orderIntake.h), every member named. ----

// Texts and lines of the execution in which the protocols differ.
struct exec_texts {
    // The info line once the answer went out.
    std::function<std::string(const order_fields& o)> run_start;
    // The debug line before refusing an order the tag does not carry: the tag's text, the request's, the
    // record's transaction number; `ext` when the provider's number differs (else the order id).
    std::function<std::string(const std::string& tag, const std::string& ord, int trannum, bool ext)> tag_mismatch;
    // The info line of the cancellation that follows a refused workplace registration.
    std::function<std::string(const std::string& reason, const order_fields& o)> register_cancel;
};

// " [ Заказ '<orderid>' ('<second>') ]", the label of the run's lines.
std::string order_label(const std::string& orderid, const std::string& second);

// The errStatus and reason codes a cancellation reports, in the plugin's vocabulary.
struct cancel_code {
    int error;
    int reason;
};

// The codes of the execution's refusals and cancellations. A refusal whose status comes from the failed
// service (segment, controller) carries `services`.
struct exec_codes {
    cancel_code initial;  // the run's codes before any step sets them
    refusal_code body_unreadable;
    refusal_code body_missing;
    refusal_code auth_query;   // query apikey empty
    refusal_code auth_apikey;  // apikey empty
    refusal_code auth_id;
    refusal_code auth_appname;
    refusal_code auth_keys;
    order_field_codes fields;
    refusal_code no_ctl;
    refusal_code shm_record;
    cancel_code services;
    refusal_code wrong_order;
    refusal_code wrong_tag;  // apikey or paysys
    refusal_code trk_mismatch;
    cancel_code register_failed;
    // Cancellations by the dispenser's state at the start.
    cancel_code state_offline;     // 0, 1
    cancel_code state_reset;       // 2, 3
    cancel_code state_init;        // 12
    cancel_code state_off;         // 13
    cancel_code state_blocked;     // 16
    cancel_code state_link_error;  // any other
    // Cancellations of the run.
    cancel_code start_failed;
    cancel_code start_timeout;
    cancel_code zero_fill;
    cancel_code reset;
    cancel_code idle_timeout;
    cancel_code pay_lock_refused;
    cancel_code pay_failed;
    cancel_code run_failure;
};

// Which members the execution's answers and reports carry.
struct exec_form {
    std::string reason_member;  // the refusal reply's name of the reason word
    bool refusal_msg_always;    // every refusal carries its text in msg (else only the amounts' and keys')
    bool early_state;           // the early reply carries ordStatus
    bool register_failed_msg;   // the registration failure's early reply carries its text in msg, and the
                                // cancellation that follows has it as its reason
    bool register_failed_status;  // that reply goes with status 500 and "HTTP" 200 (else the reverse)
    bool register_failed_as_refusal;  // that failure's error line is written as a refused request's
    // The report body carries "status"; the start time-out writes "ordStatus", "errStatus" and "reasonId"
    // into it at once.
    bool body_state;
    bool nozzle;                  // NozzleId in message and volume reports and the start failure
    bool fuelling_message;        // volume reports carry the message "Идет отпуск топлива"
    bool completed_message;       // the completion carries the message "Заказ выполнен"
    bool cancel_message;          // the start failure and after-loop cancellations carry the reason as message
    bool amount_from_price;       // report amounts are volume x order price, not the record's amount
    bool report_time;             // message and volume reports carry their time ("TimeUTC")
    bool report_sum;              // volume reports and the completion carry the amount ("sum")
    bool message_restates_fill;   // a message after fuel has flowed carries the last "vol" and "sum" again
    // The message before following carries the state word that the dispenser's state at the start gave
    // (true), or always that of "prepared" (false).
    bool message_state_from_start;
    // Following always begins in "prepared", also after a post-paid fill that could not be paid at the start
    // (true); or only when the state at the start called for following (false: the other roads keep theirs).
    bool follow_from_prepared;
    bool start_wait_debug;        // a message while waiting for the first delivery logs the start time-out's
                                  // clock at debug level
    // The request body's debug line is one line of at most 4096 bytes ending "... ]" (true), or lines of
    // 1024 bytes ending " ]", "... ]" when cut at 4096 (false).
    bool body_log_one_line;
    std::string fixed_reasonid;   // the cancellations' "reasonid" is this word; empty: the reason's word
};

// The run's timings, in seconds.
struct run_timings {
    int start_timeout;    // from the tag's time to the first delivery; not above 0: none
    int volume_interval;  // volume reports more than this many seconds apart; not above 0: none
    int idle_timeout;     // without a change of state or volume, ends the run; not above 0: none
    // After the closing time, the life of the final report ("TimeTTL" in the body); 0: no TimeTTL.
    int report_ttl;
};

// Everything the execution takes from the plugin.
struct exec_choices {
    order_engine_choices common;
    exec_texts texts;
    exec_codes codes;
    exec_form form;
    order_reports reports;
    run_timings timings;
    // The STOP passes of the cancellation after following end at the first accepted STOP (true), or at the
    // first refused one after up to five accepted (false).
    bool stop_until_accepted;
    // After following, a fuelled dispenser under a driver below 2 counts as locked for payment whatever
    // TSTBD answered (true), or only when TSTBD was accepted (false).
    bool old_driver_lock_held;
    // The start failure's reason quotes the TXT of the last reply the run holds, whatever command it answered
    // (true), or only that of the last start command the controller answered (false: no quote when the
    // controller was unreachable before the first start command).
    bool start_reason_from_any_reply;
    // The order label of the run's lines and the start line name the order id (true) or the provider's
    // number twice (false).
    bool label_with_id;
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

// The run's timings from a plugin's settings (trk_start_wait, volume_send_interval, trk_idle_timeout) and
// the final report's life `report_ttl`.
template <class Plugin>
run_timings run_timings_of(const Plugin& p, int report_ttl) {
    return {.start_timeout = p.start_trk_timeout(),
            .volume_interval = p.volume_timer(),
            .idle_timeout = p.trk_idle_timeout(),
            .report_ttl = report_ttl};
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
