// The "/station" sub-application of the E100 Neo plugin: the shared station pages (prices and configuration
// behind the credential check, 412 for the bare path) with the reference texts. One request at a time.
#pragma once

#include "flox-azs-server/plugins/shared/stationApp.h"

namespace floxen {
namespace plug {
namespace e100neo {

class zarnikE100NeoPay;

class station : public shell::stationApp {
public:
    explicit station(zarnikE100NeoPay& plugin);
};

}  // namespace e100neo
}  // namespace plug
}  // namespace floxen
