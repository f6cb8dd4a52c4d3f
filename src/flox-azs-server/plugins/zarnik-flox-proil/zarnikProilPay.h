// The PROIL payment plugin object (libProilFlox): the plugin shell under the API name "PROIL" with its four
// sub-applications ping, order, callback and station under the mount path (by default /api/_proil).
// Read-only after construction: handlers on any worker thread read its settings without a lock.
#pragma once

#include "flox-azs-server/plugins/shared/pluginBase.h"

namespace floxen {
namespace plug {
namespace proil {

// The plugin's identity: API name, description and settings root "PROIL".
extern const char* const kApiName;
extern const char* const kDescription;

class zarnikProilPay : public shell::pluginBase {
public:
    // Reads the settings of "PROIL" (the whole shared table) and attaches ping, order, callback and station.
    zarnikProilPay(floxen::floxen_server& server, floxen::sender::FloxSender& sender, floxen::jobs::FloxJobber& jobber,
                   web::service& service, nlohmann::json& settings);
    ~zarnikProilPay() override;
};

}  // namespace proil
}  // namespace plug
}  // namespace floxen
