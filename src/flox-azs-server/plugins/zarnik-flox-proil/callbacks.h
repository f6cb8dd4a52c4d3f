// The "/callback" sub-application of the PROIL plugin: the provider's callback requests (authorisation,
// cancellation, price and configuration pushes) and the transport their reports to the provider use. The
// bare path answers 412. One request at a time per object.
#pragma once

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/web/application.h"

namespace floxen {
namespace plug {
namespace proil {

class zarnikProilPay;

class callback : public web::application {
public:
    // Route "" -> default_response (all methods); URL names "", "auth", "canceled", "volume", "prices",
    // "station". The handlers of "/auth", "/canceled", "/volume", "/prices" and "/station" come with their own
    // routes; until then those paths find no route.
    explicit callback(zarnikProilPay& plugin);

    // 412, no body.
    void default_response();

    // See shell::from_raw_post_data: err 42 empty, 5 not JSON, else 0.
    nlohmann::json from_raw_post_data(const std::pair<void*, size_t>& raw, int& err);

    // One POST through the plugin's transport, logged under flox/PROIL/callback/upstream: the HTTP status,
    // 503 for an empty url, 500 when no transfer was possible.
    int __upstream_data(const std::string& url, const nlohmann::json& data, std::string& reply, int timeout);

private:
    zarnikProilPay& plugin;
};

}  // namespace proil
}  // namespace plug
}  // namespace floxen
