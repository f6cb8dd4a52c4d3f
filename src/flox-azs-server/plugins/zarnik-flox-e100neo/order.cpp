#include "flox-azs-server/plugins/zarnik-flox-e100neo/order.h"

#include "flox-azs-server/floxen_server.h"
#include "flox-azs-server/plugins/zarnik-flox-e100neo/zarnikE100NeoPay.h"

namespace floxen {
namespace plug {
namespace e100neo {

const shell::post_style& order_post_style() {
    static const shell::post_style style{{"Content-Type: application/json"}, "[HTTP/"};
    return style;
}

order::order(zarnikE100NeoPay& plugin) : web::application(plugin.server.service()), plugin(plugin) {}

long order::__upstream_data(const std::string& url, const std::string& token, const nlohmann::json& data,
                            std::string& reply, int timeout) {
    return plugin.upstream(plugin.getLogId("/order/upstream"), url, shell::with_token(data, "cbAuthToken", token),
                           reply, timeout, order_post_style());
}

shell::order_report_route order::report_route(const std::string& token) {
    shell::order_report_paths paths{"/refueling/cb/canceled", "/refueling/cb/volume", "/refueling/cb/message",
                                    "/refueling/cb/complete"};
    paths.message_param_when_empty = false;
    return {plugin, paths, [this, token](const std::string& u, const nlohmann::json& d, std::string& r, int t) {
                return static_cast<int>(__upstream_data(u, token, d, r, t));
            }};
}

void order::_send_canceled(const std::string& apikey, const std::string& token, const nlohmann::json& data,
                           const std::string& reason) {
    shell::send_order_canceled(report_route(token), cancel_plan, apikey, data, reason);
}

void order::_send_volume(const std::string& apikey, const std::string& token, const nlohmann::json& data,
                         double litres) {
    shell::send_order_volume(report_route(token), volume_plan, apikey, data, litres);
}

void order::_send_message(const std::string& apikey, const std::string& token, const nlohmann::json& data,
                          const std::string& text) {
    shell::send_order_message(report_route(token), message_plan, apikey, data, text);
}

void order::_send_completed(const std::string& apikey, const std::string& token, const nlohmann::json& data) {
    shell::send_order_completed(report_route(token), complete_plan, apikey, data);
}

}  // namespace e100neo
}  // namespace plug
}  // namespace floxen
