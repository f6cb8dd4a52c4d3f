// The "/callback" sub-application of the E100 Neo plugin: the shared callback sub-application
// (authorisation, cancellation, price and configuration pushes, volume 503, bare path 412) over the E100 Neo
// plugin object, with the reference refusal texts; every provider post of it goes through the plugin's
// callback POST helper. One request at a time per object.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "flox-azs-server/plugins/shared/callbackApp.h"
#include "flox-azs-server/plugins/shared/providerTransport.h"

namespace floxen {
namespace plug {
namespace e100neo {

class zarnikE100NeoPay;

// How the callback POST helper presents its posts: "Content-language: ru", then "Content-Type:
// application/json"; the answer's status written after " [HTTP/".
const shell::post_style& callback_post_style();

class callback : public shell::callbackApp {
public:
    explicit callback(zarnikE100NeoPay& plugin);

    // The callback POST helper: one POST of `data` unchanged to `url` within `timeout` seconds, logged under
    // flox/E100NEO/callback/upstream with keys masked. The HTTP status; 503 for an empty url, 500 when no
    // transfer was possible. (The shared sub-application's __upstream_data comes here.)
    static int post(const zarnikE100NeoPay& plugin, const std::string& url, const nlohmann::json& data,
                    std::string& reply, int timeout);
};

}  // namespace e100neo
}  // namespace plug
}  // namespace floxen
