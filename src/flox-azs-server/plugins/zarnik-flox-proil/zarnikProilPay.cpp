#include "flox-azs-server/plugins/zarnik-flox-proil/zarnikProilPay.h"

#include "flox-azs-server/plugins/zarnik-flox-proil/callbacks.h"
#include "flox-azs-server/plugins/zarnik-flox-proil/order.h"
#include "flox-azs-server/plugins/zarnik-flox-proil/ping.h"
#include "flox-azs-server/plugins/zarnik-flox-proil/station.h"

namespace floxen {
namespace plug {
namespace proil {

const char* const kApiName = "PROIL";
const char* const kDescription = "Платежи PROIL (СИТИДРАЙВ)";

zarnikProilPay::zarnikProilPay(floxen::floxen_server& server, floxen::sender::FloxSender& sender,
                               floxen::jobs::FloxJobber& jobber, web::service& service, nlohmann::json& settings)
    : shell::pluginBase(server, sender, jobber, service, settings, shell::plugin_identity{kApiName, kDescription, kApiName, shell::all_setting_keys()}) {
    attach_child(new ping(*this), "ping");
    attach_child(new order(*this), "order");
    attach_child(new callback(*this), "callback");
    attach_child(new station(*this), "station");
}

zarnikProilPay::~zarnikProilPay() = default;

}  // namespace proil
}  // namespace plug
}  // namespace floxen

FLOXEN_PLUGIN_ENTRY_POINTS(floxen::plug::proil::zarnikProilPay)
