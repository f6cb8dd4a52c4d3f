#include "flox-azs-server/ping.h"

#include "common/except/Exception.h"
#include "common/web/log.h"
#include "common/zarnik/zarnikCtl.h"
#include "flox-azs-server/floxen_server.h"
#include "flox-azs-server/liveness.h"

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
        check_liveness(probe, server.ctl);
    } catch (const common::except::ExceptionHTTP& e) {
        WEB_LOG_ERROR(module) << e.what();
        code = e.response_code();
    }
    ctx->response().status(code);
    ctx->complete_response();
    probe.close();
}

}  // namespace floxen
