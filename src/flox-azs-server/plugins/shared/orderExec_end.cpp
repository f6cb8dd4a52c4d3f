// The ends of an order execution run: payment of a post-paid fill at the start, payment after delivery,
// and the cancellations (immediate, before following, after a failed start, after a start time-out, after
// following). Each clears the order's tag, closes the run's controller connection and sends exactly one
// final report, the last thing the run does. Refused commands are retried only as each sequence says.
#include <chrono>
#include <thread>

#include "common/util/_str.h"
#include "common/web/log.h"
#include "flox-azs-server/floxen_server.h"
#include "flox-azs-server/plugins/shared/orderExec_run.h"

namespace floxen {
namespace plug {
namespace shell {

using zarnik::data::cmdMsgResult_clear;
using zarnik::data::cntlMsgResult;

namespace {
void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
}  // namespace

void exec_run::set_end_time() {
    const double ts = common::_str::get_timeset_value();
    body["StationDateEnd"] = c.common.local_time(ts);
    body["StationDateEndUTC"] = common::_str::tojson_gmtime(ts, common::_str::SECPREC_MSEC);
    body["TimeUTC"] = fixed6(ts);
    if (c.timings.report_ttl > 0) body["TimeTTL"] = static_cast<long long>(ts) + c.timings.report_ttl;
}

bool exec_run::lock_eligible() const {
    return rec->workBusy != 1 && (rec->stateFlags & 1) != 0 && rec->assignedWplace == own->get_wplace() &&
           zarnik::data::stored_text(o.appName) == zarnik::data::field_text(rec->orderTagPaySys);
}

bool exec_run::lock_shown_held(bool busy) {
    // workBusy 1 is the payment lock itself; a post-paid fill may show the preliminary one (2) all along.
    const auto shown = [&] { return rec->workWplace == own->get_wplace() && (!busy || rec->workBusy == 1); };
    for (int i = 0; i < 50 && !shown(); ++i) sleep_ms(10);
    return shown();
}

int exec_run::lock_for_receipt() {
    cmdMsgResult_clear(res);
    int r = pmt_lock(1, res);
    if (r != -1) return r;
    // No answer: a lock the controller set all the same shows in the segment, and is this order's to settle;
    // one it never received (the link went first) is asked for once more on a new connection. Without
    // either, the paid fill would stay unsettled with the order reported completed.
    if (lock_shown_held(true)) return 1;
    cmdMsgResult_clear(res);
    r = pmt_lock(1, res);
    // A second lock may be refused by a controller that did set the first: the segment tells.
    return (r == 1 || lock_shown_held(true)) ? 1 : r;
}

void exec_run::reasonid_to_body(int reason) {
    if (!c.form.fixed_reasonid.empty()) {
        body["reasonid"] = c.form.fixed_reasonid;
    } else {
        put_word(body, "reasonid", c.common.words.reason, reason);
    }
}

void exec_run::clear_tag() { server.ctl.clr_tagTrkPtr(rec, o.id); }

void exec_run::close_ctl() {
    if (own) own->close();
}

void exec_run::send_completed(double vol, double sum) {
    body["vol"] = fixed6(vol);
    if (c.form.report_sum) body["sum"] = fixed6(sum);
    body["volcompleted"] = fixed6(vol);
    put_word(body, "ordStatus", c.common.words.state, ord_state::completed);
    if (c.form.completed_message) body["message"] = exec_text().completed;
    reportStarted = true;
    c.reports.completed(o.apikey, body);
}

void exec_run::send_canceled() {
    put_word(body, "ordStatus", c.common.words.state, ordStatus);
    put_word(body, "errStatus", c.common.words.error, errStatus);
    reasonid_to_body(reasonId);
    body["reason"] = cancelReason;
    reportStarted = true;
    c.reports.canceled(o.apikey, body, cancelReason);
}

// S1: the workplace registration was not accepted. A refused one sends no dispenser command; one that got
// no answer gives back what the intake took, which nothing else would.
void exec_run::immediate_cancel() {
    set_end_time();
    clear_tag();
    if (registrationLost) give_back_intake_hold();
    const cancel_code& k = c.codes.register_failed;
    reasonid_to_body(k.reason);
    body["reason"] = cancelReason;
    if (c.form.body_state) put_word(body, "status", c.common.words.state, ord_state::canceled);
    put_word(body, "ordStatus", c.common.words.state, ord_state::canceled);
    put_word(body, "errStatus", c.common.words.error, k.error);
    WEB_LOG_INFO(c.common.module) << c.texts.register_cancel(cancelReason, o);
    ordStatus = ord_state::canceled;
    errStatus = k.error;
    reasonId = k.reason;
    close_ctl();
    send_canceled();
}

void exec_run::give_back_intake_hold() {
    // The intake's tag tells the roads apart; a tag another request has marked since leaves the record's
    // state to tell: a post-paid order's fill waits for payment, a prepaid order's dispenser is reserved.
    const bool postpaid = tagState == zarnik::data::PAYWAITING ||
                          (tagState != zarnik::data::CREATED && rec->status == 11);
    if (postpaid && drvVer <= 1) return;  // no preliminary lock under such a driver
    const int wplace = own->get_wplace();
    if (postpaid ? locked_elsewhere(*rec, wplace) : reserved_elsewhere(*rec, wplace)) return;
    WEB_LOG_WARNING(c.common.module) << "Нет ответа на регистрацию рабочего места: "
                                     << (postpaid ? "сброс предварительной блокировки для оплаты"
                                                  : "снятие резервирования")
                                     << " ТРК " << o.trk << label_o();
    if (!check_ctl()) return;
    cntlMsgResult back;
    if (postpaid) {
        own->_pmt_lock(rec, o.id, o.orderid, 0, back, drvVer);
    } else {
        int e = 0;
        own->release_trk(o.trk, o.id, back, e);
    }
}

// S2: a fill waits for settlement at the start of the run.
bool exec_run::pay_at_start() {
    if (o.trannum.empty() || rec->trannum <= 0) return false;
    WEB_LOG_INFO(c.common.module) << "ТРК ожидает оплату: (ПОСТОПЛАТА) :" << label_o();
    const double fillVol = static_cast<double>(rec->volume) / 1000;
    const double fillSum = fill_amount(fillVol);
    if (o.trannum != std::to_string(rec->trannum) || rec->prodCode != o.prodcod || o.vol != fillVol) return false;
    WEB_LOG_INFO(c.common.module) << "Выполнение оплаты заказа: (ПОСТОПЛАТА) :" << label_o();
    paymentTried = true;

    bool held = true;
    if (drvVer > 1 && !c.common.manual_receipts) {
        // A lock that is sent replaces the reply with its own; one refused unasked (another workplace works
        // with the dispenser) leaves the run's earlier reply for the refusal to quote.
        const int lr = own->_pmt_lock(rec, o.id, o.orderid, 1, res, drvVer);
        held = lr == 1 || server.ctl.getZarDrvVer() <= 1 || rec->workWplace == server.ctl.get_wplace();
    }
    if (!held) {
        cancelReason = exec_text().pay_lock_refused + " (" + res.TXT + ")";
        ordStatus = ord_state::canceled;
        errStatus = c.codes.pay_lock_refused.error;
        reasonId = c.codes.pay_lock_refused.reason;
        cancel_before_follow();
        return true;
    }
    bool changed = false;
    for (int pass = 0; pass < 5; ++pass) {
        if (!check_ctl()) break;
        if (cmd([&](cntlMsgResult& rs, int& e) { return own->change_pmt(o.trk, o.id, rs, e, o.paycod); }) == 1) {
            changed = true;
            break;
        }
        sleep_ms(500);
    }
    if (changed) {
        // The receipt follows the answered change of payment kind on the same link, without connection checks;
        // only a receipt that got no answer may have lost the link with it, and the next pass connects anew,
        // or the fill would stay locked by this workplace, unsettled, with the order reported completed.
        bool lost = false;
        for (int pass = 0; pass < 5 && !c.common.manual_receipts; ++pass) {
            if (lost && !check_ctl()) break;
            const int rc = cmd([&](cntlMsgResult& rs, int& e) { return own->print_virt(o.trk, o.id, rs, e); });
            if (rc == 1) break;
            lost = rc == -1;
            sleep_ms(500);
        }
        clear_tag();
        WEB_LOG_DEBUG(c.common.module) << "отправка статуса завершения";
        set_end_time();
        body["trannum"] = o.trannum;
        body["postpay"] = o.postpay;
        ordStatus = ord_state::completed;
        close_ctl();
        send_completed(fillVol, fillSum);
        return true;
    }
    // Gives back what intake took: its preliminary lock depends on the driver alone.
    if (drvVer > 1) {
        cntlMsgResult back;
        pmt_lock(0, back);
    }
    cancelReason = exec_text().pay_failed;
    ordStatus = ord_state::canceled;
    errStatus = c.codes.pay_failed.error;
    reasonId = c.codes.pay_failed.reason;
    cancel_before_follow();
    return true;
}

// S3: a cancel state at the start of the run (or a payment at the start that failed).
void exec_run::cancel_before_follow() {
    set_end_time();
    if (!paymentTried) {
        for (int pass = 0; pass < 5; ++pass) {
            if (!check_ctl()) break;
            if (cmd([&](cntlMsgResult& rs, int& e) { return own->stop_trk(o.trk, o.id, rs, e); }) == 1) {
                if (cmd([&](cntlMsgResult& rs, int& e) { return own->release_trk(o.trk, o.id, rs, e); }) == 1) break;
            }
            sleep_ms(1000);
        }
    }
    clear_tag();
    close_ctl();
    send_canceled();
}

// S4: no start command was accepted.
void exec_run::cancel_start_failure() {
    set_end_time();
    for (int pass = 0; pass < 5; ++pass) {
        if (!check_ctl()) break;
        if (cmd([&](cntlMsgResult& rs, int& e) { return own->stop_trk(o.trk, o.id, rs, e); }) == 1 &&
            cmd([&](cntlMsgResult& rs, int& e) { return own->test_lock_trk(o.trk, o.id, rs, e); }) == 1 &&
            cmd([&](cntlMsgResult& rs, int& e) { return own->release_trk(o.trk, o.id, rs, e); }) == 1) {
            break;
        }
        sleep_ms(500);
    }
    clear_tag();
    if (c.form.cancel_message) body["message"] = cancelReason;
    add_nozzle();
    close_ctl();
    send_canceled();
}

// S5: the customer did not lift the nozzle in time; the cancellation after following comes next.
void exec_run::start_timeout() {
    set_end_time();
    ordStatus = ord_state::canceled;
    reasonId = c.codes.start_timeout.reason;
    errStatus = c.codes.start_timeout.error;
    if (c.form.body_state) {
        put_word(body, "ordStatus", c.common.words.state, ord_state::canceled);
        put_word(body, "errStatus", c.common.words.error, errStatus);
        put_word(body, "reasonId", c.common.words.reason, reasonId);
    }
    cancelReason = exec_text().start_timeout;
    for (int pass = 0; pass < 5; ++pass) {
        if (!check_ctl()) break;
        if (cmd([&](cntlMsgResult& rs, int& e) { return own->stop_trk(o.trk, o.id, rs, e); }) == 1) {
            sleep_ms(1000);
            const int s = rec->status;
            if (s != 2 && s != 3 &&
                cmd([&](cntlMsgResult& rs, int& e) { return own->test_lock_trk(o.trk, o.id, rs, e); }) == 1) {
                break;
            }
        } else {
            sleep_ms(500);
        }
    }
    sleep_ms(500);
    phase = phase_t::cancel;
}

// S6: the cancellation after following; settles a fill that turns out to be waiting for payment.
void exec_run::cancel_after_follow() {
    set_end_time();
    if (rec->status == 10) {
        for (int pass = 0; pass < 10; ++pass) {
            if (!check_ctl()) break;
            if (cmd([&](cntlMsgResult& rs, int& e) { return own->test_lock_trk(o.trk, o.id, rs, e); }) == 1) break;
            sleep_ms(500);
        }
    }
    bool completion = false;
    double fillVol = 0;
    double fillSum = 0;
    const int S = rec->status;
    if (S == 11) {
        // The link may have been idle, or closed by the controller, for the whole fill.
        check_ctl();
        int result = cmd([&](cntlMsgResult& rs, int& e) { return own->test_lock_trk(o.trk, o.id, rs, e); });
        if (c.common.manual_receipts || (drvVer <= 1 && c.old_driver_lock_held)) {
            result = 1;
        } else if (drvVer > 1) {
            if (lock_eligible()) result = lock_for_receipt();
            // The segment shows the lock once the agent has read it from the monitoring stream: a lock the
            // controller has just granted may take a few turns of the agent to show, and reading the record
            // once would turn a delivered fill into a cancellation.
            if (result == 1) result = lock_shown_held(false) ? 1 : -1;
        }
        if (result == 1) {
            set_end_time();
            completion = true;
            trannumText = std::to_string(rec->trannum);
            fillVol = static_cast<double>(rec->volume) / 1000;
            fillSum = fill_amount(fillVol);
            // -1 is the record's "unknown": nothing was sold unless the volume is positive.
            if (rec->volume <= 0) completion = false;
            for (int pass = 0; pass < 10 && !c.common.manual_receipts; ++pass) {
                if (!check_ctl()) break;
                if (cmd([&](cntlMsgResult& rs, int& e) { return own->print_virt(o.trk, o.id, rs, e); }) == 1) break;
                sleep_ms(500);
            }
        }
    } else {
        err = 0;
        for (int pass = 0; pass < 5; ++pass) {
            if (!check_ctl()) break;
            const bool stopped =
                cmd([&](cntlMsgResult& rs, int& e) { return own->stop_trk(o.trk, o.id, rs, e); }) == 1;
            if (stopped == c.stop_until_accepted) break;
            sleep_ms(500);
        }
        cmd([&](cntlMsgResult& rs, int& e) { return own->release_trk(o.trk, o.id, rs, e); });
    }
    clear_tag();
    close_ctl();
    if (!trannumText.empty()) body["trannum"] = trannumText;
    if (completion) {
        ordStatus = ord_state::completed;
        send_completed(fillVol, fillSum);
    } else {
        ordStatus = ord_state::canceled;
        if (c.form.cancel_message) body["message"] = cancelReason;
        send_canceled();
    }
}

// S7: the fill is over and waits for payment.
void exec_run::pay_after_delivery() {
    set_end_time();
    const double fillVol = static_cast<double>(rec->volume) / 1000;
    const double fillSum = fill_amount(fillVol);
    trannumText = std::to_string(rec->trannum);
    err = 0;
    int lockResult = -1;
    if (lock_eligible()) {
        cmdMsgResult_clear(res);
        lockResult = c.common.manual_receipts ? 1 : lock_for_receipt();
    }
    if ((lockResult == 1 || res.TCOD == "UNKNOWN") && !c.common.manual_receipts) {
        for (int pass = 0; pass < 5; ++pass) {
            if (!check_ctl()) break;
            if (cmd([&](cntlMsgResult& rs, int& e) { return own->print_virt(o.trk, o.id, rs, e); }) == 1) break;
            sleep_ms(500);
        }
    }
    clear_tag();
    body["trannum"] = trannumText;
    ordStatus = ord_state::completed;
    close_ctl();
    send_completed(fillVol, fillSum);
}

void exec_run::abandon() {
    if (reportStarted || rec == nullptr) {
        close_ctl();
        return;
    }
    ordStatus = ord_state::canceled;
    errStatus = c.codes.run_failure.error;
    reasonId = c.codes.run_failure.reason;
    cancelReason = exec_text().run_failure;
    try {
        cancel_after_follow();
        return;
    } catch (...) {
        WEB_LOG_ERROR(c.common.module) << "Ошибка отмены заказа после сбоя выполнения" << label_o();
    }
    if (reportStarted) return;
    try {
        clear_tag();
        close_ctl();
        send_canceled();
    } catch (...) {
        WEB_LOG_ERROR(c.common.module) << "Не удалось отправить отмену заказа после сбоя выполнения" << label_o();
    }
}

}  // namespace shell
}  // namespace plug
}  // namespace floxen
