// What the plugins write into log lines for a URL or a JSON body: the sender's masking (query values apikey
// and key; members apikey, proxykey, nodekey, nodeapikey, peerkey, token and cbAuthToken at any depth), and
// on top of it the station's node key as the station documents carry it (members "Id" and "node").
// Pure functions, safe from any thread.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace floxen {
namespace plug {
namespace shell {

// A copy of `value` with the credentials above shown as "***", at any depth and inside arrays.
nlohmann::json mask_for_log(const nlohmann::json& value);
// Compact text of mask_for_log(value), invalid UTF-8 replaced; never throws except for a failed allocation.
std::string masked_json_text(const nlohmann::json& value);
// `url` with the values of the query parameters apikey and key shown as "***".
std::string masked_url(const std::string& url);

}  // namespace shell
}  // namespace plug
}  // namespace floxen
