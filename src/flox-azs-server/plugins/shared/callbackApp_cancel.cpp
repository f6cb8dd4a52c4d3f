// "/callback/canceled": the provider cancels an order on a dispenser. A request that needs no cancellation
// (dispenser at rest, another transaction or order, an order already ending) is answered 200 with the reason
// and nothing else happens. Otherwise the request is answered at once and the thread goes on: the tag is
// marked STOPTRK (so a second cancellation is refused meanwhile), the dispenser is brought to rest through
// the request's own controller connection in a bounded number of cycles (stop, reset of the busy state,
// release, payment lock, settlement), the tag is removed and the outcome is reported to the provider.
// Nothing coordinates this with an order execution that follows the same dispenser: both may command it and
// both report.
#include <cstdio>
#include <memory>

#include "common/except/Exception.h"
#include "common/json/_utils.h"
#include "common/util/_str.h"
#include "common/web/log.h"
#include "common/zarnik/zarnikCtl.h"
#include "flox-azs-server/floxen_server.h"
#include "flox-azs-server/plugins/shared/bodyReader.h"
#include "flox-azs-server/plugins/shared/callbackApp.h"
#include "flox-azs-server/plugins/shared/requestCtl.h"

namespace floxen {
namespace plug {
namespace shell {

using common::except::ExceptionHTTP;

namespace {

bool tag_is_ending(int state) {
    return state == zarnik::data::COMPLETED || state == zarnik::data::STOPTRK || state == zarnik::data::CANCELED ||
           state == zarnik::data::STATIONCANCELED || state == zarnik::data::USERCANCELED;
}

std::string fixed6(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%f", v);
    return buf;
}

}  // namespace

// What "/canceled" takes from a request that passed its checks.
struct callbackApp::cancel_order {
    credential_set keys;
    std::string id;
    std::string orderid;
    std::string trannum;
    std::string reason;  // the provider's, may be empty
    int trk = 0;
};

// The dispenser being brought to rest and what the cycles found so far.
struct callbackApp::cancel_work {
    zarnik::data::trkState_t* rec = nullptr;
    int drvVer = 0;
    double volume = 0;            // litres, read at a fill awaiting settlement
    bool paymentAllowed = false;  // once allowed, stays allowed for later cycles
    bool lockUnanswered = false;  // a payment lock was sent and got no answer: it may be held all the same
    bool receiptUnanswered = false;  // the last receipt went out and got no answer: it may have settled the fill
    bool completed = false;       // the fill was settled: a completed report instead of a cancelled one
    std::string reason;           // the work's reason, empty when no cycle set one
};

void callbackApp::get_cancel() {
    const std::string module = plugin.getLogId("/callback/cancel");
    const std::string queryKey = request().get("apikey");
    WEB_LOG_INFO(module) << "Принят запрос на ОТМЕНУ ЗАКАЗА на АЗС";
    int err = 0;
    const nlohmann::json body = read_post_body(request(), err);
    std::shared_ptr<web::http::context> ctx = release_context();
    ctx->response().content_type("application/json");
    const std::string nodeKey = plugin.server.get_nodeKey();

    cancel_order order;
    try {
        order = check_cancel_request(body, err, module, queryKey, nodeKey);
    } catch (const ExceptionHTTP& e) {
        refuse(*ctx, module, e);
        return;
    }
    std::unique_ptr<zarnik::ctl::zarnikCtl> own = make_request_ctl(plugin.server);
    cancel_work work;
    try {
        work.drvVer = prepare_cancel(*own);
        work.rec = cancel_record(order);
    } catch (const ExceptionHTTP& e) {
        refuse(*ctx, module, e);
        own->close();
        return;
    }
    WEB_LOG_INFO(module) << "Запрос на ОТМЕНУ ЗАКАЗА Принят на АЗС";
    answer_json(*ctx, 200,
                nlohmann::json{{"id", order.id}, {"msg", "Принят запрос на ОТМЕНУ ЗАКАЗА"}, {"orderId", order.orderid}});

    // After the answer has gone out: what happens shows in the log and in the report.
    mark_stopping(work.rec);
    const double T = common::_str::get_timeset_value();
    bring_to_rest(module, *own, order, work);
    plugin.segment().clr_tagTrkPtr(work.rec, order.id);
    own->close();
    report_cancel(module, order, work, T);
}

callbackApp::cancel_order callbackApp::check_cancel_request(const nlohmann::json& body, int err,
                                                            const std::string& module, const std::string& queryKey,
                                                            const std::string& nodeKey) {
    using common::_js::_json_str_value;

    const credential_rules& rules = *choices.auth_rules;
    check_request_body(body, err, rules.parse_text, rules.missing_text);
    log_request_body(module, body);
    cancel_order order;
    order.keys = split_apikey(queryKey);
    take_body_credentials(order.keys, body);
    order.id = _json_str_value(body, "id", "");
    order.orderid = _json_str_value(body, "orderid", "");
    const std::string trkText = _json_str_value(body, "trk", "");
    order.trannum = _json_str_value(body, "trannum", "");
    order.reason = _json_str_value(body, "reason", _json_str_value(body, "Reason", ""));
    const credential_set& keys = order.keys;
    if (keys.apikey.empty() || !key_matches(keys.nodeapikey, plugin.key) || !key_matches(keys.nodekey, nodeKey) ||
        !key_matches(keys.proxykey, plugin.proxykey)) {
        throw ExceptionHTTP(rules.apikey_empty_text, 407);
    }
    if (keys.appName.empty() || keys.appName != plugin.apiName()) {
        throw ExceptionHTTP(rules.appname_text, 407);
    }
    if (order.id.empty()) {
        throw ExceptionHTTP("Номер заказа не указан", 400);
    }
    if (order.orderid.empty()) {
        throw ExceptionHTTP("Номер заказа платежной системы не указан", 400);
    }
    if (trkText.empty()) {
        throw ExceptionHTTP("Не указан номер ТРК для заказа", 400);
    }
    if (common::_str::_stoi(trkText, &order.trk, nullptr, 10) < 0) {
        throw ExceptionHTTP("Номер ТРК указан не верно", 400);
    }
    return order;
}

int callbackApp::prepare_cancel(zarnik::ctl::zarnikCtl& own) {
    zarnik::ctl::zarnikCtl& seg = plugin.segment();
    seg.__try_Shm_Available();
    const int drvVer = seg.getZarDrvVer();
    prepare_request_ctl(own, plugin.server);
    return drvVer;
}

zarnik::data::trkState_t* callbackApp::cancel_record(const cancel_order& order) {
    zarnik::data::trkState_t* rec = plugin.segment().getTrkState(order.trk);
    if (rec == nullptr) {
        throw ExceptionHTTP("Ошибка получения данных из SharedMem", 500);
    }
    if (rec->trkNum != order.trk) {
        throw ExceptionHTTP("Номер ТРК не соответствует заданному [" + std::to_string(rec->trkNum) + "/" +
                                std::to_string(order.trk) + "]",
                            400);
    }
    if (rec->status == 2 || rec->status == 3) {
        throw ExceptionHTTP("ТРК уже остановлена. Отмена не требуется", 200);
    }
    if (order.trannum.empty() || order.trannum != std::to_string(rec->trannum)) {
        throw ExceptionHTTP("На ТРК Номер транзакции не совпадает. Отмена не требуется", 200);
    }
    if (zarnik::data::stored_text(order.id) != zarnik::data::field_text(rec->orderTagId)) {
        throw ExceptionHTTP("На ТРК отсутствует указанный заказ. Отмена не требуется", 200);
    }
    if (tag_is_ending(rec->orderTagState)) {
        throw ExceptionHTTP("ТРК уже в процессе остановки. Отмена не требуется", 200);
    }
    return rec;
}

void callbackApp::mark_stopping(zarnik::data::trkState_t* rec) {
    zarnik::ctl::zarnikCtl& seg = plugin.segment();
    if (seg.lockTrkPtr(rec)) {
        rec->orderTagState = zarnik::data::STOPTRK;
        seg.unlockTrkPtr(rec);
    }
}

void callbackApp::bring_to_rest(const std::string& module, zarnik::ctl::zarnikCtl& own, const cancel_order& order,
                                cancel_work& work) {
    for (int cycle = 0; cycle < waits.cycles; ++cycle) {
        if (!check_request_ctl(own, module)) return;
        if (cancel_cycle(own, order, work)) {
            return;
        }
    }
}

bool callbackApp::cancel_cycle(zarnik::ctl::zarnikCtl& own, const cancel_order& order, cancel_work& work) {
    using zarnik::data::cmdMsgResult_clear;

    zarnik::data::cntlMsgResult res;
    int cerr = 0;
    cmdMsgResult_clear(res);
    own.stop_trk(order.trk, order.id, res, cerr);
    if (res.RES != 1) {
        pause_ms(waits.command_wait);
        return false;
    }
    // TSTBD resets a busy state of the dispenser.
    cmdMsgResult_clear(res);
    own.test_lock_trk(order.trk, order.id, res, cerr);
    if (res.RES != 1) {
        pause_ms(waits.command_wait);
        return false;
    }
    pause_ms(waits.command_wait);
    const int status = work.rec->status;
    if (status == 2 || status == 3) {
        cmdMsgResult_clear(res);
        own.release_trk(order.trk, order.id, res, cerr);
        // A receipt whose answer was lost settled the fill when the dispenser is at rest on the same
        // transaction: the provider is told it was completed, not that it was cancelled.
        if (work.receiptUnanswered && work.volume > 0 && std::to_string(work.rec->trannum) == order.trannum) {
            WEB_LOG_WARNING(plugin.getLogId("/callback/cancel"))
                << "Ответ на расчет не получен, ТРК " << order.trk << " в исходном состоянии по транзакции "
                << order.trannum << ": отпуск считается оплаченным";
            work.completed = true;
        }
        return true;
    }
    if (status == 10) {
        cmdMsgResult_clear(res);
        own.release_trk(order.trk, order.id, res, cerr);
        return res.RES == 1;
    }
    if (status != 11) {
        pause_ms(waits.settle_wait);
        return false;
    }
    work.volume = static_cast<double>(work.rec->volume) / 1000.0;
    return work.volume > 0 ? settle_fill(own, order, work, res) : settle_empty(own, order, work);
}

bool callbackApp::settle_fill(zarnik::ctl::zarnikCtl& own, const cancel_order& order, cancel_work& work,
                              zarnik::data::cntlMsgResult& res) {
    const zarnik::data::trkState_t* rec = work.rec;
    if (work.drvVer <= 1) {
        work.paymentAllowed = true;
    } else if (rec->workBusy != 1 && (rec->stateFlags & 1) != 0) {
        const int lock = own._pmt_lock(rec, order.id, order.orderid, 1, res, work.drvVer);
        work.lockUnanswered = work.lockUnanswered || lock == -1;
        if (lock == 1 || own.get_wplace() == rec->workWplace) {
            work.paymentAllowed = true;
        }
    } else if (work.lockUnanswered && rec->workBusy == 1 && rec->workWplace == own.get_wplace()) {
        // The lock this cancellation sent without an answer was set: the segment shows it now that the agent
        // has read it, so the fill is this workplace's to settle rather than to leave locked, and the refusal
        // an earlier cycle read into the lost answer no longer stands.
        work.paymentAllowed = true;
        work.reason.clear();
    }
    if (!work.paymentAllowed) {
        // res holds the payment lock's answer, or TSTBD's when no lock was asked for.
        work.reason = "Отмена оплаты заказа (" + res.TXT + ")";
        return false;
    }
    int cerr = 0;
    zarnik::data::cmdMsgResult_clear(res);
    // Only a receipt that went out may have settled the fill without an answer. One that never reached the
    // controller settled nothing: a fill found paid afterwards was paid elsewhere (the cash desk), and a
    // completion would have the provider charge the driver a second time.
    const int receipt = own.print_virt(order.trk, order.id, res, cerr);
    work.receiptUnanswered = receipt == -1 && own.line_sent();
    if (res.RES == 1) {
        work.completed = true;
        return true;
    }
    return false;
}

bool callbackApp::settle_empty(zarnik::ctl::zarnikCtl& own, const cancel_order& order, cancel_work& work) {
    zarnik::data::cntlMsgResult res;
    int cerr = 0;
    zarnik::data::cmdMsgResult_clear(res);
    own.print_virt(order.trk, order.id, res, cerr);
    if (res.RES != 1) {
        pause_ms(waits.settle_wait);
        return false;
    }
    zarnik::data::cmdMsgResult_clear(res);
    own.release_trk(order.trk, order.id, res, cerr);
    if (res.RES == 1) {
        work.reason = "Нулевой объем отпуска (отмена заказа)";
        return true;
    }
    return false;
}

void callbackApp::report_cancel(const std::string& module, const cancel_order& order, const cancel_work& work,
                                double T) {
    WEB_LOG_DEBUG(module) << "отправка статуса завершения";
    // The provider's reason and the work's, joined by a colon even when the work's is empty.
    const std::string reportReason = order.reason.empty() ? work.reason : order.reason + ":" + work.reason;
    const credential_set& keys = order.keys;
    nlohmann::json report = {{"id", order.id},
                             {"orderId", order.orderid},
                             {"appName", keys.appName},
                             {"apikey", keys.apikey},
                             {"proxykey", keys.proxykey},
                             {"nodekey", keys.nodekey},
                             {"nodeapikey", keys.nodeapikey},
                             {"StationDateEnd", common::_str::tojson_localtime(T, common::_str::SECPREC_USEC, false)},
                             {"StationDateEndUTC", common::_str::tojson_gmtime(T, common::_str::SECPREC_MSEC)},
                             {"StationTimeUTC", fixed6(T)},
                             {"trannum", order.trannum}};
    if (!reportReason.empty()) {
        report["reason"] = reportReason;
    }
    if (work.completed) {
        WEB_LOG_INFO(module) << "Передача статуса завершения";
        report["vol"] = fixed6(work.volume);
        report["volcompleted"] = fixed6(work.volume);
        _send_completed(keys.apikey, report);
    } else {
        WEB_LOG_INFO(module) << "Передача статуса отмены";
        _send_canceled(keys.apikey, report, reportReason);
    }
}

}  // namespace shell
}  // namespace plug
}  // namespace floxen
