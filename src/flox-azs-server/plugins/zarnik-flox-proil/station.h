// The "/station" sub-application of the PROIL plugin: the shared station pages (prices and configuration
// behind the credential check, 412 for the bare path) with the reference texts. One request at a time.
#pragma once

#include "flox-azs-server/plugins/shared/stationApp.h"

namespace floxen {
namespace plug {
namespace proil {

class zarnikProilPay;

class station : public shell::stationApp {
public:
    explicit station(zarnikProilPay& plugin);
};

}  // namespace proil
}  // namespace plug
}  // namespace floxen
