#include "flox-azs-server/plugins/zarnik-flox-kedrol/zarnikKedrolPay.h"

#include "flox-azs-server/plugins/shared/callbackApp.h"
#include "flox-azs-server/plugins/zarnik-flox-kedrol/order.h"
#include "flox-azs-server/plugins/zarnik-flox-kedrol/station.h"

namespace floxen {
namespace plug {
namespace kedrol {

// The second build stands in for the provider's test installation beside the real one.
#ifdef KEDROL_DUMMY_BUILD
const char* const kApiName = "KEDROL-DUMMY";
const char* const kDescription = "Платежи Моб.приложение Кедрол (подставной)";
#else
const char* const kApiName = "KEDROL";
const char* const kDescription = "Платежи Моб.приложение Кедрол";
#endif

zarnikKedrolPay::zarnikKedrolPay(floxen::floxen_server& server, floxen::sender::FloxSender& sender,
                                 floxen::jobs::FloxJobber& jobber, web::service& service, nlohmann::json& settings)
    : shell::pluginBase(server, sender, jobber, service, settings,
                        shell::plugin_identity{kApiName, kDescription, kApiName,
                                               shell::setting_keys_except({"ctl_prncheck_manual"})}) {
    attach_child(new ping(*this), "ping");
    attach_child(new order(*this), "order");
    // The shared callback sub-application as it is: reference texts, this plugin's transport.
    attach_child(new shell::callbackApp(*this), "callback");
    attach_child(new station(*this), "station");
}

zarnikKedrolPay::~zarnikKedrolPay() = default;

}  // namespace kedrol
}  // namespace plug
}  // namespace floxen
