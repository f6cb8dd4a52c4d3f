#include "flox-azs-server/plugins/zarnik-flox-smartgas/zarnikSmartGasPay.h"

#include "flox-azs-server/floxen_server.h"

namespace floxen {
namespace plug {
namespace smartgas {

const char* const kApiName = "SMARTGAS";
const char* const kDescription = "Платежи Моб.приложение Смартгаз";

namespace {

shell::plugin_identity identity() {
    shell::plugin_identity id{kApiName, kDescription, kApiName,
                              {"postpay_allow", "expire_timeout", "trk_start_wait", "volume_send_interval",
                               "notify_send_interval", "ip_protocol", "send_notificattions", "key", "proxykey",
                               "baseurl"}};
    id.mode = shell::settings_mode::strict;
    return id;
}

}  // namespace

zarnikSmartGasPay::zarnikSmartGasPay(floxen::floxen_server& server, floxen::sender::FloxSender& sender,
                                     floxen::jobs::FloxJobber& jobber, web::service& service,
                                     nlohmann::json& settings)
    : shell::pluginBase(server, sender, jobber, service, settings, identity()) {
    attach_child(new ping(*this), "ping");
}

zarnikSmartGasPay::~zarnikSmartGasPay() = default;

int zarnikSmartGasPay::send_timeout() const { return server.send_timeout(); }

int zarnikSmartGasPay::recv_timeout() const { return server.recv_timeout(); }

int zarnikSmartGasPay::expire_timeout() const {
    const int v = settings_values().expire_timeout;
    return v > 9 ? v : 259200;
}

}  // namespace smartgas
}  // namespace plug
}  // namespace floxen

FLOXEN_PLUGIN_ENTRY_POINTS(floxen::plug::smartgas::zarnikSmartGasPay)
