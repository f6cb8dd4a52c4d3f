#include "flox-azs-server/plugins/zarnik-flox-proil/callbacks.h"

#include <functional>

#include "flox-azs-server/floxen_server.h"
#include "flox-azs-server/plugins/shared/bodyReader.h"
#include "flox-azs-server/plugins/zarnik-flox-proil/zarnikProilPay.h"

namespace floxen {
namespace plug {
namespace proil {

callback::callback(zarnikProilPay& plugin) : web::application(plugin.server.service()), plugin(plugin) {
    dispatcher().assign("", std::function<void()>([this]() { default_response(); }));
    mapper().assign("");
    mapper().assign("auth", "/auth");
    mapper().assign("canceled", "/canceled");
    mapper().assign("volume", "/volume");
    mapper().assign("prices", "/prices");
    mapper().assign("station", "/station");
}

void callback::default_response() { response().status(412); }

nlohmann::json callback::from_raw_post_data(const std::pair<void*, size_t>& raw, int& err) {
    return shell::from_raw_post_data(raw, err);
}

int callback::__upstream_data(const std::string& url, const nlohmann::json& data, std::string& reply, int timeout) {
    return plugin.upstream(plugin.getLogId("/callback/upstream"), url, data, reply, timeout);
}

}  // namespace proil
}  // namespace plug
}  // namespace floxen
