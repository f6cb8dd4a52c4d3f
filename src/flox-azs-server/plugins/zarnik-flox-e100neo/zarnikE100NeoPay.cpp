/*
 * Assembles the E100 Neo plugin: the constructor gives the shared plugin shell its identity and
 * the full list of setting keys, then hangs four sub-applications under fixed names.
 */
#include "flox-azs-server/plugins/zarnik-flox-e100neo/zarnikE100NeoPay.h"

#include "flox-azs-server/plugins/zarnik-flox-e100neo/callbacks.h"
#include "flox-azs-server/plugins/zarnik-flox-e100neo/order.h"
#include "flox-azs-server/plugins/zarnik-flox-e100neo/ping.h"
#include "flox-azs-server/plugins/zarnik-flox-e100neo/station.h"

namespace floxen {
namespace plug {
namespace e100neo {

const char* const kApiName = "E100NEO";
const char* const kDescription = "Платежи Моб.приложение Топливные карты E100";

// kApiName is passed twice, as the API name and as the settings root, so changing it moves both.
// The children receive *this only after pluginBase is fully built, so their constructors may
// already use the base.
zarnikE100NeoPay::zarnikE100NeoPay(floxen::floxen_server& server, floxen::sender::FloxSender& sender,
                                   floxen::jobs::FloxJobber& jobber, web::service& service, nlohmann::json& settings)
    : shell::pluginBase(server, sender, jobber, service, settings,
                        shell::plugin_identity{kApiName, kDescription, kApiName, shell::all_setting_keys()}) {
    attach_child(new ping(*this), "ping");
    attach_child(new order(*this), "order");
    attach_child(new callback(*this), "callback");
    attach_child(new station(*this), "station");
}

zarnikE100NeoPay::~zarnikE100NeoPay() = default;

}  // namespace e100neo
}  // namespace plug
}  // namespace floxen
