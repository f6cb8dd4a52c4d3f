#include "flox-azs-server/plugins/zarnik-kdrlDump/zarnikKdrlDump.h"

#include "common/json/_utils.h"
#include "flox-azs-server/plugins/zarnik-kdrlDump/batch.h"

namespace floxen {
namespace plug {
namespace kdrl {

const char* const kApiName = "KDRLDUMP";
const char* const kDescription = "KDRL (Получение потоковых данных с АЗС)";

zarnikKdrlDump::zarnikKdrlDump(floxen::floxen_server& server, floxen::sender::FloxSender& sender,
                               floxen::jobs::FloxJobber& jobber, web::service& service, nlohmann::json& settings)
    : shell::pluginBase(server, sender, jobber, service, settings,
                        shell::plugin_identity{kApiName, kDescription, kApiName, {"key", "proxykey", "baseurl"}}) {
    const int t = common::_js::_json_int_value(settings, std::string(kApiName) + ".query_timeout",
                                               kDefaultQueryTimeout);
    queryTimeout_ = t > 0 ? t : kDefaultQueryTimeout;
    attach_child(new batch(*this), "batch");
}

zarnikKdrlDump::~zarnikKdrlDump() = default;

}  // namespace kdrl
}  // namespace plug
}  // namespace floxen

FLOXEN_PLUGIN_ENTRY_POINTS(floxen::plug::kdrl::zarnikKdrlDump)
