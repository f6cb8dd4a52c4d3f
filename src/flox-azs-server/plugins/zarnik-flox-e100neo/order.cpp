#include "flox-azs-server/plugins/zarnik-flox-e100neo/order.h"

#include "flox-azs-server/floxen_server.h"
#include "flox-azs-server/plugins/shared/credentials.h"
#include "flox-azs-server/plugins/shared/orderExec.h"
#include "flox-azs-server/plugins/zarnik-flox-e100neo/_states.h"
#include "flox-azs-server/plugins/zarnik-flox-e100neo/zarnikE100NeoPay.h"

namespace floxen {
namespace plug {
namespace e100neo {

const shell::post_style& order_post_style() {
    static const shell::post_style style{{"Content-Type: application/json"}, "[HTTP/"};
    return style;
}

namespace {

using shell::refusal_code;

// The engines' order states in E100's words; the error and reason codes the engines get are E100's own.
std::string state_word(int s) {
    switch (s) {
        case shell::ord_state::created:
        case shell::ord_state::accepted: return __cbStatus_as_str(ord_created);
        case shell::ord_state::prepared: return __cbStatus_as_str(ord_pumpReady);
        case shell::ord_state::advanced:
        case shell::ord_state::started: return __cbStatus_as_str(ord_filling);
        case shell::ord_state::completed: return __cbStatus_as_str(ord_processed);
        case shell::ord_state::canceled: return __cbStatus_as_str(ord_rejected);
        default: return __cbStatus_as_str(ord_unknown);
    }
}

shell::order_vocabulary e100_words() {
    return {.state = state_word,
            .error = [](int v) { return __errCode_as_str(static_cast<__errCodes_t>(v)); },
            .reason = [](int v) { return __rejReason_as_str(static_cast<__rejReason_t>(v)); }};
}

// The order label of E100's error lines, with the request's transaction number when it has one.
std::string refusal_line(const std::string& text, const shell::order_fields& o) {
    std::string line = text + " : Заказ '" + o.orderid + "' ('" + o.id + "')";
    if (!o.trannum.empty()) line += " RNN '" + o.trannum + "'";
    return line;
}

// The order members, the transaction number standing for the post-payment identifier.
shell::order_fields read_fields(const std::string& query, const nlohmann::json& body) {
    shell::order_fields f = shell::read_order_fields(query, body);
    f.postpayId = f.trannum;
    return f;
}

// The station's local time of the whole seconds of a moment, as E100's replies and reports show it.
std::string local_whole_seconds(double ts) {
    return common::_str::tojson_localtime(static_cast<double>(static_cast<long long>(ts)),
                                          common::_str::SECPREC_USEC, false);
}

// What both engines take from E100.
shell::order_engine_choices engine_choices(const zarnikE100NeoPay& plugin, const char* path, shell::endpoint e,
                                           shell::order_rounding normalise) {
    return {.module = plugin.getLogId(path),
            .local_time = local_whole_seconds,
            .rules = shell::reference_rules(e),
            .keys = {plugin.apiName(), plugin.key, plugin.server.get_nodeKey(), plugin.proxykey},
            .words = e100_words(),
            .read = read_fields,
            .normalise = std::move(normalise),
            .manual_receipts = plugin.is_prncheck_manual(),
            .refusal_line = refusal_line};
}

}  // namespace

shell::intake_choices e100_intake_choices(const zarnikE100NeoPay& plugin) {
    const refusal_code field{400, err_badValue, rej_faultyPump};
    const refusal_code auth{407, err_notAuthorized, rej_systemError};
    const refusal_code required{400, err_paramRequired, rej_systemError};
    const refusal_code amount{400, err_paramRequired, rej_fillingNotStarted};
    const refusal_code system{500, err_unknown, rej_systemError};
    const refusal_code busy{400, err_notAcceptable, rej_pumpInUse};
    const refusal_code price{402, err_badValue, rej_fillingNotStarted};
    const refusal_code fill{400, err_badRequest, rej_faultyPump};
    const refusal_code not_started{406, err_internalError, rej_fillingNotStarted};
    return {
        // The intake keeps hundredths of a litre, the execution thousandths.
        .common = engine_choices(plugin, "/order", shell::endpoint::order, shell::round_order_amounts_hundredths),
        .texts = {.amounts_prefix = "Неверно указаны цена/объем/сумма заказа:",
                  .trk_mismatch_open = " [",
                  .trk_mismatch_sep = "/",
                  .trk_mismatch_close = "]",
                  .postpay_accepted = "Заказ принят (постоплата).",
                  .reserve_failed = "Не удалось передать заказ на ТРК",
                  .checking_line = "",
                  .status_wait = "Ожидание статуса изменения ТРК (текущий статус) : ",
                  .volume_mismatch = "Объем заказа : "},
        .codes = {.initial = system,
                  .body_unreadable = {500, err_badJson, rej_systemError},
                  .body_missing = {412, err_nullData, rej_systemError},
                  .auth_id = required,
                  .auth_appname = auth,
                  .auth_keys = auth,
                  .auth_other = auth,
                  .fields = {.no_order_id = required,
                             .bad_trk = field,
                             .bad_product = field,
                             .bad_payment = field,
                             .no_price = field,
                             .no_volume = field,
                             .zero_price = amount,
                             .zero_amount = amount},
                  .shm_record = system,
                  .trk_mismatch = field,
                  .trk_busy_intake = busy,
                  .postpay_other = busy,
                  .postpay_forbidden = busy,
                  .autocafe = busy,
                  .order_block = busy,
                  .register_failed = {404, err_internalError, rej_fillingNotStarted},
                  .price_bad_data = price,
                  .price_failed = price,
                  .price_mismatch = price,
                  .trk_busy = busy,
                  .postpay_unsettled = busy,
                  .postpay_road_forbidden = busy,
                  .postpay_changed = busy,
                  .postpay_product = fill,
                  .postpay_volume = fill,
                  .postpay_locked = busy,
                  .prelock_lost = busy,
                  .tag_not_written = {500, err_internalError, rej_systemError},
                  .reserve_not_ready = {406, err_notAcceptable, rej_pumpInUse},
                  .reserve_failed = not_started,
                  .not_ready = not_started},
        .form = {.accepted_state = false,
                 .postpay_trannum = false,
                 .nozzle = true,
                 .not_ready_words = false,
                 .log_postpay_id = false,
                 .outcome_stamps = false},
        .autocafe_refused = !plugin.is_autocafe_order_allow(),
        .refuse_order_block = false,
        .bans_before_state = false,
        .postpay_allow = plugin.postpay_allow(),
        // The station offers a finished fill under its transaction number.
        .postpay_id = [](const std::string&,
                         const zarnik::data::trkState_t& rec) { return std::to_string(rec.trannum); },
        .tag_extras = nullptr,
        .relock_any_busy = false,
        .store_reserved_trannum = true,
        .recheck_before_reserve = false,
        .road_on = shell::road_reading::price_check,
        .fresh_state_checks = false,
        .prelock_lost_refused = false,
        // A VAL that is no number registers nothing: the order would run on the record's previous
        // transaction number.
        .reserved_val_numeric = true,
        .prepaid_time_at_wait_start = false,
        .status_wait_logged_once = true,
        .body_log = shell::body_log_form::head,
        .postpaid_line = refusal_line,
        .prepaid_line = refusal_line,
        .reservation_lines_named = true,
    };
}

shell::exec_choices e100_exec_choices(const zarnikE100NeoPay& plugin, shell::order_reports reports) {
    using shell::cancel_code;
    const refusal_code field{400, err_badValue, rej_faultyPump};
    const refusal_code auth{407, err_notAuthorized, rej_fillingNotStarted};
    const refusal_code required{400, err_paramRequired, rej_fillingNotStarted};
    const refusal_code internal{500, err_internalError, rej_systemError};
    const cancel_code system{err_internalError, rej_systemError};
    const cancel_code refused{err_notAcceptable, rej_fillingNotStarted};
    const cancel_code unknown{err_unknown, rej_unknown};
    const cancel_code timed_out{err_timeout, rej_fillingTimedOut};
    // A refused execution request's error line is its text alone.
    shell::order_engine_choices common =
        engine_choices(plugin, "/order/fueling", shell::endpoint::order_fueling, shell::round_order_amounts);
    common.refusal_line = nullptr;
    return {
        .common = std::move(common),
        .texts = {.run_start =
                      [](const shell::order_fields& o) {
                          return "Начало выполнения заказа :" + shell::order_label(o.orderid, o.id);
                      },
                  .tag_mismatch =
                      [](const std::string& tag, const std::string& ord, int trannum, bool ext) {
                          return "Данные заказа ( ptr = '" + tag + "' ord = '" + ord + (ext ? "' tr = '" : "' tr= '") +
                                 std::to_string(trannum) + "' )";
                      },
                  .register_cancel =
                      [](const std::string& reason, const shell::order_fields& o) {
                          return "Передача статуса ОТМЕНЫ ЗАКАЗА : Причина : " + reason + " Заказ '" + o.orderid +
                                 "' ('" + o.id + "')";
                      }},
        .codes = {.initial = unknown,
                  .body_unreadable = {500, err_badJson, rej_systemError},
                  .body_missing = {412, err_nullData, rej_systemError},
                  .auth_query = {407, err_notAuthorized, rej_systemError},
                  .auth_apikey = auth,
                  .auth_id = required,
                  .auth_appname = {403, err_notAcceptable, rej_fillingNotStarted},
                  .auth_keys = auth,
                  .fields = {.no_order_id = required,
                             .bad_trk = field,
                             .bad_product = field,
                             .bad_payment = field,
                             .no_price = {400, err_badValue, rej_fillingNotStarted},
                             .no_volume = {400, err_badValue, rej_fillingNotStarted},
                             .zero_price = required,
                             .zero_amount = required},
                  .no_ctl = internal,
                  .shm_record = internal,
                  .services = unknown,
                  .wrong_order = {400, err_badValue, rej_fillingNotStarted},
                  .wrong_tag = {400, err_notAcceptable, rej_fillingNotStarted},
                  .trk_mismatch = field,
                  .register_failed = system,
                  .state_offline = system,
                  .state_reset = refused,
                  .state_init = {err_notAcceptable, rej_pumpInUse},
                  .state_off = {err_notAcceptable, rej_faultyPump},
                  .state_blocked = refused,
                  .state_link_error = system,
                  .start_failed = unknown,
                  .start_timeout = timed_out,
                  .zero_fill = {err_notStarted, rej_fillingNotStarted},
                  .reset = {err_interupted, rej_fillingNotStarted},
                  .idle_timeout = timed_out,
                  .pay_lock_refused = unknown,
                  .pay_failed = unknown,
                  .run_failure = system},
        .form = {.reason_member = "reasonid",
                 .refusal_msg_always = true,
                 .early_state = false,
                 .register_failed_msg = true,
                 .register_failed_status = false,
                 .register_failed_as_refusal = false,
                 .body_state = false,
                 .nozzle = true,
                 .fuelling_message = false,
                 .completed_message = false,
                 .cancel_message = true,
                 .amount_from_price = true,
                 .report_time = false,
                 .report_sum = true,
                 .message_restates_fill = false,
                 .message_state_from_start = true,
                 .follow_from_prepared = true,
                 .start_wait_debug = false,
                 .body_log_one_line = false,
                 .fixed_reasonid = ""},
        .reports = std::move(reports),
        .timings = shell::run_timings_of(plugin, 0),
        .stop_until_accepted = true,
        .old_driver_lock_held = true,
        .start_reason_from_any_reply = false,
        .label_with_id = true,
        .body_extras = nullptr,
    };
}

order::order(zarnikE100NeoPay& plugin) : web::application(plugin.server.service()), plugin(plugin) {
    dispatcher().assign("", &order::do_order_create, this);
    dispatcher().assign("/fueling", &order::do_order_exec, this);
    mapper().assign("");
    mapper().assign("fueling", "/fueling");
}

void order::do_order_create() {
    if (request().request_method() != "POST") {
        web::answer_not_found(response());
        return;
    }
    shell::run_order_intake(*this, plugin.server, e100_intake_choices(plugin));
}

void order::do_order_exec() {
    if (request().request_method() != "POST") {
        web::answer_not_found(response());
        return;
    }
    // Every report carries the order's callback token, which the body holds when the provider sent one.
    auto token = [](const nlohmann::json& b) { return b.value("cbAuthToken", std::string()); };
    shell::order_reports reports{
        .canceled = [this, token](const std::string& k, const nlohmann::json& b,
                                  const std::string& reason) { _send_canceled(k, token(b), b, reason); },
        .volume = [this, token](const std::string& k, const nlohmann::json& b,
                                double litres) { _send_volume(k, token(b), b, litres); },
        .message = [this, token](const std::string& k, const nlohmann::json& b,
                                 const std::string& text) { _send_message(k, token(b), b, text); },
        .completed = [this, token](const std::string& k, const nlohmann::json& b) { _send_completed(k, token(b), b); },
    };
    shell::run_order_exec(*this, plugin.server, e100_exec_choices(plugin, std::move(reports)));
}

long order::__upstream_data(const std::string& url, const std::string& token, const nlohmann::json& data,
                            std::string& reply, int timeout) {
    return plugin.upstream(plugin.getLogId("/order/upstream"), url, shell::with_token(data, "cbAuthToken", token),
                           reply, timeout, order_post_style());
}

shell::order_report_route order::report_route(const std::string& token) {
    shell::order_report_paths paths{"/refueling/cb/canceled", "/refueling/cb/volume", "/refueling/cb/message",
                                    "/refueling/cb/complete"};
    paths.message_param_when_empty = false;
    return {plugin, paths, [this, token](const std::string& u, const nlohmann::json& d, std::string& r, int t) {
                return static_cast<int>(__upstream_data(u, token, d, r, t));
            }};
}

void order::_send_canceled(const std::string& apikey, const std::string& token, const nlohmann::json& data,
                           const std::string& reason) {
    shell::send_order_canceled(report_route(token), cancel_plan, apikey, data, reason);
}

void order::_send_volume(const std::string& apikey, const std::string& token, const nlohmann::json& data,
                         double litres) {
    shell::send_order_volume(report_route(token), volume_plan, apikey, data, litres);
}

void order::_send_message(const std::string& apikey, const std::string& token, const nlohmann::json& data,
                          const std::string& text) {
    shell::send_order_message(report_route(token), message_plan, apikey, data, text);
}

void order::_send_completed(const std::string& apikey, const std::string& token, const nlohmann::json& data) {
    shell::send_order_completed(report_route(token), complete_plan, apikey, data);
}

}  // namespace e100neo
}  // namespace plug
}  // namespace floxen
