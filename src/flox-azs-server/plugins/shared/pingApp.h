// The ping sub-application's routes shared by the payment plugins: "<mount>/ping" goes to the plugin's
// get_ping (a station snapshot, or the dispenser status service of trkStatusApp.h) and "<mount>/ping/l3" to
// get_l3_ping (by default the bare liveness answer: 200, no body, no checks, nothing logged). One request at
// a time per object.
#pragma once

#include <functional>

#include "common/web/application.h"
#include "flox-azs-server/floxen_server.h"
#include "flox-azs-server/plugins/shared/pluginBase.h"

namespace floxen {
namespace plug {
namespace shell {

class pingApp : public web::application {
public:
    explicit pingApp(pluginBase& plugin) : web::application(plugin.server.service()), plugin(plugin) {
        dispatcher().assign("", std::function<void()>([this]() { get_ping(); }));
        dispatcher().assign("/l3", std::function<void()>([this]() { get_l3_ping(); }));
        mapper().assign("");
        mapper().assign("l3", "/l3");
    }

    virtual void get_ping() = 0;
    virtual void get_l3_ping() { response().status(200); }

protected:
    pluginBase& plugin;
};

}  // namespace shell
}  // namespace plug
}  // namespace floxen
