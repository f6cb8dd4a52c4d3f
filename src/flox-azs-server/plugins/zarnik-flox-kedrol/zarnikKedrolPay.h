// The Kedrol payment plugin object, built twice from this source: libKedrolFlox under the API name "KEDROL"
// (mount path /api/_kedrol) and libKedrolDummyFlox under "KEDROL-DUMMY" (/api/_kedrol-dummy), each with
// the settings root and log modules of its API name. The plugin shell with the sub-applications ping
// (dispenser status and lock service), order, callback and station under the mount path.
// Read-only after construction: handlers on any worker thread read its settings without a lock.
#pragma once

#include "flox-azs-server/plugins/shared/pluginBase.h"
#include "flox-azs-server/plugins/shared/trkStatusApp.h"

namespace floxen {
namespace plug {
namespace kedrol {

// The build's identity: API name (also the settings root) and description.
extern const char* const kApiName;
extern const char* const kDescription;

// The "/ping" sub-application: the shared dispenser status and lock service, over this plugin.
using ping = shell::trkStatusApp;

class zarnikKedrolPay : public shell::pluginBase {
public:
    // Reads the settings of kApiName (the shared table without ctl_prncheck_manual; bad or missing values
    // take their defaults) and attaches ping, order, callback and station.
    zarnikKedrolPay(floxen::floxen_server& server, floxen::sender::FloxSender& sender,
                    floxen::jobs::FloxJobber& jobber, web::service& service, nlohmann::json& settings);
    ~zarnikKedrolPay() override;
};

}  // namespace kedrol
}  // namespace plug
}  // namespace floxen
