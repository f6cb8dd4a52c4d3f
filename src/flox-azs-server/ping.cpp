#include "flox-azs-server/ping.h"

#include <ctime>

#include "common/except/Exception.h"
#include "common/web/log.h"
#include "common/zarnik/zarnikCtl.h"
#include "flox-azs-server/floxen_server.h"

namespace floxen {

ping::ping(floxen_server& srv) : master(srv) {
    dispatcher().assign("", std::function<void()>([this]() { default_response(); }));
    dispatcher().assign("/l3", &ping::get_l3_ping, this);
    mapper().assign("");
    mapper().assign("l3", "/l3");
}

std::string ping::url() { return server.root("") + "/ping"; }

void ping::get_l3_ping() {
    const std::string module = "/ping/l3";
    std::shared_ptr<web::http::context> ctx = release_context();
    WEB_LOG_INFO(module) << "Получен запрос на проверку доступности сервиса";

    zarnik::ctl::zarnikCtl probe(server.ctl.sock().host, server.ctl.sock().port);
    int code = 200;
    try {
        if (!probe.sock().connected) {
            throw common::except::ExceptionHTTP("Ошибка подключения к серверу Zarnik", 417);
        }
        if (!server.ctl.is_shm() && server.ctl.shmInit() != 0) {
            throw common::except::ExceptionHTTP("Ошибка получения доступа к SharedMem", 417);
        }
        const zarnik::data::zarStatus_t* hdr = server.ctl.getZarStatus();
        if (!hdr) {
            throw common::except::ExceptionHTTP("Ошибка получения доступа к SharedMem", 417);
        }
        long long now = static_cast<long long>(std::time(nullptr));
        long long beat = static_cast<long long>(hdr->agentTime);
        if (beat <= 0 || now - beat > 120) {
            throw common::except::ExceptionHTTP("Aгент cостояния ТРК не активен", 417);
        }
    } catch (const common::except::ExceptionHTTP& e) {
        WEB_LOG_ERROR(module) << e.what();
        code = e.response_code();
    }
    ctx->response().status(code);
    ctx->complete_response();
    probe.close();
}

}  // namespace floxen
