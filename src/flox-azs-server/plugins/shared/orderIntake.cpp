// Order intake. The road: request checks (A), the record and the connection (B), registration and price
// (C), then the post-paid acceptance (D1) or the prepaid reservation (D2), and the answer: one function per
// step, listed by run_order_intake. Every check sets the error and reason codes and throws a refusal that
// run_order_intake answers. An order is answered
// as accepted only once its tag is on the record; when the tag cannot be written the intake hands back what
// it took at the controller (the reservation, the preliminary payment lock) and refuses.
#include "flox-azs-server/plugins/shared/orderIntake.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <sstream>
#include <thread>

#include "common/except/Exception.h"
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

std::string fixed6(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%f", v);
    return buf;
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

// The per-request working set of the intake.
struct intake_run {
    const intake_choices& c;
    floxen::floxen_server& server;
    order_fields o;
    int error = ord_error::internal;
    int reason = ord_reason::internal;
    int state = ord_state::canceled;
    int err = 0;
    nlohmann::json reply = nlohmann::json::object();
    cntlMsgResult res;
    std::string sentCmd;  // name of the command a refusal after a controller exchange reports
    bool withCtl = false;  // the refusal reply carries the held controller reply
    bool logged = false;   // the step that refuses has written its own error line

    intake_run(const intake_choices& ch, floxen::floxen_server& s) : c(ch), server(s) {}

    [[noreturn]] void refuse(const std::string& text, int http, int e, int r) {
        error = e;
        reason = r;
        throw ExceptionHTTP(text, http);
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

    void outcome(const std::string& msg, int http) {
        reply["msg"] = msg;
        reply["err"] = err;
        reply["errStatus"] = c.words.error(error);
        reply["ordStatus"] = c.words.state(state);
        reply["reasonId"] = c.words.reason(reason);
        reply["HTTP"] = http;
    }
};

void send_reply(web::http::context& ctx, const nlohmann::json& reply, int http) {
    ctx.response().status(http);
    ctx.response().out() << web::json_text(reply);
    ctx.response().out().flush();
    ctx.complete_response();
}

int reply_item_int(const cntlMsgResult& res, const char* name, bool& found, int& status) {
    for (const auto& it : res.vlist) {
        if (it.name == name && !it.value.empty()) {
            int v = 0;
            status = common::_str::_stoi(it.value, &v);
            found = true;
            return v;
        }
    }
    found = false;
    return 0;
}

// Phase A: the request; throws refusals.
void check_request(intake_run& r, const nlohmann::json& body, int parseErr, const std::string& queryKey) {
    const intake_choices& c = r.c;
    try {
        check_request_body(body, parseErr, c.rules.parse_text, c.rules.missing_text);
    } catch (const ExceptionHTTP& e) {
        if (e.response_code() == 500) r.refuse(e.what(), 500, ord_error::internal, ord_reason::internal);
        r.refuse(e.what(), e.response_code(), ord_error::requestMalformed, ord_reason::internal);
    }
    log_request_body(c.module, body);
    r.o = c.read(queryKey, body);
    try {
        check_credentials(c.rules, queryKey, body, c.keys);
    } catch (const ExceptionHTTP& e) {
        if (e.response_code() == 400) {
            r.refuse(e.what(), 400, ord_error::requestMalformed, ord_reason::internal);
        }
        if (c.rules.appname_text != nullptr && e.what() == c.rules.appname_text) {
            r.refuse(e.what(), 407, ord_error::notAuthenticated, ord_reason::clientNotAccepted);
        }
        if (e.what() == kKeyMismatchText) {
            r.refuse(e.what(), 407, ord_error::notAuthenticated, ord_reason::clientNotAccepted);
        }
        r.refuse(e.what(), e.response_code(), ord_error::notAuthenticated, ord_reason::internal);
    }
    const order_fields& o = r.o;
    const intake_texts& t = c.texts;
    if (o.orderid.empty()) r.refuse(t.no_order_id, 400, ord_error::requestMalformed, ord_reason::internal);
    if (o.trk < 1 || o.trk > 32) r.refuse(t.bad_trk, 400, ord_error::notFound, ord_reason::internal);
    if (o.prodcod < 1) r.refuse(t.bad_product, 400, ord_error::notFound, ord_reason::stationWrongProduct);
    if (o.paycod < 1) r.refuse(t.bad_payment, 400, ord_error::notFound, ord_reason::stationWrongProduct);
    if (!(o.price > 0)) r.refuse(t.no_price, 400, ord_error::invalidOrderPrice, ord_reason::stationWrongPrice);
    if (!(o.vol > 0)) r.refuse(t.no_volume, 400, ord_error::invalidOrderCost, ord_reason::stationMinOrderCost);
    c.normalise(r.o);
    // A negative amount is refused like a missing one, so it never reaches the controller.
    if (!(r.o.price > 0)) {
        r.refuse(t.amounts_prefix + t.zero_price, 400, ord_error::invalidOrderPrice, ord_reason::stationWrongPrice);
    }
    if (!(r.o.vol > 0)) {
        r.refuse(t.amounts_prefix + t.zero_volume, 400, ord_error::invalidOrderCost, ord_reason::stationMinOrderCost);
    }
    if (!(r.o.sum > 0)) {
        r.refuse(t.amounts_prefix + t.zero_sum, 400, ord_error::invalidOrderCost, ord_reason::stationMinOrderCost);
    }
}

std::string order_label(const order_fields& o) { return "Заказ '" + o.orderid + "' ('" + o.id + "'):"; }

// What the record step hands on to the roads.
struct intake_record {
    trkState_t* rec = nullptr;
    int drvVer = -1;
    int S = -1;  // the dispenser's state the road is chosen on: 11 post-paid, 2 or 3 prepaid
};

// Phase B: the segment, the dispenser's record and the request's controller connection; throws refusals.
intake_record check_record(intake_run& r, zarnik::ctl::zarnikCtl& own) {
    floxen::floxen_server& server = r.server;
    const intake_texts& t = r.c.texts;
    order_fields& o = r.o;
    intake_record d;
    server.ctl.__try_Shm_Available();
    d.rec = server.ctl.getTrkState(o.trk);
    if (d.rec == nullptr) r.refuse(t.shm_record, 500, ord_error::internal, ord_reason::station);
    d.drvVer = server.ctl.getZarDrvVer();
    prepare_request_ctl(own, server);
    trkState_t* rec = d.rec;
    if (rec->trkNum != o.trk) {
        r.refuse(t.trk_mismatch + " [" + std::to_string(rec->trkNum) + "/" + std::to_string(o.trk) + "]", 400,
                 ord_error::requestMalformed, ord_reason::stationWrongProduct);
    }
    int S = rec->status;
    if (S != 11 && S != 2 && S != 3) {
        r.refuse(t.trk_busy_intake, 400, ord_error::requestCanceled, ord_reason::stationColumnBusy);
    }
    if (S == 11) {
        // A finished fill may still be changing state: look again before taking it for post-payment.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        S = rec->status;
    }
    if (S == 11) {
        const std::string ppId = r.c.postpay_id ? r.c.postpay_id(server.get_nodeKey(), *rec) : std::string();
        if (o.postpayId.empty() || o.postpayId != ppId) {
            r.refuse(t.postpay_other, 400, ord_error::requestCanceled, ord_reason::stationColumnBusy);
        }
        o.trannum = std::to_string(rec->trannum);
        if (!r.c.postpay_allow || !server.ctl.all_postpay_allow()) {
            r.reply["postpay"] = true;
            r.refuse(t.postpay_forbidden, 400, ord_error::notImplemented, ord_reason::stationColumnBusy);
        }
    }
    if (S != 11 && S != 2 && S != 3) {
        r.refuse(t.trk_busy_intake, 400, ord_error::requestCanceled, ord_reason::stationColumnBusy);
    }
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
// reply. Throws refusals.
void register_and_price(intake_run& r, zarnik::ctl::zarnikCtl& own, const trkState_t* rec) {
    const intake_texts& t = r.c.texts;
    const order_fields& o = r.o;
    r.withCtl = true;
    if (!own.is_registered()) {
        r.err = 0;
        cmdMsgResult_clear(r.res);
        const int rc = own.register_wrkplace(r.res, r.err);
        if (rc != 1 || !own.is_registered()) {
            r.sentCmd = "REGM";
            r.refuse(t.register_failed, 500, ord_error::internal, ord_reason::station);
        }
    }
    r.err = 0;
    cmdMsgResult_clear(r.res);
    const int prc = own.get_price(r.res, r.err, o.prodcod, o.paycod);
    if (prc != 1) {
        r.sentCmd = "GETPRS";
        if (prc == 18) {
            r.refuse(t.price_bad_data, 402, ord_error::invalidOrderPrice, ord_reason::stationWrongPrice);
        }
        r.refuse(t.price_failed, 402, ord_error::invalidOrderPrice, ord_reason::station);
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
        r.refuse(t.price_mismatch, 402, ord_error::invalidOrderPrice, ord_reason::stationWrongPrice);
    }
    const int S2 = rec->status;
    r.reply["stat"] = S2;
    cmdMsgResult_clear(r.res);
    r.sentCmd.clear();
    if (S2 != 2 && S2 != 3 && S2 != 11) {
        r.refuse(t.trk_busy, 400, ord_error::requestCanceled, ord_reason::stationColumnBusy);
    }
}

// Takes the preliminary payment lock (WPWRK) of a post-paid fill for this order. True when the lock is this
// workplace's; a lock this workplace already holds for the same order counts as taken.
bool take_preliminary_lock(intake_run& r, zarnik::ctl::zarnikCtl& own, trkState_t* rec, int drvVer) {
    const std::string& module = r.c.module;
    const order_fields& o = r.o;
    int lr = own._pmt_lock(rec, o.id, o.orderid, 2, r.res, drvVer);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::string paySys = zarnik::data::field_text(rec->orderTagPaySys);
    const std::string tagId = zarnik::data::field_text(rec->orderTagId);
    WEB_LOG_DEBUG(module) << "[WPWRK] Res = " << lr << " wplace : (" << own.get_wplace() << "=" << rec->workWplace
                          << ")  ['" << paySys << "'] order='" << zarnik::data::field_text(rec->orderTagExtId)
                          << "' ('" << tagId << "')";
    if (lr == 0 && rec->workWplace == own.get_wplace() && rec->workBusy == 2 &&
        (paySys.empty() || paySys == zarnik::data::stored_text(r.c.keys.apiName)) &&
        (tagId.empty() || tagId == zarnik::data::stored_text(o.id))) {
        WEB_LOG_WARNING(module) << "Возможно переопределение блокировки для работы с кассой";
        lr = 1;
    }
    return lr == 1 && rec->workWplace == own.get_wplace();
}

// Phase D1: accepts a post-paid order for the record's finished fill and tags the record (PAYWAITING).
// Throws refusals, after giving back the preliminary lock it took.
void accept_postpaid(intake_run& r, zarnik::ctl::zarnikCtl& own, const intake_record& d) {
    const intake_choices& c = r.c;
    const intake_texts& t = c.texts;
    const order_fields& o = r.o;
    trkState_t* rec = d.rec;
    const std::string& buf = t.postpay_prefix;
    const int now = static_cast<int>(std::time(nullptr));
    bool prelocked = false;
    try {
        if (rec->trannum < 1) {
            r.refuse(buf + t.postpay_unsettled, 400, ord_error::requestCanceled, ord_reason::stationColumnBusy);
        }
        r.reply["postpay"] = true;
        r.reply["trannum"] = o.trannum;
        if (!r.server.ctl.all_postpay_allow() || !c.postpay_allow) {
            r.refuse(t.postpay_forbidden, 400, ord_error::notImplemented, ord_reason::stationNotReady);
        }
        if (std::to_string(rec->trannum) != o.trannum) {
            r.refuse(buf + t.postpay_changed, 400, ord_error::requestCanceled, ord_reason::stationColumnBusy);
        }
        if (rec->prodCode != o.prodcod) {
            r.refuse(buf + t.postpay_product, 400, ord_error::conflict, ord_reason::stationWrongProduct);
        }
        const double litres = static_cast<double>(rec->volume) / 1000;
        if (litres != o.vol) {
            WEB_LOG_DEBUG(c.module) << "Заказ : " << fixed6(o.vol) << " != Текущий : " << fixed6(litres) << " (л.)";
            r.refuse(buf + t.postpay_volume, 400, ord_error::invalidOrderCost, ord_reason::stationMinOrderCost);
        }
        cmdMsgResult_clear(r.res);
        if (d.drvVer > 1) {
            if (!take_preliminary_lock(r, own, rec, d.drvVer)) {
                r.refuse(t.postpay_locked, 400, ord_error::requestCanceled, ord_reason::stationColumnBusy);
            }
            prelocked = true;
        }
        if (!write_order_tag(r.server, rec, o, zarnik::data::PAYWAITING, now, now, now, -1, c.tag_extras)) {
            r.refuse(t.shm_access, 500, ord_error::internal, ord_reason::station);
        }
    } catch (const ExceptionHTTP&) {
        if (prelocked) {
            // The order is not taken, so the preliminary lock must not keep the fill from others.
            cntlMsgResult back;
            own._pmt_lock(rec, o.id, o.orderid, 0, back, d.drvVer);
        }
        throw;
    }
    r.state = ord_state::accepted;
    r.reply["msg"] = buf + t.postpay_accepted;
    r.reply["ordStatus"] = c.words.state(r.state);
    r.reply["postpay"] = true;
    WEB_LOG_INFO(c.module) << order_label(o) << " Принят в режиме постоплаты для ТРК " << o.trk << " объем "
                           << fixed6(o.vol) << " л. сумма " << fixed6(o.sum) << " р. продукт " << o.prodcod
                           << " вид оплаты " << o.paycod << " транзакция " << o.trannum << " id постоплаты "
                           << o.postpayId;
    r.reply["HTTP"] = 200;
}

// Phase D2: reserves the dispenser (PWORK), waits up to 4 s for its state to move, takes the transaction
// number from the reply and tags the record (CREATED). Throws refusals; a reservation it cannot tag is
// released first.
void reserve_prepaid(intake_run& r, zarnik::ctl::zarnikCtl& own, const intake_record& d) {
    const intake_choices& c = r.c;
    const intake_texts& t = c.texts;
    const std::string& module = c.module;
    const order_fields& o = r.o;
    trkState_t* rec = d.rec;
    r.reply["postpay"] = false;
    WEB_LOG_INFO(module) << order_label(o) << " Резервирование ТРК " << o.trk << " продукт " << o.prodcod
                         << " вид оплаты " << o.paycod;
    const int S0 = rec->status;
    r.reply["stat"] = S0;
    cmdMsgResult_clear(r.res);
    r.err = 0;
    const int now = static_cast<int>(std::time(nullptr));
    if (own.reserve_trk(o.trk, r.res, r.err, o.prodcod, o.paycod) != 1) {
        r.sentCmd = "PWORK";
        WEB_LOG_ERROR(module) << "Ошибка резервирования заказа '" << o.orderid << "' ('" << o.id << "') на ТРК "
                              << o.trk;
        r.logged = true;
        r.refuse(t.reserve_failed, 406, ord_error::internal, ord_reason::station);
    }
    const long start = static_cast<long>(std::time(nullptr));
    long tnow = start;
    int Sw = rec->status;
    while (Sw == S0 && tnow - start <= 4) {
        WEB_LOG_DEBUG(module) << " " << order_label(o) << "Ожидание статуса изменения ТРК (текущий статус) : "
                              << rec->status;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        Sw = rec->status;
        tnow = static_cast<long>(std::time(nullptr));
    }
    WEB_LOG_DEBUG(module) << " " << order_label(o) << " Текущий статус ТРК : S" << Sw;

    // A transaction number that is not a number is no transaction number.
    bool haveVal = false;
    int valStatus = -1;
    const int val = reply_item_int(r.res, "VAL", haveVal, valStatus);
    std::string failText;
    int failHttp = 406;
    int failReason = ord_reason::station;
    if (!haveVal || valStatus != 0) {
        failReason = ord_reason::stationNotReady;
        failText = t.not_ready;
    } else if (!write_order_tag(r.server, rec, o, zarnik::data::CREATED, now, now, 0, val, c.tag_extras)) {
        failText = t.shm_access;
        failHttp = 500;
    }
    if (!failText.empty()) {
        // The dispenser must not stay reserved for an order nobody can run.
        cntlMsgResult rel;
        int relErr = 0;
        own.release_trk(o.trk, o.id, rel, relErr);
        WEB_LOG_ERROR(module) << failText << " " << order_label(o) << " ТРК " << o.trk << " (резервирование снято)";
        r.logged = true;
        r.reply["stat"] = S0;
        r.refuse(failText, failHttp, ord_error::internal, failReason);
    }
    r.state = ord_state::accepted;
    WEB_LOG_INFO(module) << " " << order_label(o) << " Зарегистрирован для тразакции " << rec->trannum << " ("
                         << o.appName << ")";
    r.reply["trannum"] = rec->trannum;
    const double ts = common::_str::get_timeset_value();
    r.reply["timeset"] = common::_str::tojson_localtime(ts, common::_str::SECPREC_USEC, false);
    r.reply["timesetUTC"] = fixed6(ts);
    r.reply["stat"] = S0;
    r.reply["ordStatus"] = c.words.state(r.state);
    r.reply["msg"] = t.registered;
    r.reply["HTTP"] = 200;
}

}  // namespace

void run_order_intake(web::application& app, floxen::floxen_server& server, const intake_choices& c) {
    const std::string& module = c.module;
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
            register_and_price(r, *own, d.rec);
            if (d.S == 11) {
                accept_postpaid(r, *own, d);
            } else {
                reserve_prepaid(r, *own, d);
            }
        } catch (const ExceptionHTTP& e) {
            if (!r.logged) WEB_LOG_ERROR(module) << e.what();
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
