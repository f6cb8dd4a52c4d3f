#include "flox-azs-server/plugins/shared/trkStatusApp.h"

#include <chrono>
#include <memory>
#include <thread>

#include "common/except/Exception.h"
#include "common/util/_str.h"
#include "common/web/json.h"
#include "common/web/log.h"
#include "common/zarnik/zarnikCtl.h"
#include "flox-azs-server/liveness.h"
#include "flox-azs-server/plugins/shared/credentials.h"
#include "flox-azs-server/plugins/shared/requestCtl.h"
#include "flox-azs-server/plugins/shared/trkStatusText.h"

namespace floxen {
namespace plug {
namespace shell {

namespace {

using common::except::ExceptionHTTP;

std::string mismatch_text(int recorded, int n) {
    return "Номер ТРК не соответствует заданному [" + std::to_string(recorded) + "/" + std::to_string(n) + "]";
}

// The state table for a dispenser that is neither banned from application payment nor blocked.
void put_state(nlohmann::json& o, int st, const zarnik::data::trkState_t& rec, bool postpay, int& code) {
    if (st == 0 || st == 1 || st == 12 || st == 13 || st == 16) {
        o["Status"] = "Off";
        code = 406;
    } else if (st == 3 || st == 15) {
        o["Status"] = "Free";
        code = 200;
    } else if (st == 2) {
        o["Status"] = "TakenRefuelingNozzle";
        o["prodcod"] = rec.prodCode;
        code = 200;
    } else if ((st >= 4 && st <= 11) || st == 14) {
        code = postpay ? (st == 11 ? 411 : 410) : 409;
        if (postpay) {
            o["Litre"] = static_cast<double>(rec.volume) / 1000.0;
            o["Sum"] = static_cast<double>(rec.amount) / 100.0;
            if (rec.trannum > 0) {
                o["ExtendedId"] = std::to_string(rec.trannum);
            }
            o["prodcod"] = rec.prodCode;
        }
    } else {
        code = 404;
    }
}

}  // namespace

int trkStatusApp::_trkStatus_Response(int n, nlohmann::json& out, int& code) {
    const std::string module = plugin.getLogId("/ping");
    zarnik::ctl::zarnikCtl& seg = plugin.segment();
    const zarnik::data::trkState_t* rec = seg.getTrkState(n);
    if (rec == nullptr) {
        WEB_LOG_ERROR(module) << "Ошибка получения данных из SharedMem";
        code = 500;
        return -1;
    }
    code = 404;
    if (rec->status < 0) {
        return -1;
    }
    if (rec->trkNum != n) {
        WEB_LOG_ERROR(module) << mismatch_text(rec->trkNum, n);
        return -1;
    }
    int st = rec->status;
    if (st == 11) {
        // A fill awaiting payment is often settled at the cash desk a moment later: look again.
        std::this_thread::sleep_for(std::chrono::milliseconds(unpaid_recheck_ms));
        st = rec->status;
    }
    nlohmann::json o = nlohmann::json::object();
    o["statusId"] = st;
    o["Description"] = getTrkStatusMsg(st);
    if (rec->autostartFlag != 0) {
        o["autostart"] = rec->autostartFlag;
    }
    if (rec->autocafeFlag == 1 && rec->e2Flag != 1) {
        o["autocafe"] = 1;
        o["Status"] = "Blocked";
        o["Description"] = "На ТРК установлен режим запрета оплаты с использованием приложения";
        code = 406;
    } else if (rec->orderBlock == 1) {
        o["Status"] = "Blocked";
        o["Description"] = "На ТРК установлена временная блокировка для приема заказов";
        o["blocked"] = rec->orderBlock;
        code = 406;
    } else {
        put_state(o, st, *rec, plugin.postpay_allow(), code);
    }
    if (st < 17) {
        o["HTTP"] = code;
    }
    out = std::move(o);
    return 0;
}

void trkStatusApp::get_ping() {
    const std::string module = plugin.getLogId("/ping");
    std::string apikey = request().get("apikey");
    std::string columnId = request().get("columnId");
    std::string orderId = request().get("orderId");
    std::string lock = request().get("__lock");
    if (request().request_method() == "POST") {
        for (auto field : {std::make_pair("apikey", &apikey), std::make_pair("columnId", &columnId),
                           std::make_pair("orderId", &orderId), std::make_pair("__lock", &lock)}) {
            const std::string v = request().post(field.first);
            if (!v.empty()) {
                *field.second = v;
            }
        }
    }
    WEB_LOG_INFO(module) << "Получен запрос на получение состояния ТРК '" << columnId << "'";
    if (lock != "setLock" && lock != "resetLock") {
        lock.clear();
    }
    if (!lock.empty()) {
        WEB_LOG_INFO(module) << "Получена команда на " << (lock == "resetLock" ? "раз" : "") << "блокировку ТРК '"
                             << columnId << "'";
    }
    std::shared_ptr<web::http::context> ctx = release_context();
    ctx->response().set_header("Content-Encoding", "utf-8");
    ctx->response().set_header("Content-Language", "ru");

    try {
        check_status_credentials(apikey, plugin.peer_key(), plugin.server.get_nodeKey(), plugin.apiKey());
        zarnik::ctl::zarnikCtl& seg = plugin.segment();
        seg.__try_Shm_Available();
        if (columnId.empty()) {
            throw ExceptionHTTP("Не задан номер ТРК", 400);
        }
        nlohmann::json reply = nlohmann::json::object();
        int code = 404;
        if (columnId == "_ALL_") {
            for (int n = 1; n <= 32; ++n) {
                nlohmann::json one;
                int ignored = 0;
                if (_trkStatus_Response(n, one, ignored) == 0 && !one.is_null()) {
                    reply[std::to_string(n)] = std::move(one);
                    code = 201;
                }
            }
        } else {
            int n = 0;
            if (common::_str::_stoi(columnId, &n) != 0) {
                throw ExceptionHTTP("Неправильно задан номер ТРК", 400);
            }
            if (n < 1 || n > 32) {
                throw ExceptionHTTP("Номер ТРК за пределами допустимого", 400);
            }
            zarnik::data::trkState_t* rec = seg.getTrkState(n);
            if (rec == nullptr) {
                throw ExceptionHTTP("Ошибка получения данных из SharedMem", 500);
            }
            if (rec->trkNum != n) {
                throw ExceptionHTTP(mismatch_text(rec->trkNum, n), 400);
            }
            if (!lock.empty()) {
                if (seg.lockTrkPtr(rec)) {
                    rec->orderBlock = lock == "setLock" ? 1 : 0;
                    seg.unlockTrkPtr(rec);
                } else {
                    WEB_LOG_WARNING(module) << "Блокировка записи ТРК '" << columnId
                                            << "' не получена: команда на блокировку не выполнена";
                }
            }
            if (_trkStatus_Response(n, reply, code) != 0) {
                throw ExceptionHTTP("Ошибка получения статуса ТРК", 404);
            }
        }
        ctx->response().content_type("application/json");
        ctx->response().status(code);
        ctx->response().out() << web::json_text(reply);
    } catch (const ExceptionHTTP& e) {
        WEB_LOG_ERROR(module) << e.what();
        ctx->response().status(e.response_code());
    }
    ctx->complete_response();
}

void trkStatusApp::get_l3_ping() {
    const std::string module = plugin.getLogId("/ping/l3");
    WEB_LOG_INFO(module) << "Получен запрос на проверку доступности сервиса";
    std::shared_ptr<web::http::context> ctx = release_context();
    std::unique_ptr<zarnik::ctl::zarnikCtl> probe = make_request_ctl(plugin.server);
    int code = 200;
    try {
        floxen::check_liveness(*probe, plugin.segment());
    } catch (const ExceptionHTTP& e) {
        WEB_LOG_ERROR(module) << e.what();
        code = e.response_code();
    }
    ctx->response().status(code);
    ctx->complete_response();
    probe->close();
}

}  // namespace shell
}  // namespace plug
}  // namespace floxen
