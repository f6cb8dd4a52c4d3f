#include "flox-azs-server/plugins/zarnik-flox-e100neo/station.h"

#include "flox-azs-server/plugins/zarnik-flox-e100neo/zarnikE100NeoPay.h"

namespace floxen {
namespace plug {
namespace e100neo {

station::station(zarnikE100NeoPay& plugin) : shell::stationApp(plugin) {}

}  // namespace e100neo
}  // namespace plug
}  // namespace floxen
