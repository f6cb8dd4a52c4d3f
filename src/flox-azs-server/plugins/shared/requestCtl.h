// A request's own connection to the Zarnik server, made from the server object's configured client: the
// handlers of the payment plugins never send commands on the server's client. One request thread owns it.
#pragma once

#include <memory>
#include <string>

#include "common/except/Exception.h"
#include "common/web/log.h"
#include "common/zarnik/zarnikCtl.h"
#include "flox-azs-server/floxen_server.h"

namespace floxen {
namespace plug {
namespace shell {

// A client on the host and port of server.ctl; it connects at once (a failure shows only in `connected`).
inline std::unique_ptr<zarnik::ctl::zarnikCtl> make_request_ctl(floxen::floxen_server& server) {
    return std::make_unique<zarnik::ctl::zarnikCtl>(server.ctl.sock().host, server.ctl.sock().port);
}

// Copies the workplace number and type of server.ctl into `own` and makes sure it is connected (3
// attempts); throws common::except::ExceptionHTTP("Ошибка подключения к серверу Zarnik", 500) otherwise.
inline void prepare_request_ctl(zarnik::ctl::zarnikCtl& own, floxen::floxen_server& server) {
    own.set_wplace(server.ctl.get_wplace());
    own.set_wplace_typ(server.ctl.get_wplace_typ());
    own.__try_Ctl_Available(3);
}

// The connection check before a command: `own` reconnected when its link is gone (3 attempts), nothing sent
// or logged on a live one. False, with the failure's text logged at error level, when the controller cannot
// be reached.
inline bool check_request_ctl(zarnik::ctl::zarnikCtl& own, const std::string& module) {
    try {
        own.__try_Ctl_Available(3);
        return true;
    } catch (const common::except::ExceptionHTTP& e) {
        WEB_LOG_ERROR(module) << e.what();
        return false;
    }
}

}  // namespace shell
}  // namespace plug
}  // namespace floxen
