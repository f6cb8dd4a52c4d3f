// Order execution, from the request to the end of the follow loop. The run's working set is exec_run
// (orderExec_run.h); the end sequences (payment, completion, cancellation) are in orderExec_end.cpp.
// The answer goes out before the dispenser is touched; from then on every road, an exception included,
// ends in exactly one final report with the tag cleared and the run's own controller connection closed.
#include "flox-azs-server/plugins/shared/orderExec.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "common/except/Exception.h"
#include "common/util/_str.h"
#include "common/web/json.h"
#include "common/web/log.h"
#include "flox-azs-server/floxen_server.h"
#include "flox-azs-server/plugins/shared/bodyReader.h"
#include "flox-azs-server/plugins/shared/logMask.h"
#include "flox-azs-server/plugins/shared/orderExec_run.h"
#include "flox-azs-server/plugins/shared/requestCtl.h"

namespace floxen {
namespace plug {
namespace shell {

using common::except::ExceptionHTTP;
using zarnik::data::cmdMsgResult_clear;

// The texts are built on the first call and shared by reference from then on, so callers may keep
// the reference for the whole run; later calls cost nothing.
const exec_common_texts& exec_text() {
    static const exec_common_texts texts;
    return texts;
}

std::string order_label(const std::string& orderid, const std::string& second) {
    return " [ Заказ '" + orderid + "' ('" + second + "') ]";
}

namespace {

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Thrown by value to leave the checks from any depth. run_order_exec catches it, logs the text and
// builds the one refusal reply from it, so a check never writes to the response itself.
struct check_failure {
    std::string text;  // the log text
    bool inMsg;        // the answer carries the text as "msg" (else as the reply form says)
    refusal_code code;
};

// Does not return, so the checks need no branch after a call. With textInMsg left false, the text
// still reaches the log, but reaches the client only when the plugin's refusal_msg_always is set.
[[noreturn]] void fail(std::string text, const refusal_code& code, bool textInMsg = false) {
    throw check_failure{std::move(text), textInMsg, code};
}

// A refusal of a failed service (segment, controller): its own status and text, the codes `k`.
[[noreturn]] void fail_service(const ExceptionHTTP& e, const cancel_code& k) {
    // The HTTP code comes from the exception, while the error and reason words come from the
    // plugin. A service failing with 503 is thus refused with 503 and the plugin's own codes.
    fail(e.what(), refusal_code{e.response_code(), k.error, k.reason});
}

// The masked body in one debug line: its first 4096 bytes (ending on a whole UTF-8 character), then "... ]".
void log_body_one_line(const std::string& module, const nlohmann::json& body) {
    // Checked first so that masking and serialising the body cost nothing when debug lines are
    // off.
    if (!web::log::enabled(web::log::level::debug)) return;
    const std::string text = masked_json_text(body);
    std::size_t n = std::min<std::size_t>(text.size(), 4096);
    if (n < text.size()) {
        // text[cut] is the first byte left out. If it is a continuation byte (10xxxxxx), the cut
        // stepped into a character, so it moves back by up to three bytes to the lead byte. With a
        // two-byte Cyrillic letter at 4095 and 4096, the cut becomes 4095 and the whole letter is
        // dropped.
        std::size_t cut = n;
        while (cut > n - 3 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
        if ((static_cast<unsigned char>(text[cut]) & 0xC0) != 0x80) n = cut;
    }
    WEB_LOG_DEBUG(module) << "Данные запроса [ " << text.substr(0, n) << "... ]";
}

// Checks of the request; throws check_failure.
void check_request(exec_run& r, const nlohmann::json& body, int parseErr, const std::string& queryKey) {
    // The order of the steps decides which refusal a request with several errors gets: body, then
    // credentials, then order fields. The body is logged as soon as it is known to be readable, so
    // a request refused later still leaves its masked data in the log.
    const exec_choices& c = r.c;
    const exec_codes& k = c.codes;
    try {
        check_request_body(body, parseErr, c.common.rules.parse_text, c.common.rules.missing_text);
    } catch (const ExceptionHTTP& e) {
        // check_request_body signals both failures with one exception type; status 500 selects the
        // unreadable-body codes and any other status the missing-body ones.
        fail(e.what(), e.response_code() == 500 ? k.body_unreadable : k.body_missing);
    }
    if (c.form.body_log_one_line) {
        log_body_one_line(c.common.module, body);
    } else {
        log_request_body(c.common.module, body);
    }
    // Filled before the credential check because refusal_line receives r.o; refusals from here on
    // can name the order, while earlier ones see the fields as exec_run was constructed with them.
    r.o = c.common.read(queryKey, body);
    try {
        check_credentials(c.common.rules, queryKey, body, c.common.keys);
    } catch (const ExceptionHTTP& e) {
        const std::string text = e.what();
        const credential_rules& cr = c.common.rules;
        // The credential check reports one exception type, so its cause is found from the status
        // and then from the text. The sequence matters: the optional rules count only when the
        // plugin supplies their text, and whatever is left falls to the apikey codes. A changed
        // text in the rules must stay the same string that is compared here.
        if (e.response_code() == 400) fail(text, k.auth_id);
        if (text == kKeyMismatchText) fail(text, k.auth_keys, true);
        if (cr.query_apikey_empty_text != nullptr && queryKey.empty()) fail(text, k.auth_query);
        if (cr.appname_text != nullptr && text == cr.appname_text) fail(text, k.auth_appname);
        fail(text, k.auth_apikey);
    }
    const auto refusal = check_order_fields(r.o, c.common.normalise, exec_text().amounts_prefix, k.fields);
    if (refusal) fail(refusal->text, refusal->code, refusal->amount);
}

// The record and the connection, then the request against the order tag; throws check_failure.
void check_record(exec_run& r) {
    // Runs after check_request, since it needs r.o. It fills r.own, r.rec, r.drvVer and
    // r.tagState, which the later steps use without testing them again; a null record ends here as
    // a refusal.
    const exec_common_texts& t = exec_text();
    const exec_codes& k = r.c.codes;
    const order_fields& o = r.o;
    floxen::floxen_server& server = r.server;
    try {
        // Stored in the run at once, before it is prepared, so that the refusal path in
        // run_order_exec can close it if a later check fails.
        r.own = make_request_ctl(server);
    } catch (const std::bad_alloc&) {
        fail(t.no_ctl, k.no_ctl);
    }
    try {
        // The segment must be reachable before the record is looked up in it; a failure here keeps
        // the service's own status instead of turning into the missing-record refusal.
        server.ctl.__try_Shm_Available();
    } catch (const ExceptionHTTP& e) {
        fail_service(e, k.services);
    }
    r.rec = server.ctl.getTrkState(o.trk);
    if (r.rec == nullptr) fail(t.shm_record, k.shm_record);
    r.drvVer = server.ctl.getZarDrvVer();
    try {
        prepare_request_ctl(*r.own, server);
    } catch (const ExceptionHTTP& e) {
        fail_service(e, k.services);
    }
    zarnik::data::trkState_t& rec = *r.rec;
    const std::string tagId = zarnik::data::field_text(rec.orderTagId);
    // Keeps the tag's state as it was at the check; the record itself lives in shared memory and
    // can change during the run.
    r.tagState = rec.orderTagState;
    const std::string tagExt = zarnik::data::field_text(rec.orderTagExtId);
    // The tag holds each text as intake stored it (cut to the field), so the request is compared in that form.
    if (zarnik::data::stored_text(o.id) != tagId) {
        WEB_LOG_DEBUG(r.c.common.module) << r.c.texts.tag_mismatch(tagId, o.id, rec.trannum, false);
        fail(t.wrong_order, k.wrong_order);
    }
    if (zarnik::data::stored_text(o.orderid) != tagExt) {
        WEB_LOG_DEBUG(r.c.common.module) << r.c.texts.tag_mismatch(tagExt, o.orderid, rec.trannum, true);
        fail(t.wrong_order, k.wrong_order);
    }
    if (zarnik::data::stored_text(o.apikey) != zarnik::data::field_text(rec.orderTagApiKey)) {
        fail(t.wrong_apikey, k.wrong_tag);
    }
    if (zarnik::data::stored_text(o.appName) != zarnik::data::field_text(rec.orderTagPaySys)) {
        fail(t.wrong_paysys, k.wrong_tag);
    }
    // Both numbers go into the text as record/request: a record of dispenser 3 asked for as 5
    // gives "[3/5]". The final true puts that text into msg whatever the plugin's form says.
    if (rec.trkNum != o.trk) {
        fail(t.trk_mismatch + " [" + std::to_string(rec.trkNum) + "/" + std::to_string(o.trk) + "]", k.trk_mismatch,
             true);
    }
}

// Completing the context here ends the HTTP exchange while the thread goes on, so nothing may be
// written to the response afterwards.
void answer(web::http::context& ctx, const nlohmann::json& reply, int http) {
    ctx.response().status(http);
    ctx.response().out() << web::json_text(reply);
    ctx.response().out().flush();
    ctx.complete_response();
}

}  // namespace

// ---- exec_run: shared pieces -------------------------------------------------------------------------------

std::string exec_run::now_text() { return fixed6(common::_str::get_timeset_value()); }

// Uses only the request's fields, so it also works before the record is known.
std::string exec_run::label_o() const { return order_label(o.orderid, c.label_with_id ? o.id : o.orderid); }

std::string exec_run::label_t() const {
    // Reads the transaction number from the record at the time of the call and needs rec to be
    // set, so it is for lines written after check_record.
    return " [ Заказ '" + o.orderid + "' ('" + o.id + "') транзакция '" + std::to_string(rec->trannum) + "' ]";
}

// A timer in whole seconds that fires when strictly more than interval has passed, and then
// restarts itself. With last = 100 and interval = 10 it stays false at 110 and fires at 111. A
// zero or negative interval switches it off and leaves last unchanged.
bool exec_run::fire(long& last, int interval) {
    if (interval <= 0) return false;
    const long now = static_cast<long>(std::time(nullptr));
    if (now - last <= interval) return false;
    last = now;
    return true;
}

bool exec_run::check_ctl() { return check_request_ctl(*own, c.common.module); }

int exec_run::pmt_lock(int set, zarnik::data::cntlMsgResult& reply) {
    // With a driver version above 1 the controller connection is checked first. The result of that
    // check is not used: the lock call is made either way and its own return value tells the
    // outcome.
    if (drvVer > 1) check_ctl();
    return own->_pmt_lock(rec, o.id, o.orderid, set, reply, drvVer);
}

// Clears the previous reply and error before each command, so res and err describe the latest
// command sent through here. Code that needs an earlier reply must copy it first, as
// start_dispenser does with answeredTxt.
int exec_run::cmd(const std::function<int(zarnik::data::cntlMsgResult&, int&)>& f) {
    cmdMsgResult_clear(res);
    err = 0;
    return f(res, err);
}

// ---- The run ------------------------------------------------------------------------------------------------

void run_order_exec(web::application& app, floxen::floxen_server& server, const exec_choices& c) {
    const std::string& module = c.common.module;
    const std::string queryKey = app.request().get("apikey");
    WEB_LOG_INFO(module) << "Принят запрос на обработку заказа";
    int parseErr = 0;
    const nlohmann::json body = read_post_body(app.request(), parseErr);
    // The context is taken out of app so that the run can complete the response early and keep
    // working after it.
    std::shared_ptr<web::http::context> ctx = app.release_context();
    ctx->response().set_header("Content-Language", "ru");
    ctx->response().content_type("application/json");

    // Two stages with different duties follow. Until the checks pass, a failure is only answered
    // and the connection closed; once they have passed, a failure must go through abandon().
    exec_run r(c, server);
    try {
        try {
            check_request(r, body, parseErr, queryKey);
            check_record(r);
        } catch (const check_failure& f) {
            WEB_LOG_ERROR(module) << (c.common.refusal_line ? c.common.refusal_line(f.text, r.o) : f.text);
            nlohmann::json reply = nlohmann::json::object();
            // The text is sent only for failures marked inMsg or when the form asks for it;
            // otherwise msg is present but empty, so the reply keeps its shape.
            reply["msg"] = f.inMsg || c.form.refusal_msg_always ? f.text : std::string();
            reply["err"] = r.err;
            put_word(reply, "ordStatus", c.common.words.state, ord_state::canceled);
            put_word(reply, "errStatus", c.common.words.error, f.code.error);
            put_word(reply, c.form.reason_member, c.common.words.reason, f.code.reason);
            reply["HTTP"] = f.code.http;
            answer(*ctx, reply, f.code.http);
            if (r.own) r.own->close();
            return;
        }
    } catch (...) {
        WEB_LOG_ERROR(module) << "Внутренняя ошибка обработки заказа";
        // The exception may have come after the answer went out, so the response is completed here
        // only if that has not happened yet.
        if (!ctx->completed()) {
            ctx->response().status(500);
            ctx->complete_response();
        }
        if (r.own) r.own->close();
        return;
    }

    // From here the order is the run's: whatever happens, it ends with one final report.
    try {
        r.prepare_and_answer(*ctx);
        r.run();
    } catch (const std::exception& e) {
        WEB_LOG_ERROR(module) << "Ошибка выполнения заказа: " << e.what() << r.label_o();
        r.abandon();
    } catch (const ExceptionHTTP& e) {
        WEB_LOG_ERROR(module) << "Ошибка выполнения заказа: " << e.what() << r.label_o();
        r.abandon();
    } catch (const common::except::Exception& e) {
        WEB_LOG_ERROR(module) << "Ошибка выполнения заказа: " << e.what() << r.label_o();
        r.abandon();
    } catch (...) {
        WEB_LOG_ERROR(module) << "Ошибка выполнения заказа: неизвестная ошибка" << r.label_o();
        r.abandon();
    }
    if (!ctx->completed()) {
        // The run failed before its answer: the provider learns of it from the status and the report.
        ctx->response().status(500);
        ctx->complete_response();
    }
    if (r.own) {
        r.own->close();
        r.own.reset();
    }
}

// Makes sure the workplace is registered, answers the provider, then builds the report body. A
// failed registration does not throw: it sets phase to cancel, and run() then takes the
// immediate_cancel() road.
void exec_run::prepare_and_answer(web::http::context& ctx) {
    const exec_common_texts& t = exec_text();
    phase = phase_t::start;
    ordStatus = ord_state::canceled;
    nlohmann::json reply = nlohmann::json::object();
    int http = 503;
    bool registered = own->is_registered();
    if (!registered) {
        const int rc = cmd([&](zarnik::data::cntlMsgResult& rs, int& e) { return own->register_wrkplace(rs, e); });
        // Both signs are required: the reply must say RES 1 and the connection must consider
        // itself registered.
        registered = res.RES == 1 && own->is_registered();
        // Tells a registration without an answer (rc -1) from one the controller refused.
        registrationLost = !registered && rc == -1;
    }
    if (!registered) {
        reply["stat"] = rec->status;
        if (res.Cmd.empty()) reply["cmd"] = "REGM";
        // Error 13 and the command "REGM" are defaults; a nonzero err, or a nonempty reply from
        // the controller, replaces them further down.
        reply["err"] = 13;
        errStatus = c.codes.register_failed.error;
        reasonId = c.codes.register_failed.reason;
        http = 500;
        WEB_LOG_ERROR(c.common.module) << (c.form.register_failed_as_refusal && c.common.refusal_line
                                               ? c.common.refusal_line(t.register_failed, o)
                                               : t.register_failed);
        reply["msg"] = c.form.register_failed_msg ? t.register_failed : std::string();
        if (c.form.early_state) {
            put_word(reply, "ordStatus", c.common.words.state, ordStatus);
            put_word(reply, "errStatus", c.common.words.error, errStatus);
            put_word(reply, "reasonId", c.common.words.reason, reasonId);
        }
        if (err != 0) reply["err"] = err;
        if (!res.empty) {
            reply["res"] = res.RES;
            if (!res.Cmd.empty()) reply["cmd"] = res.Cmd;
            if (!res.TCOD.empty()) reply["tcod"] = res.TCOD;
            if (!res.TXT.empty()) reply["txt"] = res.TXT;
        }
        cancelReason = c.form.register_failed_msg ? t.register_failed : std::string();
        phase = phase_t::cancel;
    } else {
        ordStatus = ord_state::prepared;
        reply["stat"] = rec->status;
        if (c.form.early_state) put_word(reply, "ordStatus", c.common.words.state, ordStatus);
        reply["msg"] = t.accepted;
        reply["err"] = 0;
        http = 200;
    }
    // The failure shows in one of the two: the status of the answer, or its "HTTP" member.
    const bool inStatus = c.form.register_failed_status;
    // Example for a failed registration: with inStatus the response has status 500 and "HTTP" 200,
    // without it status 200 and "HTTP" 500. A success gives 200 in both.
    reply["HTTP"] = inStatus ? 200 : http;
    answer(ctx, reply, inStatus ? http : 200);
    answered = true;
    WEB_LOG_INFO(c.common.module) << c.texts.run_start(o);

    // This one object serves the whole run. Members set by one report stay for the next, and
    // on_delivery reads "vol" back from it as the last reported volume, so it must not be rebuilt
    // midway.
    body = nlohmann::json::object();
    body["id"] = o.id;
    body["orderid"] = o.orderid;
    body["appName"] = c.common.keys.apiName;
    body["apikey"] = o.apikey;
    body["proxykey"] = o.proxykey;
    body["nodekey"] = o.nodekey;
    body["nodeapikey"] = o.nodeapikey;
    if (c.form.body_state) {
        put_word(body, "status", c.common.words.state, ordStatus);
        put_word(body, "ordStatus", c.common.words.state, ordStatus);
    }
    if (!o.cbAuthToken.empty()) body["cbAuthToken"] = o.cbAuthToken;
    if (!o.trannum.empty()) body["trannum"] = o.trannum;
    body["postpay"] = o.postpay;
    if (c.body_extras) c.body_extras(body, o);
    trannumText = o.trannum;
}

void exec_run::run() {
    // The phase set by each step picks the next one. Start and follow both lead into follow(), and
    // so does a complete phase when pay_at_start() returns false. follow() leaves the phase at
    // complete or cancel, which selects the ending.
    if (phase == phase_t::cancel) {
        immediate_cancel();
        return;
    }
    classify_start_state(settled_start_state());
    if (phase == phase_t::complete) {
        if (pay_at_start()) return;
    } else if (phase == phase_t::cancel) {
        cancel_before_follow();
        return;
    } else if (phase == phase_t::start) {
        if (!start_dispenser()) return;
    }
    follow();
    if (phase == phase_t::complete) {
        pay_after_delivery();
    } else {
        cancel_after_follow();
    }
}

// Waits up to about 5 seconds (500 passes of 10 ms) for a status that is not negative, then gives
// passing states time to settle: 50 ms for a reset, 1 second for a finished fill. The status is
// read again afterwards, so the result can differ from the one that ended the wait, and it is
// still negative if the record never recovered.
int exec_run::settled_start_state() {
    for (int i = 0; i < 500; ++i) {
        const int s = rec->status;
        if (s >= 0) {
            if (s == 2 || s == 3) sleep_ms(50);
            if (s == 11) sleep_ms(1000);
            break;
        }
        sleep_ms(10);
    }
    const int S = rec->status;
    WEB_LOG_DEBUG(c.common.module) << "Определение текущего статуса ТРК : S = " << S << label_o();
    return S;
}

// Turns the starting state into a phase and ordStatus. Ready, flowing, paused and stopped
// dispensers are joined without a new start command, state 10 is the one that gets started, and 11
// goes straight to payment. A negative state or 15 falls into the default and cancels as a link
// error.
void exec_run::classify_start_state(int S) {
    const exec_common_texts& t = exec_text();
    const exec_codes& k = c.codes;
    auto cancel_with = [this](const std::string& text, const cancel_code& code) { end_with(text, code); };
    auto follow_with = [&](int st, const std::string& text) {
        phase = phase_t::follow;
        ordStatus = st;
        if (!text.empty()) {
            // The message is only stored here; enter_follow() sends it before the loop begins.
            pendingMsg = text;
            pending = true;
        }
    };
    switch (S) {
        case 0: cancel_with(t.state_no_controller, k.state_offline); break;
        case 1: cancel_with(t.state_no_link, k.state_offline); break;
        case 2: cancel_with(t.state_reset_up, k.state_reset); break;
        case 3: cancel_with(t.state_reset_down, k.state_reset); break;
        case 4:
        case 5:
        case 6: follow_with(ord_state::prepared, t.state_ready); break;
        case 7: follow_with(ord_state::advanced, ""); break;
        case 8: follow_with(ord_state::advanced, t.state_pause); break;
        case 9: follow_with(ord_state::advanced, t.state_fuelled); break;
        case 10:
            phase = phase_t::start;
            ordStatus = ord_state::prepared;
            break;
        case 11:
            phase = phase_t::complete;
            ordStatus = ord_state::completed;
            break;
        case 12: cancel_with(t.state_init, k.state_init); break;
        case 13: cancel_with(t.state_off, k.state_off); break;
        case 14: follow_with(ord_state::advanced, t.state_stopped); break;
        case 16: cancel_with(t.state_blocked, k.state_blocked); break;
        default: cancel_with(t.state_link_error, k.state_link_error); break;
    }
}

// Returns true when the dispenser runs. Otherwise it has already called cancel_start_failure(), so
// the caller must simply return and not enter the follow loop.
bool exec_run::start_dispenser() {
    WEB_LOG_INFO(c.common.module) << "Запуск ТРК " << o.trk << " Заказ '" << o.orderid << "' ('"
                                  << (c.label_with_id ? o.id : o.orderid) << "') Продукт='" << o.prodcod
                                  << "' ; Вид оплаты=" << o.paycod << " ; Объем=" << fixed6(o.vol)
                                  << " ; Сумма=" << fixed6(o.sum) << " ; Цена=" << fixed6(o.price);
    bool started = false;
    // A start command can be carried out and its answer lost with the link. The next one would then be
    // refused by a dispenser that already runs, and the failure would stop a fill under way: from the
    // first unanswered attempt on, the record decides whether the dispenser started.
    bool unanswered = false;
    std::string answeredTxt;  // TXT of the last start command the controller answered
    for (int attempt = 1; attempt <= 5 && !started; ++attempt) {
        // A lost connection ends the attempts early. If an earlier start went unanswered, the look
        // at the record after the loop still decides.
        if (!check_ctl()) break;
        const int rc = cmd([&](zarnik::data::cntlMsgResult& rs, int& e) {
            return own->start_order_trk(o.trk, o.id, rs, e, o.prodcod, o.paycod, o.vol, o.sum, o.price, 2);
        });
        WEB_LOG_DEBUG(c.common.module) << "результат запуска ТРК [ попытка=" << attempt << " res=" << rc << " ]";
        if (rc == 1) {
            started = true;
            break;
        }
        if (rc == -1) {
            unanswered = true;
        } else {
            answeredTxt = res.TXT;
        }
        // The flag stays set for all later attempts, so even a plain refusal after a lost answer
        // is checked against the record. The polling lasts up to 1 second and so also serves as
        // the pause between attempts.
        if (unanswered) {
            started = started_unanswered(1000);
        } else if (attempt < 5) {
            sleep_ms(1000);
        }
    }
    // A last single look at the record, needed when the loop was left through check_ctl() after an
    // unanswered start.
    if (!started && unanswered) started = started_unanswered(0);
    if (started) return true;
    ordStatus = ord_state::canceled;
    errStatus = c.codes.start_failed.error;
    reasonId = c.codes.start_failed.reason;
    cancelReason = exec_text().start_failed;
    // The two sources differ when no start command was answered: res may then hold the reply to
    // some other command, while answeredTxt is empty and adds nothing to the reason.
    const std::string& txt = c.start_reason_from_any_reply ? res.TXT : answeredTxt;
    if (!txt.empty()) cancelReason += " (" + txt + ")";
    cancel_start_failure();
    return false;
}

// Polls the record every 10 ms for up to ms milliseconds. States 4 to 9, 11 and 14 count as
// started; 10 does not. The state is read before the clock, so ms = 0 still gives one look.
bool exec_run::started_unanswered(int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        const int S = rec->status;
        if ((S >= 4 && S <= 9) || S == 11 || S == 14) {
            WEB_LOG_WARNING(c.common.module) << "Ответ на команду пуска ТРК " << o.trk
                                             << " не получен, но ТРК запущена (статус " << S
                                             << "): заказ выполняется" << label_o();
            return true;
        }
        if (std::chrono::steady_clock::now() >= until) return false;
        sleep_ms(10);
    }
}

// Fuel flows (7, 8, 9), the nozzle waits to be lifted (4, 5, 6) or hung (14), the fill waits for payment
// (11) or the dispenser is back at rest (2, 3); the loop ends when a step says so. Other states only wait.
void exec_run::follow() {
    enter_follow();
    follow_loop f = start_follow_loop();
    for (;;) {
        sleep_ms(10);
        const int S = rec->status;
        // Tested before states are filtered, so a dispenser stuck in a state that the loop merely
        // waits through, such as a lost link, still runs into the idle time-out.
        if (idle_too_long(f, S)) return;
        if (S <= 0 || S == 15) continue;
        if (S >= 7 && S <= 9) {
            on_delivery(f);
        } else if (S == 4 || S == 5 || S == 6 || S == 14) {
            if (on_waiting(f, S)) return;
        } else if (S == 11) {
            if (fill_ended()) return;
        } else if (S == 2 || S == 3) {
            if (reset_held()) return;
        }
    }
}

void exec_run::enter_follow() {
    if (phase == phase_t::follow) {
        // When following was chosen by the starting state, its message goes out first, with that
        // state's word or with "prepared" as the form says. ordStatus is then "prepared" in either
        // case until on_delivery() raises it.
        if (!c.form.message_state_from_start) ordStatus = ord_state::prepared;
        if (pending) send_message();
        ordStatus = ord_state::prepared;
    } else if (c.form.follow_from_prepared) {
        ordStatus = ord_state::prepared;
    }
}

exec_run::follow_loop exec_run::start_follow_loop() const {
    follow_loop f;
    // The volume timer starts now, so the first volume report waits a full interval. The start
    // time-out instead counts from the tag's time, which includes whatever passed before this run.
    f.volTimer = static_cast<long>(std::time(nullptr));
    f.startBase = rec->orderTagTime;
    f.seenStatus = rec->status;
    f.seenVolume = rec->volume;
    f.lastChange = std::chrono::steady_clock::now();
    return f;
}

// Sets reason, state, codes and phase together, so that the cancellation which follows never
// reports codes from an earlier step. It sends nothing and stops nothing itself.
void exec_run::end_with(const std::string& reason, const cancel_code& code) {
    cancelReason = reason;
    ordStatus = ord_state::canceled;
    errStatus = code.error;
    reasonId = code.reason;
    phase = phase_t::cancel;
}

void exec_run::send_message() {
    if (c.form.report_time) body["TimeUTC"] = now_text();
    body["message"] = pendingMsg;
    // Takes the current ordStatus, so a caller that wants another word in the message must set it
    // before the call.
    put_word(body, "ordStatus", c.common.words.state, ordStatus);
    add_nozzle();
    c.reports.message(o.apikey, body, pendingMsg);
    pending = false;
}

// Any change of state or volume restarts the clock, so a slow fill does not time out as long as
// the counter moves. Waiting for the nozzle changes neither value and does count as idle. The
// steady clock keeps the limit independent of changes to the system time.
bool exec_run::idle_too_long(follow_loop& f, int S) {
    const auto now = std::chrono::steady_clock::now();
    if (S != f.seenStatus || rec->volume != f.seenVolume) {
        f.seenStatus = S;
        f.seenVolume = rec->volume;
        f.lastChange = now;
        return false;
    }
    if (c.timings.idle_timeout <= 0 || now - f.lastChange < std::chrono::seconds(c.timings.idle_timeout)) return false;
    WEB_LOG_ERROR(c.common.module) << "Нет изменений состояния ТРК " << o.trk << " в течение "
                                   << c.timings.idle_timeout << " с, отмена заказа" << label_t();
    end_with(exec_text().idle_timeout, c.codes.idle_timeout);
    return true;
}

void exec_run::on_delivery(follow_loop& f) {
    // Set on every pass, before the timer, because on_waiting() uses it to switch off the start
    // time-out even if no volume report has gone out yet.
    f.delivery = true;
    ordStatus = ord_state::advanced;
    if (!fire(f.volTimer, c.timings.volume_interval)) return;
    const double reported = body.contains("vol") ? parse_double(body["vol"]) : 0.0;
    // The record counts thousandths of a litre: 12340 is 12.34. Its unknown value -1 becomes
    // -0.001, which is below the 0.0 assumed before the first report.
    const double vol = static_cast<double>(rec->volume) / 1000;
    const double sum = fill_amount(vol);
    // Reported volume must not go backwards; an equal one is sent again. The timer has already
    // restarted, so a skipped report waits for the next interval.
    if (vol < reported) return;
    f.lastVol = vol;
    f.lastSum = sum;
    body["vol"] = fixed6(vol);
    if (c.form.report_time) body["TimeUTC"] = now_text();
    if (c.form.report_sum) body["sum"] = fixed6(sum);
    if (c.form.fuelling_message) body["message"] = exec_text().fuelling;
    put_word(body, "ordStatus", c.common.words.state, ord_state::advanced);
    add_nozzle();
    // The record is shared, so it is written only under its lock; if the lock is not obtained, the
    // write is skipped and the report still goes out.
    if (server.ctl.lockTrkPtr(rec)) {
        rec->orderTagTime3 = 0;
        server.ctl.unlockTrkPtr(rec);
    }
    WEB_LOG_INFO(c.common.module) << "Передача СЧЕТЧИК НАЛИВА : " << fixed6(vol) << "л." << label_t();
    c.reports.volume(o.apikey, body, vol);
}

// Called every 10 ms, but prepares a message only when more than 2 seconds have passed since the
// last one. Returns true when the start time-out has ended the run.
bool exec_run::on_waiting(follow_loop& f, int S) {
    const exec_common_texts& t = exec_text();
    if (fire(f.msgTimer, 2)) {
        pendingMsg = S == 14 ? t.state_stopped : t.lift_nozzle;
        pending = true;
    }
    const long now = static_cast<long>(std::time(nullptr));
    // Applies only before any fuel has flowed and only with a tag time of at least 1. With a base
    // of 1000 and a limit of 120, second 1120 still waits and 1121 ends the order.
    if (!f.delivery && f.startBase >= 1 && c.timings.start_timeout > 0 &&
        now - f.startBase > c.timings.start_timeout) {
        start_timeout();
        return true;
    }
    if (!pending) return false;
    if (f.delivery) {
        if (c.form.message_restates_fill) {
            body["vol"] = fixed6(f.lastVol);
            body["sum"] = fixed6(f.lastSum);
        }
    } else if (c.form.start_wait_debug) {
        WEB_LOG_DEBUG(c.common.module) << " StartTime = " << f.startBase << "; CurrentTime = " << now
                                       << "; TrkTimeout = " << c.timings.start_timeout
                                       << "; RestTime = " << (now - f.startBase);
    }
    WEB_LOG_INFO(c.common.module) << "СООБЩЕНИЕ ПОЛЬЗОВАТЕЛЮ :'" << pendingMsg << "'" << label_t();
    send_message();
    return false;
}

bool exec_run::fill_ended() {
    // State 11 must still be there after 1.5 seconds; if it has changed, the loop goes on. The
    // volume and amount are read after this pause, not when the state first appeared.
    sleep_ms(1500);
    if (rec->status != 11) return false;
    const double vol = static_cast<double>(rec->volume) / 1000;
    // -1 is the record's "unknown": only a positive volume is a fill to pay for.
    if (rec->volume > 0) {
        WEB_LOG_WARNING(c.common.module) << "Завершение заправки: объем " << fixed6(vol) << "л. cумма "
                                         << fixed6(static_cast<double>(rec->amount) / 100) << "р." << label_t();
        phase = phase_t::complete;
    } else {
        WEB_LOG_WARNING(c.common.module) << "Нулевой объем отпуска, отправка отмены" << label_t();
        end_with(exec_text().zero_fill, c.codes.zero_fill);
    }
    return true;
}

// A reset ends the order only if it is still there after a second. Moving between 2 and 3 in that
// time, when the nozzle is lifted or hung, still counts as held.
bool exec_run::reset_held() {
    sleep_ms(1000);
    const int S = rec->status;
    if (S != 2 && S != 3) return false;
    end_with(exec_text().reset, c.codes.reset);
    return true;
}

double exec_run::fill_amount(double litres) const {
    // Rounds to whole kopecks: 12.345 litres at 50.10 is 618.4845, which becomes 618.48. The other
    // branch takes the record's amount, kept in kopecks, so 61848 is also 618.48.
    if (c.form.amount_from_price) return std::round(litres * o.price * 100) / 100;
    return static_cast<double>(rec->amount) / 100;
}

void exec_run::add_nozzle() {
    if (c.form.nozzle) body["NozzleId"] = rec->nozzle;
}

// Accepts a number or a text, since "vol" is written into the body as fixed6 text. Anything else,
// or a text that does not parse, counts as 0, which for on_delivery() means nothing reported yet.
double exec_run::parse_double(const nlohmann::json& v) {
    if (v.is_number()) return v.get<double>();
    if (v.is_string()) {
        try {
            return std::stod(v.get<std::string>());
        } catch (...) {
            return 0;
        }
    }
    return 0;
}

}  // namespace shell
}  // namespace plug
}  // namespace floxen
