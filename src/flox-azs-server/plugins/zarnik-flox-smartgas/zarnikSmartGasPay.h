// The SmartGas payment plugin object (libSmartGasFlox): the plugin shell under the API name "SMARTGAS"
// (mount path /api/_smartgas) with one sub-application, ping: the shared dispenser status and lock service
// over this plugin's settings. Its settings are read strictly: only values of the setting's own JSON type
// count, and a postpay_allow that is neither null nor a boolean makes construction fail.
// Read-only after construction: handlers on any worker thread read its settings without a lock.
#pragma once

#include "flox-azs-server/plugins/shared/pluginBase.h"
#include "flox-azs-server/plugins/shared/trkStatusApp.h"

namespace floxen {
namespace plug {
namespace smartgas {

extern const char* const kApiName;
extern const char* const kDescription;

// The "/ping" sub-application: the shared dispenser status and lock service, over this plugin.
using ping = shell::trkStatusApp;

class zarnikSmartGasPay : public shell::pluginBase {
public:
    // Reads the settings of "SMARTGAS" (postpay_allow, expire_timeout, trk_start_wait, volume_send_interval,
    // notify_send_interval, ip_protocol, send_notificattions, key, proxykey, baseurl) and attaches ping.
    // Throws common::except::Exception for a postpay_allow of another type than boolean.
    zarnikSmartGasPay(floxen::floxen_server& server, floxen::sender::FloxSender& sender,
                      floxen::jobs::FloxJobber& jobber, web::service& service, nlohmann::json& settings);
    ~zarnikSmartGasPay() override;

    // This plugin has no time-out settings of its own: the server's send and receive time-outs.
    int send_timeout() const;
    int recv_timeout() const;
    // The expire_timeout setting when above 9, else 259200.
    int expire_timeout() const;
};

}  // namespace smartgas
}  // namespace plug
}  // namespace floxen
