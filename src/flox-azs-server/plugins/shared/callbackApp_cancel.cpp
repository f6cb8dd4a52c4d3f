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

void callbackApp::get_cancel() {
    using common::_js::_json_str_value;
    using zarnik::data::cmdMsgResult_clear;

    const std::string module = plugin.getLogId("/callback/cancel");
    const std::string queryKey = request().get("apikey");
    WEB_LOG_INFO(module) << "Принят запрос на ОТМЕНУ ЗАКАЗА на АЗС";
    int err = 0;
    const nlohmann::json body = read_post_body(request(), err);
    std::shared_ptr<web::http::context> ctx = release_context();
    ctx->response().content_type("application/json");

    floxen::floxen_server& server = plugin.server;
    const std::string nodeKey = server.get_nodeKey();
    const credential_rules& rules = *choices.auth_rules;

    // First phase: the request.
    credential_set keys;
    std::string id, orderid, trannum, reason;
    int trk = 0;
    try {
        check_request_body(body, err, rules.parse_text, rules.missing_text);
        log_request_body(module, body);
        keys = split_apikey(queryKey);
        take_body_credentials(keys, body);
        id = _json_str_value(body, "id", "");
        orderid = _json_str_value(body, "orderid", "");
        const std::string trkText = _json_str_value(body, "trk", "");
        trannum = _json_str_value(body, "trannum", "");
        reason = _json_str_value(body, "reason", _json_str_value(body, "Reason", ""));
        if (keys.apikey.empty() || !key_matches(keys.nodeapikey, plugin.key) || !key_matches(keys.nodekey, nodeKey) ||
            !key_matches(keys.proxykey, plugin.proxykey)) {
            throw ExceptionHTTP(rules.apikey_empty_text, 407);
        }
        if (keys.appName.empty() || keys.appName != plugin.apiName()) {
            throw ExceptionHTTP(rules.appname_text, 407);
        }
        if (id.empty()) {
            throw ExceptionHTTP("Номер заказа не указан", 400);
        }
        if (orderid.empty()) {
            throw ExceptionHTTP("Номер заказа платежной системы не указан", 400);
        }
        if (trkText.empty()) {
            throw ExceptionHTTP("Не указан номер ТРК для заказа", 400);
        }
        if (common::_str::_stoi(trkText, &trk, nullptr, 10) < 0) {
            throw ExceptionHTTP("Номер ТРК указан не верно", 400);
        }
    } catch (const ExceptionHTTP& e) {
        WEB_LOG_ERROR(module) << e.what();
        answer_refusal(*ctx, e.response_code(), e.what());
        return;
    }

    // Second phase: connection and record, still before any answer.
    std::unique_ptr<zarnik::ctl::zarnikCtl> own = make_request_ctl(server);
    zarnik::ctl::zarnikCtl& seg = plugin.segment();
    zarnik::data::trkState_t* rec = nullptr;
    int drvVer = 0;
    try {
        seg.__try_Shm_Available();
        drvVer = seg.getZarDrvVer();
        prepare_request_ctl(*own, server);
        rec = seg.getTrkState(trk);
        if (rec == nullptr) {
            throw ExceptionHTTP("Ошибка получения данных из SharedMem", 500);
        }
        if (rec->trkNum != trk) {
            throw ExceptionHTTP("Номер ТРК не соответствует заданному [" + std::to_string(rec->trkNum) + "/" +
                                    std::to_string(trk) + "]",
                                400);
        }
        if (rec->status == 2 || rec->status == 3) {
            throw ExceptionHTTP("ТРК уже остановлена. Отмена не требуется", 200);
        }
        if (trannum.empty() || trannum != std::to_string(rec->trannum)) {
            throw ExceptionHTTP("На ТРК Номер транзакции не совпадает. Отмена не требуется", 200);
        }
        if (zarnik::data::stored_text(id) != zarnik::data::field_text(rec->orderTagId)) {
            throw ExceptionHTTP("На ТРК отсутствует указанный заказ. Отмена не требуется", 200);
        }
        if (tag_is_ending(rec->orderTagState)) {
            throw ExceptionHTTP("ТРК уже в процессе остановки. Отмена не требуется", 200);
        }
    } catch (const ExceptionHTTP& e) {
        WEB_LOG_ERROR(module) << e.what();
        answer_refusal(*ctx, e.response_code(), e.what());
        own->close();
        return;
    }
    WEB_LOG_INFO(module) << "Запрос на ОТМЕНУ ЗАКАЗА Принят на АЗС";
    answer_json(*ctx, 200, nlohmann::json{{"id", id}, {"msg", "Принят запрос на ОТМЕНУ ЗАКАЗА"}, {"orderId", orderid}});

    // Third phase: the cancellation work, after the answer has gone out.
    if (seg.lockTrkPtr(rec)) {
        rec->orderTagState = zarnik::data::STOPTRK;
        seg.unlockTrkPtr(rec);
    }
    const double T = common::_str::get_timeset_value();
    double volume = 0;
    bool paymentAllowed = false;
    bool completed = false;
    std::string workReason;
    zarnik::data::cntlMsgResult res;
    int cerr = 0;
    for (int cycle = 0; cycle < waits.cycles; ++cycle) {
        try {
            own->__try_Ctl_Available(3);
        } catch (const ExceptionHTTP& e) {
            WEB_LOG_ERROR(module) << e.what();
            break;
        }
        cmdMsgResult_clear(res);
        own->stop_trk(trk, id, res, cerr);
        if (res.RES != 1) {
            pause_ms(waits.command_wait);
            continue;
        }
        cmdMsgResult_clear(res);
        own->test_lock_trk(trk, id, res, cerr);
        if (res.RES != 1) {
            pause_ms(waits.command_wait);
            continue;
        }
        pause_ms(waits.command_wait);
        const int status = rec->status;
        if (status == 2 || status == 3) {
            cmdMsgResult_clear(res);
            own->release_trk(trk, id, res, cerr);
            break;
        }
        if (status == 10) {
            cmdMsgResult_clear(res);
            own->release_trk(trk, id, res, cerr);
            if (res.RES == 1) {
                break;
            }
            continue;
        }
        if (status != 11) {
            pause_ms(waits.settle_wait);
            continue;
        }
        volume = static_cast<double>(rec->volume) / 1000.0;
        if (volume > 0) {
            if (drvVer <= 1) {
                paymentAllowed = true;
            } else if (rec->workBusy != 1 && (rec->stateFlags & 1) != 0) {
                if (own->_pmt_lock(rec, id, orderid, 1, res, drvVer) == 1 || own->get_wplace() == rec->workWplace) {
                    paymentAllowed = true;
                }
            }
            if (!paymentAllowed) {
                workReason = "Отмена оплаты заказа (" + res.TXT + ")";
                continue;
            }
            cmdMsgResult_clear(res);
            own->print_virt(trk, id, res, cerr);
            if (res.RES == 1) {
                completed = true;
                break;
            }
            continue;
        }
        cmdMsgResult_clear(res);
        own->print_virt(trk, id, res, cerr);
        if (res.RES != 1) {
            pause_ms(waits.settle_wait);
            continue;
        }
        cmdMsgResult_clear(res);
        own->release_trk(trk, id, res, cerr);
        if (res.RES == 1) {
            workReason = "Нулевой объем отпуска (отмена заказа)";
            break;
        }
    }
    seg.clr_tagTrkPtr(rec, id);
    own->close();

    WEB_LOG_DEBUG(module) << "отправка статуса завершения";
    const std::string reportReason = reason.empty() ? workReason : reason + ":" + workReason;
    nlohmann::json report = {{"id", id},
                             {"orderId", orderid},
                             {"appName", keys.appName},
                             {"apikey", keys.apikey},
                             {"proxykey", keys.proxykey},
                             {"nodekey", keys.nodekey},
                             {"nodeapikey", keys.nodeapikey},
                             {"StationDateEnd", common::_str::tojson_localtime(T, common::_str::SECPREC_USEC, false)},
                             {"StationDateEndUTC", common::_str::tojson_gmtime(T, common::_str::SECPREC_MSEC)},
                             {"StationTimeUTC", fixed6(T)},
                             {"trannum", trannum}};
    if (!reportReason.empty()) {
        report["reason"] = reportReason;
    }
    if (completed) {
        WEB_LOG_INFO(module) << "Передача статуса завершения";
        report["vol"] = fixed6(volume);
        report["volcompleted"] = fixed6(volume);
        _send_completed(keys.apikey, report);
    } else {
        WEB_LOG_INFO(module) << "Передача статуса отмены";
        _send_canceled(keys.apikey, report, reportReason);
    }
}

}  // namespace shell
}  // namespace plug
}  // namespace floxen
