// The E100 Neo payment plugin object (libE100NeoFlox): the plugin shell under the API name "E100NEO" with
// its four sub-applications ping, order, callback and station under the mount path (by default
// /api/_e100neo). Read-only after construction: handlers on any worker thread read its settings without a
// lock.
#pragma once

#include "flox-azs-server/plugins/shared/pluginBase.h"

namespace floxen {
namespace plug {
namespace e100neo {

// The plugin's identity: API name (also the settings root) and description.
extern const char* const kApiName;
extern const char* const kDescription;

class zarnikE100NeoPay : public shell::pluginBase {
public:
    // Reads the settings of "E100NEO" (the whole shared table; every absent or unusable value takes its
    // default) and attaches ping, order, callback and station.
    zarnikE100NeoPay(floxen::floxen_server& server, floxen::sender::FloxSender& sender,
                     floxen::jobs::FloxJobber& jobber, web::service& service, nlohmann::json& settings);
    ~zarnikE100NeoPay() override;
};

}  // namespace e100neo
}  // namespace plug
}  // namespace floxen
