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
    shell::order_vocabulary w;
    w.state = state_word;
    w.error = [](int v) { return __errCode_as_str(static_cast<__errCodes_t>(v)); };
    w.reason = [](int v) { return __rejReason_as_str(static_cast<__rejReason_t>(v)); };
    return w;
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

shell::intake_codes e100_intake_codes() {
    const refusal_code field{400, err_badValue, rej_faultyPump};
    const refusal_code auth{407, err_notAuthorized, rej_systemError};
    const refusal_code busy{400, err_notAcceptable, rej_pumpInUse};
    const refusal_code price{402, err_badValue, rej_fillingNotStarted};
    const refusal_code fill{400, err_badRequest, rej_faultyPump};
    shell::intake_codes k;
    k.initial = {500, err_unknown, rej_systemError};
    k.body_unreadable = {500, err_badJson, rej_systemError};
    k.body_missing = {412, err_nullData, rej_systemError};
    k.auth_id = {400, err_paramRequired, rej_systemError};
    k.auth_appname = k.auth_keys = k.auth_other = auth;
    k.no_order_id = {400, err_paramRequired, rej_systemError};
    k.bad_trk = k.bad_product = k.bad_payment = k.no_price = k.no_volume = k.trk_mismatch = field;
    k.zero_price = k.zero_amount = {400, err_paramRequired, rej_fillingNotStarted};
    k.shm_record = k.initial;
    k.trk_busy_intake = k.postpay_other = k.postpay_forbidden = k.autocafe = k.trk_busy = busy;
    k.postpay_unsettled = k.postpay_road_forbidden = k.postpay_changed = k.postpay_locked = busy;
    k.register_failed = {404, err_internalError, rej_fillingNotStarted};
    k.price_bad_data = k.price_failed = k.price_mismatch = price;
    k.postpay_product = k.postpay_volume = fill;
    k.tag_not_written = {500, err_internalError, rej_systemError};
    k.reserve_failed = k.not_ready = {406, err_internalError, rej_fillingNotStarted};
    return k;
}

// E100's side of both order engines: its keys, words, field reader and rounding.
void set_engine_choices(shell::order_engine_choices& c, const zarnikE100NeoPay& plugin, const char* path,
                        shell::endpoint e) {
    c.module = plugin.getLogId(path);
    c.rules = shell::reference_rules(e);
    c.keys = {plugin.apiName(), plugin.key, plugin.server.get_nodeKey(), plugin.proxykey};
    c.words = e100_words();
    c.read = read_fields;
    c.normalise = shell::round_order_amounts;
    c.manual_receipts = plugin.is_prncheck_manual();
}

shell::exec_codes e100_exec_codes() {
    using shell::cancel_code;
    const refusal_code field{400, err_badValue, rej_faultyPump};
    const refusal_code auth{407, err_notAuthorized, rej_fillingNotStarted};
    const refusal_code required{400, err_paramRequired, rej_fillingNotStarted};
    const cancel_code system{err_internalError, rej_systemError};
    const cancel_code refused{err_notAcceptable, rej_fillingNotStarted};
    const cancel_code unknown{err_unknown, rej_unknown};
    shell::exec_codes k;
    k.initial = unknown;
    k.body_unreadable = {500, err_badJson, rej_systemError};
    k.body_missing = {412, err_nullData, rej_systemError};
    k.auth_query = {407, err_notAuthorized, rej_systemError};
    k.auth_apikey = k.auth_keys = auth;
    k.auth_id = k.no_order_id = k.zero_price = k.zero_amount = required;
    k.auth_appname = {403, err_notAcceptable, rej_fillingNotStarted};
    k.bad_trk = k.bad_product = k.bad_payment = k.trk_mismatch = field;
    k.no_price = k.no_volume = {400, err_badValue, rej_fillingNotStarted};
    k.no_ctl = k.shm_record = {500, err_internalError, rej_systemError};
    k.services = unknown;
    k.wrong_order = {400, err_badValue, rej_fillingNotStarted};
    k.wrong_tag = {400, err_notAcceptable, rej_fillingNotStarted};
    k.register_failed = k.state_offline = k.state_link_error = k.run_failure = system;
    k.state_reset = k.state_blocked = refused;
    k.state_init = {err_notAcceptable, rej_pumpInUse};
    k.state_off = {err_notAcceptable, rej_faultyPump};
    k.start_failed = k.pay_lock_refused = k.pay_failed = unknown;
    k.start_timeout = k.idle_timeout = {err_timeout, rej_fillingTimedOut};
    k.zero_fill = {err_notStarted, rej_fillingNotStarted};
    k.reset = {err_interupted, rej_fillingNotStarted};
    return k;
}

}  // namespace

shell::exec_choices e100_exec_choices(const zarnikE100NeoPay& plugin) {
    shell::exec_choices c;
    set_engine_choices(c, plugin, "/order/fueling", shell::endpoint::order_fueling);
    c.codes = e100_exec_codes();
    c.form.reason_member = "reasonid";
    c.form.refusal_msg_always = true;
    c.form.early_state = false;
    c.form.register_failed_msg = true;
    c.form.body_state = false;
    c.form.nozzle = true;
    c.form.fuelling_message = false;
    c.form.completed_message = false;
    c.form.cancel_message = true;
    c.form.amount_from_price = true;
    shell::set_run_timings(c, plugin);
    return c;
}

shell::intake_choices e100_intake_choices(const zarnikE100NeoPay& plugin) {
    shell::intake_choices c;
    set_engine_choices(c, plugin, "/order", shell::endpoint::order);
    c.codes = e100_intake_codes();
    c.form.accepted_state = false;
    c.form.postpay_trannum = false;
    c.form.nozzle = true;
    c.form.plain_not_ready = true;
    c.form.timeset_whole_seconds = true;
    c.form.log_postpay_id = false;
    c.refusal_line = refusal_line;
    c.autocafe_refused = !plugin.is_autocafe_order_allow();
    c.postpay_allow = plugin.postpay_allow();
    // The station offers a finished fill under its transaction number.
    c.postpay_id = [](const std::string&, const zarnik::data::trkState_t& rec) { return std::to_string(rec.trannum); };
    return c;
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
    shell::exec_choices c = e100_exec_choices(plugin);
    // Every report carries the order's callback token, which the body holds when the provider sent one.
    auto token = [](const nlohmann::json& b) { return b.value("cbAuthToken", std::string()); };
    c.reports.canceled = [this, token](const std::string& k, const nlohmann::json& b, const std::string& reason) {
        _send_canceled(k, token(b), b, reason);
    };
    c.reports.volume = [this, token](const std::string& k, const nlohmann::json& b, double litres) {
        _send_volume(k, token(b), b, litres);
    };
    c.reports.message = [this, token](const std::string& k, const nlohmann::json& b, const std::string& text) {
        _send_message(k, token(b), b, text);
    };
    c.reports.completed = [this, token](const std::string& k, const nlohmann::json& b) {
        _send_completed(k, token(b), b);
    };
    shell::run_order_exec(*this, plugin.server, c);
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
