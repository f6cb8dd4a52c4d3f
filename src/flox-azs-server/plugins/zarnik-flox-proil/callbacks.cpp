#include "flox-azs-server/plugins/zarnik-flox-proil/callbacks.h"

#include "flox-azs-server/plugins/zarnik-flox-proil/zarnikProilPay.h"

namespace floxen {
namespace plug {
namespace proil {

callback::callback(zarnikProilPay& plugin) : shell::callbackApp(plugin) {}

}  // namespace proil
}  // namespace plug
}  // namespace floxen
