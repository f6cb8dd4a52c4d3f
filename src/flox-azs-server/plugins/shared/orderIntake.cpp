// Order intake. The road: request checks (A), the record and the connection (B), registration and price
// (C), then the post-paid acceptance (D1) or the prepaid reservation (D2), and the answer: one function per
// step, listed by run_order_intake. Every check sets the error and reason codes and throws a refusal that
// run_order_intake answers. An order is answered as accepted only once its tag is on the record; when the
// tag cannot be written, or the reservation gives no transaction number to register, the intake hands back
// what it took at the controller (the reservation, the preliminary payment lock); so it does when the
// reservation or the lock got no answer, since the controller may have carried it out all the same.
#include "flox-azs-server/plugins/shared/orderIntake.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <memory>
#include <sstream>
#include <thread>

#include "common/except/Exception.h"
#include "common/json/_utils.h"
#include "common/util/_str.h"
#include "common/web/json.h"
#include "common/web/log.h"
#include "common/zarnik/zarnikCtl.h"
#include "flox-azs-server/floxen_server.h"
#include "flox-azs-server/plugins/shared/bodyReader.h"
#include "flox-azs-server/plugins/shared/requestCtl.h"

namespace floxen {
namespace plug {
namespace shell {

using common::except::ExceptionHTTP;
using zarnik::data::cmdMsgResult_clear;
using zarnik::data::cntlMsgResult;
using zarnik::data::trkState_t;

order_fields read_order_fields(const std::string& query_apikey, const nlohmann::json& body) {
    using namespace common::_js;
    order_fields f;
    credential_set c = split_apikey(query_apikey);
    take_body_credentials(c, body);
    f.appName = c.appName;
    f.apikey = c.apikey;
    f.proxykey = c.proxykey;
    f.nodekey = c.nodekey;
    f.nodeapikey = c.nodeapikey;
    f.token = _json_str_value(body, "token", "");
    f.cbAuthToken = _json_str_value(body, "cbAuthToken", "");
    f.id = _json_str_value(body, "id", "");
    f.orderid = _json_str_value(body, "orderid", "");
    f.trannum = _json_str_value(body, "trannum", "");
    f.postpayId = _json_str_value(body, "postpayId", "");
    f.trk = _json_int_value(body, "trk", -1);
    f.prodcod = _json_int_value(body, "prodcod", -1);
    f.paycod = _json_int_value(body, "paycod", -1);
    f.price = _json_dbl_value(body, "price", 0);
    f.vol = _json_dbl_value(body, "vol", 0);
    f.sum = _json_dbl_value(body, "sum", 0);
    f.postpay = _json_bool_value(body, "postpay", false);
    return f;
}

void round_order_amounts(order_fields& o) {
    o.price = std::round(o.price * 100) / 100;
    o.vol = std::round(o.vol * 1000) / 1000;
    o.sum = std::round(o.sum * 100) / 100;
    if (o.sum == 0) o.sum = std::round(o.price * o.vol * 100) / 100;
}

void round_order_amounts_hundredths(order_fields& o) {
    o.price = std::round(o.price * 100) / 100;
    o.vol = std::round(o.vol * 100) / 100;
    o.sum = std::round(o.sum * 100) / 100;
    if (o.sum == 0) o.sum = std::round(o.price * o.vol * 100) / 100;
}

const intake_common_texts& intake_text() {
    static const intake_common_texts texts;
    return texts;
}

std::string fixed6(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%f", v);
    return buf;
}

std::optional<field_refusal> check_order_fields(order_fields& o, const order_rounding& normalise,
                                                const std::string& amounts_prefix, const order_field_codes& k) {
    static const order_field_texts t;
    if (o.orderid.empty()) return field_refusal{t.no_order_id, k.no_order_id, false};
    if (o.trk < 1 || o.trk > 32) return field_refusal{t.bad_trk, k.bad_trk, false};
    if (o.prodcod < 1) return field_refusal{t.bad_product, k.bad_product, false};
    if (o.paycod < 1) return field_refusal{t.bad_payment, k.bad_payment, false};
    if (!(o.price > 0)) return field_refusal{t.no_price, k.no_price, false};
    if (!(o.vol > 0)) return field_refusal{t.no_volume, k.no_volume, false};
    normalise(o);
    if (!(o.price > 0)) return field_refusal{amounts_prefix + t.zero_price, k.zero_price, true};
    if (!(o.vol > 0)) return field_refusal{amounts_prefix + t.zero_volume, k.zero_amount, true};
    if (!(o.sum > 0)) return field_refusal{amounts_prefix + t.zero_sum, k.zero_amount, true};
    return std::nullopt;
}

bool write_order_tag(floxen::floxen_server& server, trkState_t* rec, const order_fields& o, int state, int t1,
                     int t2, int t3, int trannum,
                     const std::function<void(trkState_t&, const order_fields&)>& extras) {
    if (rec == nullptr || !server.ctl.lockTrkPtr(rec)) {
        return false;
    }
    using zarnik::data::copy_text_field;
    rec->orderTagged = 1;
    if (trannum >= 0) {
        rec->trannum = trannum;
    }
    copy_text_field(rec->orderTagApiKey, o.apikey);
    copy_text_field(rec->orderTagId, o.id);
    copy_text_field(rec->orderTagExtId, o.orderid);
    copy_text_field(rec->orderTagPaySys, o.appName);
    copy_text_field(rec->orderTagToken, o.token);
    rec->orderTagState = state;
    rec->orderTagTime = t1;
    rec->orderTagTime2 = t2;
    rec->orderTagTime3 = t3;
    if (extras) {
        extras(*rec, o);
    }
    server.ctl.unlockTrkPtr(rec);
    return true;
}

namespace {

std::string order_label(const order_fields& o) { return "Заказ '" + o.orderid + "' ('" + o.id + "'):"; }

// One reading of the clock for an order: its tag times (whole seconds) and its reply's stamps.
struct order_time {
    double ts;  // seconds since the epoch with microseconds
    int t0;     // its whole seconds
};

order_time clock_now() {
    const double ts = common::_str::get_timeset_value();
    return {ts, static_cast<int>(ts)};
}

// The per-request working set of the intake.
struct intake_run {
    const intake_choices& c;
    floxen::floxen_server& server;
    order_fields o;
    double requestedVol = 0;  // the order's volume before rounding, for the post-paid comparison
    int error;
    int reason;
    int state = ord_state::canceled;
    int err = 0;
    nlohmann::json reply = nlohmann::json::object();
    cntlMsgResult res;
    std::string sentCmd;  // name of the command a refusal after a controller exchange reports
    bool withCtl = false;  // the refusal reply carries the held controller reply
    bool logged = false;   // the step that refuses has written its own error line
    const trkState_t* rec = nullptr;  // the record, once found

    intake_run(const intake_choices& ch, floxen::floxen_server& s)
        : c(ch), server(s), error(ch.codes.initial.error), reason(ch.codes.initial.reason) {}

    [[noreturn]] void refuse(const std::string& text, const refusal_code& code) {
        error = code.error;
        reason = code.reason;
        throw ExceptionHTTP(text, code.http);
    }

    // Logs the error line `line` of `text` (the text alone when the plugin gives no line) and marks the
    // refusal as logged.
    void log_error(const intake_line& line, const std::string& text) {
        WEB_LOG_ERROR(c.common.module) << (line ? line(text, o) : text);
        logged = true;
    }

    // Refusals of the roads, each in its road's line.
    [[noreturn]] void refuse_postpaid(const std::string& text, const refusal_code& code) {
        log_error(c.postpaid_line, text);
        refuse(text, code);
    }
    [[noreturn]] void refuse_prepaid(const std::string& text, const refusal_code& code) {
        log_error(c.prepaid_line, text);
        refuse(text, code);
    }

    // NozzleId of the reply form: while the record's nozzle is above 0, or always when `always`.
    void add_nozzle(bool always) {
        if (c.form.nozzle && rec != nullptr && (always || rec->nozzle > 0)) reply["NozzleId"] = rec->nozzle;
    }

    void add_ctl_reply() {
        if (!res.empty) reply["res"] = res.RES;
        if (!res.Cmd.empty()) {
            reply["cmd"] = res.Cmd;
        } else if (!sentCmd.empty()) {
            reply["cmd"] = sentCmd;
        }
        if (!res.TCOD.empty()) reply["tcod"] = res.TCOD;
        if (!res.TXT.empty()) reply["txt"] = res.TXT;
    }

    void add_words() {
        if (c.common.words.empty()) return;
        reply["errStatus"] = c.common.words.error(error);
        reply["ordStatus"] = c.common.words.state(state);
        reply["reasonId"] = c.common.words.reason(reason);
    }

    void outcome(const std::string& msg, int http) {
        reply["msg"] = msg;
        reply["HTTP"] = http;
        reply["err"] = err;
        add_words();
    }

    // The accepted state, with its word when the reply form shows it.
    void accept() {
        state = ord_state::accepted;
        if (c.form.accepted_state && !c.common.words.empty()) reply["ordStatus"] = c.common.words.state(state);
    }

    // timeset (the plugin's local time) and timesetUTC ("%f", as std::to_string writes a double) of `t`.
    void stamp(const order_time& t) {
        reply["timeset"] = c.common.local_time(t.ts);
        reply["timesetUTC"] = fixed6(t.ts);
    }
};

void send_reply(web::http::context& ctx, const nlohmann::json& reply, int http) {
    ctx.response().status(http);
    ctx.response().out() << web::json_text(reply);
    ctx.response().out().flush();
    ctx.complete_response();
}

// The first named value `name` of the reply that is not empty: its text in `text`; false when there is none.
bool reply_item(const cntlMsgResult& res, const char* name, std::string& text) {
    for (const auto& it : res.vlist) {
        if (it.name == name && !it.value.empty()) {
            text = it.value;
            return true;
        }
    }
    return false;
}

// Phase A: the request; throws refusals.
void check_request(intake_run& r, const nlohmann::json& body, int parseErr, const std::string& queryKey) {
    const intake_choices& c = r.c;
    const intake_codes& k = c.codes;
    try {
        check_request_body(body, parseErr, c.common.rules.parse_text, c.common.rules.missing_text);
    } catch (const ExceptionHTTP& e) {
        r.refuse(e.what(), e.response_code() == 500 ? k.body_unreadable : k.body_missing);
    }
    log_request_body(c.common.module, body, c.body_log);
    r.o = c.common.read(queryKey, body);
    if (!c.texts.checking_line.empty()) {
        WEB_LOG_INFO(c.common.module) << c.texts.checking_line << order_label(r.o);
    }
    try {
        check_credentials(c.common.rules, queryKey, body, c.common.keys);
    } catch (const ExceptionHTTP& e) {
        if (e.response_code() == 400) r.refuse(e.what(), k.auth_id);
        if (c.common.rules.appname_text != nullptr && e.what() == c.common.rules.appname_text) r.refuse(e.what(), k.auth_appname);
        if (e.what() == kKeyMismatchText) r.refuse(e.what(), k.auth_keys);
        r.refuse(e.what(), k.auth_other);
    }
    r.requestedVol = r.o.vol;
    const auto refusal = check_order_fields(r.o, c.common.normalise, c.texts.amounts_prefix, k.fields);
    if (refusal) r.refuse(refusal->text, refusal->code);
}

bool takes_orders(int S) { return S == 11 || S == 2 || S == 3; }

// The record checks of the plugin's choice: the application-payment ban and the lock service's block.
void check_bans(intake_run& r, const trkState_t& rec) {
    if (r.c.autocafe_refused && rec.autocafeFlag == 1 && rec.e2Flag != 1) {
        r.refuse(intake_text().autocafe_forbidden, r.c.codes.autocafe);
    }
    if (r.c.refuse_order_block && rec.orderBlock == 1) r.refuse(intake_text().order_block, r.c.codes.order_block);
}

// What the record step hands on to the roads.
struct intake_record {
    trkState_t* rec = nullptr;
    int drvVer = -1;
    int S = -1;  // the dispenser's state the record checks ended with: 11, 2 or 3
};

// Phase B: the segment, the dispenser's record and the request's controller connection; throws refusals.
intake_record check_record(intake_run& r, zarnik::ctl::zarnikCtl& own) {
    floxen::floxen_server& server = r.server;
    const intake_common_texts& t = intake_text();
    const intake_codes& k = r.c.codes;
    order_fields& o = r.o;
    intake_record d;
    server.ctl.__try_Shm_Available();
    d.rec = server.ctl.getTrkState(o.trk);
    if (d.rec == nullptr) r.refuse(t.shm_record, k.shm_record);
    r.rec = d.rec;
    d.drvVer = server.ctl.getZarDrvVer();
    prepare_request_ctl(own, server);
    trkState_t* rec = d.rec;
    if (rec->trkNum != o.trk) {
        r.refuse(t.trk_mismatch + r.c.texts.trk_mismatch_open + std::to_string(rec->trkNum) + r.c.texts.trk_mismatch_sep +
                     std::to_string(o.trk) + r.c.texts.trk_mismatch_close,
                 k.trk_mismatch);
    }
    if (r.c.bans_before_state) check_bans(r, *rec);
    int S = rec->status;
    if (!takes_orders(S)) r.refuse(t.trk_busy_intake, k.trk_busy_intake);
    if (S == 11) {
        // A finished fill may still be changing state: look again before taking it for post-payment.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        S = rec->status;
    }
    if (S == 11) {
        const std::string ppId = r.c.postpay_id ? r.c.postpay_id(server.get_nodeKey(), *rec) : std::string();
        if (o.postpayId.empty() || o.postpayId != ppId) {
            r.refuse(t.postpay_other, k.postpay_other);
        }
        o.trannum = std::to_string(rec->trannum);
        if (!r.c.postpay_allow || !server.ctl.all_postpay_allow()) {
            r.reply["postpay"] = true;
            r.refuse(t.postpay_forbidden, k.postpay_forbidden);
        }
    }
    if (r.c.fresh_state_checks) S = rec->status;
    if (!takes_orders(S)) r.refuse(t.trk_busy_intake, k.trk_busy_intake);
    if (!r.c.bans_before_state) check_bans(r, *rec);
    d.S = S;
    return d;
}

// The station's price of the order's product and payment type from the GETPRS reply: PRS in kopecks
// (and as roubles in `roubles`), PRD; r.err < 0 when a value is no number.
void read_station_price(intake_run& r, double& roubles, int& prs, int& prd) {
    bool seenPrs = false;
    bool seenPrd = false;
    for (const auto& it : r.res.vlist) {
        if ((it.name != "PRS" && it.name != "PRD") || it.value.empty()) continue;
        int v = 0;
        r.err = common::_str::_stoi(it.value, &v);
        if (r.err < 0) break;
        if (it.name == "PRS") {
            roubles = static_cast<double>(v) / 100;
            prs = v;
            seenPrs = true;
        } else {
            prd = v;
            seenPrd = true;
        }
        if (seenPrs && seenPrd) break;
    }
}

// Phase C: registration of the workplace and the price check; from here a refusal carries the controller's
// reply. Returns the dispenser's state read after the price check (11, 2 or 3). Throws refusals.
int register_and_price(intake_run& r, zarnik::ctl::zarnikCtl& own, const trkState_t* rec) {
    const intake_common_texts& t = intake_text();
    const intake_codes& k = r.c.codes;
    const order_fields& o = r.o;
    r.withCtl = true;
    if (r.c.fresh_state_checks && !takes_orders(rec->status)) r.refuse(t.trk_busy_intake, k.trk_busy_intake);
    if (!own.is_registered()) {
        r.err = 0;
        cmdMsgResult_clear(r.res);
        const int rc = own.register_wrkplace(r.res, r.err);
        if (rc != 1 || !own.is_registered()) {
            r.sentCmd = "REGM";
            r.refuse(t.register_failed, k.register_failed);
        }
    }
    r.err = 0;
    cmdMsgResult_clear(r.res);
    const int prc = own.get_price(r.res, r.err, o.prodcod, o.paycod);
    if (prc != 1) {
        r.sentCmd = "GETPRS";
        r.refuse(prc == 18 ? t.price_bad_data : t.price_failed, prc == 18 ? k.price_bad_data : k.price_failed);
    }
    double stationPrice = 0.0;
    int prs = 0;
    int prd = 0;
    read_station_price(r, stationPrice, prs, prd);
    if (o.price != stationPrice || r.err != 0) {
        // The reply tells the provider the price to push (action CHPRS).
        r.sentCmd = "GETPRS";
        r.reply["nodeid"] = o.nodekey;
        r.reply["action"] = "CHPRS";
        r.reply["prd"] = prd;
        r.reply["prs"] = prs;
        r.refuse(t.price_mismatch, k.price_mismatch);
    }
    const int S2 = rec->status;
    r.reply["stat"] = S2;
    cmdMsgResult_clear(r.res);
    r.sentCmd.clear();
    if (!takes_orders(S2)) r.refuse(t.trk_busy, k.trk_busy);
    return S2;
}

// The dispenser's state that chooses the road, by the plugin's choice of reading.
int road_state(const intake_run& r, const intake_record& d, int afterPrice) {
    switch (r.c.road_on) {
        case road_reading::record_checks: return d.S;
        case road_reading::price_check: return afterPrice;
        case road_reading::fresh: break;
    }
    return d.rec->status;
}

// Takes the preliminary payment lock (WPWRK) of a post-paid fill for this order. Returns the lock's result:
// 1 taken (a lock this workplace already holds for the same order counts as taken), below 0 the controller
// failed, else refused. `granted`: the controller answered that it set the lock, whatever the record shows.
int take_preliminary_lock(intake_run& r, zarnik::ctl::zarnikCtl& own, trkState_t* rec, int drvVer, bool& granted) {
    const std::string& module = r.c.common.module;
    const order_fields& o = r.o;
    int lr = own._pmt_lock(rec, o.id, o.orderid, 2, r.res, drvVer);
    granted = lr == 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::string paySys = zarnik::data::field_text(rec->orderTagPaySys);
    const std::string tagId = zarnik::data::field_text(rec->orderTagId);
    WEB_LOG_DEBUG(module) << "[WPWRK] Res = " << lr << " wplace : (" << own.get_wplace() << "=" << rec->workWplace
                          << ")  ['" << paySys << "'] order='" << zarnik::data::field_text(rec->orderTagExtId)
                          << "' ('" << tagId << "')";
    if (lr < 0) return lr;
    const bool busy = r.c.relock_any_busy ? rec->workBusy != 0 : rec->workBusy == 2;
    if (lr == 0 && rec->workWplace == own.get_wplace() && busy &&
        (paySys.empty() || paySys == zarnik::data::stored_text(r.c.common.keys.apiName)) &&
        (tagId.empty() || tagId == zarnik::data::stored_text(o.id))) {
        WEB_LOG_WARNING(module) << "Возможно переопределение блокировки для работы с кассой";
        lr = 1;
    }
    return lr == 1 && rec->workWplace == own.get_wplace() ? 1 : 0;
}

// Phase D1: accepts a post-paid order for the record's finished fill and tags the record (PAYWAITING).
// Returns the answer's HTTP status. Throws refusals, after giving back the preliminary lock it took.
int accept_postpaid(intake_run& r, zarnik::ctl::zarnikCtl& own, const intake_record& d) {
    const intake_choices& c = r.c;
    const intake_common_texts& t = intake_text();
    const intake_codes& k = c.codes;
    const order_fields& o = r.o;
    trkState_t* rec = d.rec;
    const std::string& buf = t.postpay_prefix;
    order_time now{};
    bool prelocked = false;
    bool prelockGranted = false;  // the controller set the preliminary lock, though the record may not show it
    bool prelockLost = false;     // the preliminary lock got no answer: it may be held all the same
    try {
        if (o.trannum.empty() || rec->trannum < 1) r.refuse_postpaid(buf + t.postpay_unsettled, k.postpay_unsettled);
        r.reply["postpay"] = true;
        if (c.form.postpay_trannum) r.reply["trannum"] = o.trannum;
        if (!r.server.ctl.all_postpay_allow() || !c.postpay_allow) {
            r.refuse_postpaid(t.postpay_forbidden, k.postpay_road_forbidden);
        }
        if (std::to_string(rec->trannum) != o.trannum) r.refuse_postpaid(buf + t.postpay_changed, k.postpay_changed);
        if (rec->prodCode != o.prodcod) r.refuse_postpaid(buf + t.postpay_product, k.postpay_product);
        // To the millilitre of the order as sent, whatever the rounding of its volume.
        if (std::round(r.requestedVol * 1000) != static_cast<double>(rec->volume)) {
            WEB_LOG_DEBUG(c.common.module) << c.texts.volume_mismatch << fixed6(o.vol) << " != Текущий : "
                                           << fixed6(static_cast<double>(rec->volume) / 1000) << " (л.)";
            r.refuse_postpaid(buf + t.postpay_volume, k.postpay_volume);
        }
        cmdMsgResult_clear(r.res);
        if (d.drvVer > 1) {
            const int lock = take_preliminary_lock(r, own, rec, d.drvVer, prelockGranted);
            prelockLost = lock < 0;
            if (lock < 0 && c.prelock_lost_refused) r.refuse_postpaid(t.prelock_lost, k.prelock_lost);
            if (lock != 1) r.refuse_postpaid(t.postpay_locked, k.postpay_locked);
            prelocked = true;
        }
        now = clock_now();
        if (!write_order_tag(r.server, rec, o, zarnik::data::PAYWAITING, now.t0, now.t0, now.t0, -1, c.tag_extras)) {
            r.refuse_postpaid(t.shm_access, k.tag_not_written);
        }
    } catch (const ExceptionHTTP&) {
        // The order is not taken, so the preliminary lock must not keep the fill from others. A lock granted
        // while the record shows another workplace stays: the fill is being settled there, and a reset from
        // here would touch that workplace's lock; a record that shows none has not caught up with ours yet.
        const int wplace = own.get_wplace();
        const bool grantedHere = prelockGranted && (rec->workWplace == 0 || rec->workWplace == wplace);
        if (prelocked || grantedHere ||
            (prelockLost && !locked_elsewhere(*rec, wplace) && check_request_ctl(own, c.common.module))) {
            cntlMsgResult back;
            own._pmt_lock(rec, o.id, o.orderid, 0, back, d.drvVer);
        }
        throw;
    }
    r.accept();
    if (c.form.outcome_stamps) r.stamp(now);
    r.reply["msg"] = r.c.texts.postpay_accepted;
    if (!o.cbAuthToken.empty()) r.reply["cbAuthToken"] = o.cbAuthToken;
    r.reply["postpay"] = true;
    WEB_LOG_INFO(c.common.module) << order_label(o) << " Принят в режиме постоплаты для ТРК " << o.trk << " объем "
                           << fixed6(o.vol) << " л. сумма " << fixed6(o.sum) << " р. продукт " << o.prodcod
                           << " вид оплаты " << o.paycod << " транзакция " << o.trannum
                           << (c.form.log_postpay_id ? " id постоплаты " + o.postpayId : std::string());
    r.reply["HTTP"] = 200;
    return 200;
}

// The dispenser must not stay reserved for an order nobody can run: releases it and logs why, and whether
// the controller took the release.
void release_reservation(intake_run& r, zarnik::ctl::zarnikCtl& own, const std::string& why) {
    const order_fields& o = r.o;
    cntlMsgResult rel;
    int relErr = 0;
    const int rc = own.release_trk(o.trk, o.id, rel, relErr);
    const std::string outcome = rc == 1 ? " (резервирование снято)"
                                        : " (резервирование не снято [res=" + std::to_string(rc) +
                                              " err=" + std::to_string(relErr) + " tcod=" + rel.TCOD +
                                              " descr=" + rel.TXT + "])";
    if (r.c.reservation_lines_named) {
        r.log_error(r.c.common.refusal_line, why + " " + order_label(o) + " ТРК " + std::to_string(o.trk) + outcome);
    } else {
        WEB_LOG_ERROR(r.c.common.module) << (r.c.prepaid_line ? r.c.prepaid_line(why, o) : why) << outcome;
        r.logged = true;
    }
}

// The reservation not carried out: its line, and the refusal with the reservation's reply. One that got no
// answer (`lost`) may have been carried out all the same, so it is given back first.
[[noreturn]] void refuse_reservation(intake_run& r, zarnik::ctl::zarnikCtl& own, bool lost) {
    const order_fields& o = r.o;
    r.sentCmd = "PWORK";
    if (r.c.reservation_lines_named) {
        r.log_error(r.c.common.refusal_line, "Ошибка резервирования заказа '" + o.orderid + "' ('" + o.id +
                                                 "') на ТРК " + std::to_string(o.trk));
    } else {
        r.log_error(r.c.prepaid_line, r.c.texts.reserve_failed);
    }
    if (lost && r.rec != nullptr && !reserved_elsewhere(*r.rec, own.get_wplace()) &&
        check_request_ctl(own, r.c.common.module)) {
        release_reservation(r, own, r.c.texts.reserve_failed);
    }
    r.add_nozzle(true);
    r.refuse(r.c.texts.reserve_failed, r.c.codes.reserve_failed);
}

// Waits up to 4 s (polls every 50 ms) for the reserved dispenser to leave state S0; logs the wait.
void wait_for_reservation(const intake_run& r, const trkState_t* rec, int S0) {
    const std::string& module = r.c.common.module;
    const long start = static_cast<long>(std::time(nullptr));
    long tnow = start;
    int Sw = rec->status;
    bool first = true;
    while (Sw == S0 && tnow - start <= 4) {
        if (first || !r.c.status_wait_logged_once) {
            WEB_LOG_DEBUG(module) << " " << order_label(r.o) << r.c.texts.status_wait << rec->status;
        }
        first = false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        Sw = rec->status;
        tnow = static_cast<long>(std::time(nullptr));
    }
    WEB_LOG_DEBUG(module) << " " << order_label(r.o) << " Текущий статус ТРК : S" << Sw;
}

// The answer to a reservation that gave no usable transaction number: no refusal of the order (no err, no
// controller reply), the reservation released. Returns its HTTP status.
int answer_not_ready(intake_run& r, zarnik::ctl::zarnikCtl& own, int S0, const order_time& t) {
    const intake_common_texts& tx = intake_text();
    const refusal_code& code = r.c.codes.not_ready;
    release_reservation(r, own, tx.not_ready);
    r.error = code.error;
    r.reason = code.reason;
    r.reply["stat"] = S0;
    r.reply["msg"] = tx.not_ready;
    r.reply["HTTP"] = code.http;
    if (r.c.form.not_ready_words) r.add_words();
    if (r.c.form.outcome_stamps) r.stamp(t);
    return code.http;
}

// Phase D2: reserves the dispenser (PWORK), waits up to 4 s for its state to move, takes the transaction
// number from the reply and tags the record (CREATED). Returns the answer's HTTP status; throws refusals.
// A reservation it cannot register is released first.
int reserve_prepaid(intake_run& r, zarnik::ctl::zarnikCtl& own, const intake_record& d) {
    const intake_choices& c = r.c;
    const intake_common_texts& t = intake_text();
    const intake_codes& k = c.codes;
    const order_fields& o = r.o;
    trkState_t* rec = d.rec;
    r.reply["postpay"] = false;
    WEB_LOG_INFO(c.common.module) << order_label(o) << " Резервирование ТРК " << o.trk << " продукт " << o.prodcod
                                  << " вид оплаты " << o.paycod;
    const int S0 = rec->status;
    r.reply["stat"] = S0;
    cmdMsgResult_clear(r.res);
    if (c.recheck_before_reserve && S0 != 2 && S0 != 3) r.refuse_prepaid(t.reserve_not_ready, k.reserve_not_ready);
    r.err = 0;
    const int reserved = own.reserve_trk(o.trk, r.res, r.err, o.prodcod, o.paycod);
    if (reserved != 1) refuse_reservation(r, own, reserved == -1);
    order_time now = clock_now();
    wait_for_reservation(r, rec, S0);
    if (!c.prepaid_time_at_wait_start) now = clock_now();

    std::string val;
    int trannum = 0;
    const bool numeric = reply_item(r.res, "VAL", val) && common::_str::_stoi(val, &trannum) == 0;
    if (val.empty() || (c.reserved_val_numeric && !numeric)) return answer_not_ready(r, own, S0, now);
    if (!write_order_tag(r.server, rec, o, zarnik::data::CREATED, now.t0, now.t0, 0,
                         c.store_reserved_trannum && numeric ? trannum : -1, c.tag_extras)) {
        release_reservation(r, own, t.shm_access);
        r.refuse(t.shm_access, k.tag_not_written);
    }
    WEB_LOG_INFO(c.common.module) << " " << order_label(o) << " Зарегистрирован для тразакции " << rec->trannum
                                  << " (" << o.appName << ")";
    r.reply["trannum"] = rec->trannum;
    r.stamp(now);
    r.reply["stat"] = S0;
    r.accept();
    r.reply["msg"] = t.registered;
    r.reply["HTTP"] = 200;
    return 200;
}

}  // namespace

void run_order_intake(web::application& app, floxen::floxen_server& server, const intake_choices& c) {
    const std::string& module = c.common.module;
    WEB_LOG_INFO(module) << "Принят запрос на новый заказ";
    const std::string queryKey = app.request().get("apikey");
    int parseErr = 0;
    nlohmann::json body = read_post_body(app.request(), parseErr);
    std::shared_ptr<web::http::context> ctx = app.release_context();
    ctx->response().set_header("Content-Language", "ru");
    ctx->response().content_type("application/json");

    intake_run r(c, server);
    std::unique_ptr<zarnik::ctl::zarnikCtl> own;
    // Everything below answers the request itself; nothing may escape past the detached context.
    try {
        int http = 200;
        try {
            check_request(r, body, parseErr, queryKey);
            own = make_request_ctl(server);
            const intake_record d = check_record(r, *own);
            const int afterPrice = register_and_price(r, *own, d.rec);
            if (road_state(r, d, afterPrice) == 11) {
                http = accept_postpaid(r, *own, d);
            } else {
                http = reserve_prepaid(r, *own, d);
            }
            r.add_nozzle(false);
        } catch (const ExceptionHTTP& e) {
            if (!r.logged) r.log_error(c.common.refusal_line, e.what());
            if (r.withCtl) r.add_ctl_reply();
            r.outcome(e.what(), e.response_code());
            http = e.response_code();
        }
        send_reply(*ctx, r.reply, http);
        if (own) own->close();
    } catch (...) {
        // Out of memory or a library failure: the provider still gets an answer and the connection goes.
        WEB_LOG_ERROR(module) << "Внутренняя ошибка обработки заказа";
        try {
            if (own) own->close();
            if (!ctx->completed()) {
                r.outcome("Внутренняя ошибка обработки заказа", 500);
                send_reply(*ctx, r.reply, 500);
            }
        } catch (...) {
        }
    }
}

}  // namespace shell
}  // namespace plug
}  // namespace floxen
