#include "flox-azs-server/plugins/zarnik-flox-proil/station.h"

#include "flox-azs-server/plugins/zarnik-flox-proil/zarnikProilPay.h"

namespace floxen {
namespace plug {
namespace proil {

station::station(zarnikProilPay& plugin) : shell::stationApp(plugin) {}

}  // namespace proil
}  // namespace plug
}  // namespace floxen
