#include "flox-azs-server/plugins/zarnik-flox-e100neo/callbacks.h"

#include "flox-azs-server/plugins/zarnik-flox-e100neo/zarnikE100NeoPay.h"

namespace floxen {
namespace plug {
namespace e100neo {

namespace {

shell::callback_choices e100_choices(zarnikE100NeoPay& plugin) {
    shell::callback_choices c;
    c.post = [&plugin](const std::string& url, const nlohmann::json& data, std::string& reply, int timeout) {
        return callback::post(plugin, url, data, reply, timeout);
    };
    return c;
}

}  // namespace

const shell::post_style& callback_post_style() {
    static const shell::post_style style{{"Content-language: ru", "Content-Type: application/json"}, " [HTTP/"};
    return style;
}

callback::callback(zarnikE100NeoPay& plugin) : shell::callbackApp(plugin, e100_choices(plugin)) {}

int callback::post(const zarnikE100NeoPay& plugin, const std::string& url, const nlohmann::json& data,
                   std::string& reply, int timeout) {
    return plugin.upstream(plugin.getLogId("/callback/upstream"), url, data, reply, timeout, callback_post_style());
}

}  // namespace e100neo
}  // namespace plug
}  // namespace floxen
