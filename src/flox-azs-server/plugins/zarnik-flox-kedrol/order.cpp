/*
 * Binds Kedrol's order traffic to the shared order engines. A POST passes main() and the
 * dispatcher; intake and execution then run in the engines, steered by choice structures that are
 * built anew for each request, while the order-data request is handled here and ends in a refusal.
 * During execution the reports come back through the _send_ methods, which take their paths from
 * report_route() and their transport from __upstream_data(). The only state an order object adds
 * is the plugin reference, from which settings and keys are read.
 */
#include "flox-azs-server/plugins/zarnik-flox-kedrol/order.h"

#include <ctime>
#include <memory>

#include "common/except/Exception.h"
#include "common/json/_utils.h"
#include "common/util/_str.h"
#include "common/web/json.h"
#include "common/web/log.h"
#include "flox-azs-server/floxen_server.h"
#include "flox-azs-server/plugins/shared/bodyReader.h"
#include "flox-azs-server/plugins/shared/credentials.h"
#include "flox-azs-server/plugins/shared/orderExec.h"
#include "flox-azs-server/plugins/shared/orderReports.h"
#include "flox-azs-server/plugins/shared/providerTransport.h"
#include "flox-azs-server/plugins/zarnik-flox-kedrol/zarnikKedrolPay.h"

namespace floxen {
namespace plug {
namespace kedrol {

using common::except::ExceptionHTTP;

// Both engines read orders through this function, so its two changes hold at intake and at
// execution alike. The postpay_id choice of the intake derives the counterpart from the dispenser
// record's trannum; the two have to change together, or an offered fill no longer matches its
// order.
shell::order_fields read_order(const std::string& query_apikey, const nlohmann::json& body) {
    shell::order_fields o = shell::read_order_fields(query_apikey, body);
    // Kedrol names a finished fill by its transaction number and has no callback token.
    o.postpayId = o.trannum;
    // Cleared even when the body carries such a member, so a token sent by the caller never
    // reaches the engines.
    o.cbAuthToken.clear();
    return o;
}

namespace {

// Shared by the three rule sets below, so an unreadable body is described alike at each endpoint.
const char* const kParseText = "Ошибка обработки принятых данных заказа";

// The caller checks of the three endpoints.
const shell::credential_rules kCreateRules{kParseText, "Отсутствуют данные в заказе", nullptr,
                                           shell::kKeyMismatchText, "Номер заказа для авторизации не указан",
                                           "Неверно указана платежная система для авторизации"};
// Used by get_order_status() alone, which passes the parse and missing-data texts to the body
// check and the whole set to the credential check.
const shell::credential_rules kGetRules{kParseText, "Отсутствуют данные заказа", nullptr, shell::kKeyMismatchText,
                                        "Номер заказа  не указан",
                                        "Неверно указана платежная система для авторизации"};
// Only this set fills the third text; the intake and order-data sets leave it null.
const shell::credential_rules kExecRules{kParseText, "Отсутствуют данные заказа",
                                         "Ошибка подключения к АЗС (не прошла проверка авторизации)",
                                         shell::kKeyMismatchText, "Номер заказа для авторизации не указан",
                                         "Неверно указана платежная система в заказе"};

// The station's local time in whole seconds, as every Kedrol reply and report shows it.
std::string local_seconds(double ts) { return common::_str::_mk_utc_ExtDate(static_cast<time_t>(ts)); }

// Kedrol's replies and reports carry no status words: a refusal is its HTTP status, a cancellation has
// no codes.
constexpr shell::refusal_code status(int http) { return {http, 0, 0}; }
// Stands wherever the execution choices need a cancellation code; both numbers are zero because
// Kedrol gets the reason as text.
constexpr shell::cancel_code no_codes{0, 0};
// Every refusal of the order's fields is a 400, at intake and at execution.
constexpr shell::order_field_codes kFieldStatuses{.no_order_id = status(400),
                                                  .bad_trk = status(400),
                                                  .bad_product = status(400),
                                                  .bad_payment = status(400),
                                                  .no_price = status(400),
                                                  .no_volume = status(400),
                                                  .zero_price = status(400),
                                                  .zero_amount = status(400)};

// What both engines take from Kedrol.
shell::order_engine_choices engine_choices(const zarnikKedrolPay& plugin, const char* path,
                                           const shell::credential_rules& rules,
                                           std::function<std::string(const std::string&, const shell::order_fields&)>
                                               refusal_line) {
    // The four keys are positional: API name, plugin key, node key, proxy key. get_order_status()
    // lists them in the same order, and a swap would compare a caller's key with the wrong one.
    // local_seconds cuts the fraction and does not round, so 1000.9 is shown as second 1000.
    return {.module = plugin.getLogId(path),
            .local_time = local_seconds,
            .rules = rules,
            .keys = {plugin.apiName(), plugin.key, plugin.server.get_nodeKey(), plugin.proxykey},
            .words = {.state = nullptr, .error = nullptr, .reason = nullptr},
            .read = read_order,
            .normalise = shell::round_order_amounts,
            .manual_receipts = false,
            .refusal_line = std::move(refusal_line)};
}

}  // namespace

// Called for each intake request, so postpay_allow() is evaluated at that moment. The lambdas
// capture nothing and work only on their arguments, so they do not depend on the plugin's
// lifetime.
shell::intake_choices kedrol_intake_choices(const zarnikKedrolPay& plugin) {
    // The initialisers have to follow the declaration order of the members, so a new choice goes
    // to its declared place, not to the end. The statuses form groups a caller can act on: 400 for
    // order fields, dispenser state and post-payment, 402 for prices, 404 for a failed
    // registration, 406 for a failed reservation, 407 for keys and 412 for a missing body.
    return {
        .common = engine_choices(plugin, "/order", kCreateRules,
                                 [](const std::string& text, const shell::order_fields& o) {
                                     // With text "X", orderid "A1" and id "7" this gives "X :
                                     // Заказ 'A1' ('7'):".
                                     return text + " : Заказ '" + o.orderid + "' ('" + o.id + "'):";
                                 }),
        .texts = {.amounts_prefix = "Неверно указаны цена/объем/сумма заказа : ",
                  .trk_mismatch_open = " [ ",
                  .trk_mismatch_sep = " != ",
                  .trk_mismatch_close = " ]",
                  .postpay_accepted = "Заказ принят (постоплата).",
                  .reserve_failed = "Не удалось передать заказ в ТРК",
                  .checking_line = "Проверка данных нового заказа : ",
                  .status_wait = " Ожидание статуса изменения ТРК (текущий статус) : ",
                  .volume_mismatch = "Заказ : "},
        .codes = {.initial = status(500),
                  .body_unreadable = status(500),
                  .body_missing = status(412),
                  .auth_id = status(400),
                  .auth_appname = status(407),
                  .auth_keys = status(407),
                  .auth_other = status(407),
                  .fields = kFieldStatuses,
                  .shm_record = status(500),
                  .trk_mismatch = status(400),
                  .trk_busy_intake = status(400),
                  .postpay_other = status(400),
                  .postpay_forbidden = status(400),
                  .autocafe = status(400),
                  .order_block = status(400),
                  .register_failed = status(404),
                  .price_bad_data = status(402),
                  .price_failed = status(402),
                  .price_mismatch = status(402),
                  .trk_busy = status(400),
                  .postpay_unsettled = status(400),
                  .postpay_road_forbidden = status(400),
                  .postpay_changed = status(400),
                  .postpay_product = status(400),
                  .postpay_volume = status(400),
                  .postpay_locked = status(400),
                  .prelock_lost = status(400),
                  .tag_not_written = status(500),
                  .reserve_not_ready = status(406),
                  .reserve_failed = status(406),
                  .not_ready = status(406)},
        .form = {.accepted_state = true,
                 .postpay_trannum = false,
                 .nozzle = false,
                 .not_ready_words = false,
                 .log_postpay_id = false,
                 .outcome_stamps = true},
        .autocafe_refused = true,
        .refuse_order_block = true,
        .bans_before_state = true,
        .postpay_allow = plugin.postpay_allow(),
        .postpay_id = [](const std::string&,
                         const zarnik::data::trkState_t& rec) { return std::to_string(rec.trannum); },
        .tag_extras =
            [](zarnik::data::trkState_t& rec, const shell::order_fields&) {
                // Written in both cases, so a 1 left in the record by an earlier order cannot
                // survive: a tag state of PAYWAITING gives 1, every other state gives 0. The
                // record is a reference, so the change lands in the caller's record.
                rec.postpayOrder = rec.orderTagState == zarnik::data::PAYWAITING ? 1 : 0;
            },
        .relock_any_busy = true,
        .store_reserved_trannum = false,
        .recheck_before_reserve = true,
        .road_on = shell::road_reading::fresh,
        .fresh_state_checks = true,
        .prelock_lost_refused = true,
        .reserved_val_numeric = false,
        .prepaid_time_at_wait_start = true,
        .status_wait_logged_once = true,
        .body_log = shell::body_log_form::whole,
        .postpaid_line = nullptr,
        .prepaid_line =
            [](const std::string& text, const shell::order_fields& o) {
                // For order "A1" with id "7" on dispenser 3 the line ends in " : 'A1' ('7')
                // ТРК='3'".
                return text + " : '" + o.orderid + "' ('" + o.id + "') ТРК='" + std::to_string(o.trk) + "'";
            },
        .reservation_lines_named = false,
    };
}

// Takes the reports by value and moves them into the result, so the choices own them for the whole
// run. The timings, expire_timeout() among them, are worked out here, once per execution request.
shell::exec_choices kedrol_exec_choices(const zarnikKedrolPay& plugin, shell::order_reports reports) {
    // Two kinds of codes meet here. Body, key, field and tag checks carry an HTTP status, for
    // example 400 for a wrong tag; the dispenser, fuelling and payment stages use no_codes. The
    // same event can differ from intake: a failed registration is 404 there and has no codes here.
    return {
        .common = engine_choices(plugin, "/order/fueling", kExecRules,
                                 [](const std::string& text, const shell::order_fields& o) {
                                     // The order is named before the text, the reverse of the
                                     // intake line: text "X" for order "A1" with id "7" ends in
                                     // "Заказ 'A1' ('7') : X".
                                     return "Ошибка выполнения заказа : Заказ '" + o.orderid + "' ('" + o.id +
                                            "') : " + text;
                                 }),
        .texts = {.run_start =
                      [](const shell::order_fields& o) {
                          return "Обработка выполнения заказа : Заказ '" + o.orderid + "' ('" + o.id + "')";
                      },
                  .tag_mismatch =
                      [](const std::string& tag, const std::string& ord, int trannum, bool) {
                          return "Данные заказа ( ptr = '" + tag + "' ord = '" + ord + "' tr = '" +
                                 std::to_string(trannum) + "'";
                      },
                  .register_cancel =
                      [](const std::string& reason, const shell::order_fields& o) {
                          // The reason closes the line, so a text of any length leaves the order
                          // number and id at a fixed place in front of it.
                          return "Передача статуса ОТМЕНЫ ЗАКАЗА : Заказ '" + o.orderid + "' ('" + o.id +
                                 "') : Причина : " + reason;
                      }},
        .codes = {.initial = no_codes,
                  .body_unreadable = status(500),
                  .body_missing = status(412),
                  .auth_query = status(407),
                  .auth_apikey = status(407),
                  .auth_id = status(400),
                  .auth_appname = status(407),
                  .auth_keys = status(407),
                  .fields = kFieldStatuses,
                  .no_ctl = status(500),
                  .shm_record = status(500),
                  .services = no_codes,
                  .wrong_order = status(400),
                  .wrong_tag = status(400),
                  .trk_mismatch = status(400),
                  .register_failed = no_codes,
                  .state_offline = no_codes,
                  .state_reset = no_codes,
                  .state_init = no_codes,
                  .state_off = no_codes,
                  .state_blocked = no_codes,
                  .state_link_error = no_codes,
                  .start_failed = no_codes,
                  .start_timeout = no_codes,
                  .zero_fill = no_codes,
                  .reset = no_codes,
                  .idle_timeout = no_codes,
                  .pay_lock_refused = no_codes,
                  .pay_failed = no_codes,
                  .run_failure = no_codes},
        .form = {.reason_member = "reasonId",
                 .refusal_msg_always = true,
                 .early_state = true,
                 .register_failed_msg = true,
                 .register_failed_status = true,
                 .register_failed_as_refusal = true,
                 .body_state = true,
                 .nozzle = false,
                 .fuelling_message = false,
                 .completed_message = false,
                 .cancel_message = false,
                 .amount_from_price = false,
                 .report_time = false,
                 .report_sum = false,
                 .message_restates_fill = false,
                 .message_state_from_start = false,
                 .follow_from_prepared = false,
                 .start_wait_debug = false,
                 .body_log_one_line = true,
                 .fixed_reasonid = "error"},
        .reports = std::move(reports),
        .timings = shell::run_timings_of(plugin, plugin.expire_timeout()),
        .stop_until_accepted = true,
        .old_driver_lock_held = false,
        .start_reason_from_any_reply = false,
        .label_with_id = true,
        .body_extras = nullptr,
    };
}

// The base is initialised from the constructor's parameter, which hides the member of the same
// name; the member reference is not bound yet at that point.
order::order(zarnikKedrolPay& plugin) : web::application(plugin.server.service()), plugin(plugin) {
    // The dispatcher picks the handler for an incoming path and the mapper below names the same
    // paths for building URLs, so a new endpoint needs an entry in both. The empty pattern is the
    // bare "/order" path, which is order intake.
    dispatcher().assign("", &order::do_order_create, this);
    dispatcher().assign("/fueling", &order::do_order_exec, this);
    dispatcher().assign("/get", &order::get_order_status, this);
    mapper().assign("");
    mapper().assign("fueling", "/fueling");
    mapper().assign("get", "/get");
}

// The method is tested before any routing, so the handlers can rely on a POST and need no check of
// their own. A GET of "/fueling" is answered as not found although the path exists.
void order::main(std::string path) {
    if (request().request_method() != "POST") {
        web::answer_not_found(response());
        return;
    }
    // The qualified call reaches the base class's routing; an unqualified one would call this
    // override again without end.
    web::application::main(std::move(path));
}

void order::do_order_create() { shell::run_order_intake(*this, plugin.server, kedrol_intake_choices(plugin)); }

// Every path leads to the one reply at the end. The result starts as the 403 refusal and is
// replaced only when a check throws ExceptionHTTP. With good keys and a filled orderid it stays
// 403; with good keys and an empty orderid it becomes 400; a failed body or key check brings its
// own status and text.
void order::get_order_status() {
    const std::string module = plugin.getLogId("/order/get");
    WEB_LOG_INFO(module) << "Принят запрос на получение данных заказа";
    // The query key and the body are taken from the request before release_context() hands the
    // context over; from there on the reply is written through ctx alone.
    const std::string queryKey = request().get("apikey");
    int parseErr = 0;
    const nlohmann::json body = shell::read_post_body(request(), parseErr);
    std::shared_ptr<web::http::context> ctx = release_context();
    nlohmann::json reply = nlohmann::json::object();
    int http = 403;
    std::string text = "Операция не поддерживается";
    // Holds empty names until the body has been checked, so a request refused for an unreadable
    // body still gets a complete log line.
    std::string label = " : Заказ '' (''):";
    try {
        // Has to precede the member reads below, which need a body that was received and parsed.
        shell::check_request_body(body, parseErr, kGetRules.parse_text, kGetRules.missing_text);
        shell::log_request_body(module, body, shell::body_log_form::whole);
        const std::string id = common::_js::_json_str_value(body, "id", "");
        const std::string orderid = common::_js::_json_str_value(body, "orderid", "");
        // Set before the credential check, so that a refusal for wrong keys is already logged with
        // the order's number and id.
        label = " : Заказ '" + orderid + "' ('" + id + "'):";
        WEB_LOG_INFO(module) << "Проверка данных нового заказа : Заказ '" << orderid << "' ('" << id << "'):";
        shell::check_credentials(kGetRules, queryKey, body,
                                 {plugin.apiName(), plugin.key, plugin.server.get_nodeKey(), plugin.proxykey});
        // Tested after the keys, so a caller with wrong keys gets the key refusal and hears
        // nothing about the order number.
        if (orderid.empty()) throw ExceptionHTTP("Номер заказа платежной системы не задан", 400);
    } catch (const ExceptionHTTP& e) {
        text = e.what();
        http = e.response_code();
    }
    // Logged as an error on every request, because even one that passes all the checks ends in the
    // 403 refusal.
    WEB_LOG_ERROR(module) << text << label;
    // The reply shows the status twice, in the member "HTTP" and as the response's own status,
    // both from one variable. "err" is 0 even in a refusal, so a caller has to judge by the
    // status.
    reply["msg"] = text;
    reply["err"] = 0;
    reply["HTTP"] = http;
    // Headers and status are set before the body is written, since they precede it in an HTTP
    // response.
    ctx->response().set_header("Content-Language", "ru");
    ctx->response().content_type("application/json");
    ctx->response().status(http);
    ctx->response().out() << web::json_text(reply);
    ctx->complete_response();
}

// The reports handed to the engine are made from this object, which therefore has to stay alive
// until the run has ended.
void order::do_order_exec() {
    shell::run_order_exec(*this, plugin.server, kedrol_exec_choices(plugin, shell::reports_of(*this)));
}

// The reports of this class all leave through here, so they share one log module and one time-out
// rule. With a send_timeout() of 30, a timeout of 5 stays 5, while 0 or -1 becomes 30. The
// provider's answer is delivered through reply, the status as the return value.
int order::__upstream_data(const std::string& url, const nlohmann::json& data, std::string& reply, int timeout) {
    // No transfer may wait without a limit: the run's worker thread would be held for ever.
    const int limit = timeout > 0 ? timeout : plugin.send_timeout();
    return plugin.upstream(plugin.getLogId("/order/upstream"), url, data, reply, limit);
}

// The returned route holds a lambda that captures this, so it must not outlive the order object.
// The _send_ methods create it as a temporary for a single call.
shell::order_report_route order::report_route() {
    // The entries are positional: canceled, volume, message, completed. Swapping two would send a
    // report to another report's address without any compile error. Being static, the list
    // outlives every route, however a route refers to it.
    static const shell::order_report_paths paths{"/order/canceled", "/order/volume", "/order/message",
                                                 "/order/completed"};
    return {plugin, paths, [this](const std::string& u, const nlohmann::json& d, std::string& r, int t) {
                return __upstream_data(u, d, r, t);
            }};
}

// Blocks until the resend rounds are over. The number of rounds is derived from the plugin's
// settings together with this order's data, so it is worked out for each report.
void order::_send_canceled(const std::string& apikey, const nlohmann::json& data, const std::string& reason) {
    // Positional: attempts, pause, time-out. Cancellation has its own three settings, so tuning
    // them leaves the completion report as it is.
    const shell::attempt_plan plan{plugin.send_cancel_attempts(), plugin.send_cancel_pause(),
                                   plugin.send_cancel_timeout()};
    shell::send_order_canceled_in_rounds(report_route(), plan, shell::final_report_rounds(plugin, data), apikey, data,
                                         reason);
}

// Follows the same scheme as _send_canceled(), with the completion settings and without a reason;
// a change to how final reports are resent normally belongs in both.
void order::_send_completed(const std::string& apikey, const nlohmann::json& data) {
    const shell::attempt_plan plan{plugin.send_complete_attempts(), plugin.send_complete_pause(),
                                   plugin.send_complete_timeout()};
    shell::send_order_completed_in_rounds(report_route(), plan, shell::final_report_rounds(plugin, data), apikey,
                                          data);
}

// The plan {1, 0, time-out} means one attempt and no pause, so a slow provider holds up a running
// order for one transfer at most. A time-out of 0 that reaches __upstream_data() is replaced there
// by the plugin's general limit.
void order::_send_volume(const std::string& apikey, const nlohmann::json& data, double volume) {
    shell::send_order_volume(report_route(), {1, 0, plugin.send_vol_timeout()}, apikey, data, volume);
}

// Has a time-out setting of its own, separate from that of the volume report, and like it makes no
// second attempt.
void order::_send_message(const std::string& apikey, const nlohmann::json& data, const std::string& text) {
    shell::send_order_message(report_route(), {1, 0, plugin.send_msg_timeout()}, apikey, data, text);
}

}  // namespace kedrol
}  // namespace plug
}  // namespace floxen
