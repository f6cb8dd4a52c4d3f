// The "/station" sub-application of the Kedrol plugin: the shared station pages (prices and configuration
// behind the credential check, 412 for the bare path) with Kedrol's texts and headers: one 404 text for an
// unreadable configuration block on both pages, Content-Language "ru" and a charset in the Content-Type.
// One request at a time.
#pragma once

#include "flox-azs-server/plugins/shared/stationApp.h"

namespace floxen {
namespace plug {
namespace kedrol {

class zarnikKedrolPay;

// The choices above.
const shell::station_choices& station_choices();

class station : public shell::stationApp {
public:
    explicit station(zarnikKedrolPay& plugin);
};

}  // namespace kedrol
}  // namespace plug
}  // namespace floxen
