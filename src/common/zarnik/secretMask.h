// Masking of credentials in texts that go into log lines: every URL and every request or response body that
// is logged passes through these first, so keys and tokens never reach a log. What is sent is never changed.
// Pure functions, safe from any thread.
#ifndef COMMON_ZARNIK_SECRETMASK_H
#define COMMON_ZARNIK_SECRETMASK_H

#include <string>

#include <nlohmann/json.hpp>

namespace floxen {
namespace sender {

// `url` with the values of the query parameters apikey and key (names compared without regard to case)
// replaced by "***", and a password in the URL's user part ("user:secret@host") as well. Everything else,
// the fragment included, is kept as it was. Never throws except for a failed allocation.
std::string maskUrl(const std::string& url);

// A copy of `value` whose members apikey, proxykey, nodekey, nodeapikey, peerkey, token and cbAuthToken
// (names compared without regard to case), at any depth and inside arrays, hold "***" whatever they held.
nlohmann::json maskJson(const nlohmann::json& value);

// `body` for a log line. A JSON text comes back as the compact text of maskJson of it (invalid UTF-8
// replaced); any other text is taken as form data (name=value&...) and the values of the member names above
// and of key are replaced by "***". Never throws except for a failed allocation.
std::string maskBody(const std::string& body);

}  // namespace sender
}  // namespace floxen

#endif  // COMMON_ZARNIK_SECRETMASK_H
