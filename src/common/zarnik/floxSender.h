// The outbound HTTP client of the server and the plugins: posts JSON or form data to a provider's service
// (or GETs a URL) with libcurl and hands back the HTTP status and the response text.
// Stateless: every call is one self-contained transfer with its own libcurl handle, so one object serves any
// number of threads at once. Peer certificate and host name are always verified for HTTPS.
#ifndef COMMON_ZARNIK_FLOXSENDER_H
#define COMMON_ZARNIK_FLOXSENDER_H

#include <string>

#include <nlohmann/json.hpp>

namespace floxen {
namespace sender {

// Every call returns the HTTP status of the response when the transfer happened (a 404 or 500 from the peer
// is a completed call), else an error status (400, 500, 502, 503). On failure `out` receives a compact JSON
// error object {"curlerr":N,"errInfo":"<libcurl's text>","msg":"<failure text>"} (curlerr is 2 for failures
// before the transfer, 28 for a time-out). Nothing is thrown.
//
// Settings read from the parameter objects: "send_timeout" (whole-transfer time-out in seconds, default 10;
// below 1 means 10) and "ip_proto" (4 IPv4 only, the default, also for negative values; 6 IPv6 only; any
// other value lets libcurl choose). Redirects are followed (at most 10). Log lines ("flox/sender") show URLs
// and bodies masked (secretMask.h); what is sent is unchanged.
class FloxSender {
public:
    FloxSender() = default;
    ~FloxSender() = default;

    // POSTs `body` as compact JSON (Content-Type application/json) to url + "?" + args when body is neither
    // null nor empty text; otherwise POSTs args as form data to url. `settings` (may be null) holds
    // send_timeout and ip_proto. `out` receives the response text, also an empty one.
    // Failures: empty url 503; no handle 500; transfer failed 502.
    long send_request(const std::string& url, const nlohmann::json& settings, const std::string& args,
                      const nlohmann::json& body, std::string& out);

    // params: {"url", "args" (query string, optional), "data" (the JSON body), "send_timeout", "ip_proto"}.
    // POSTs data as compact JSON to url (+ "?" + args). `out` receives the response text only when it is not
    // empty. Failures: params null 400; empty url 503; no data 400; no handle 500; transfer failed 502.
    long post_json(const nlohmann::json& params, std::string& out);

    // params: {"url", "args" (form data, a string; optional), "send_timeout", "ip_proto"}. POSTs args as form
    // data, or GETs url when args is absent or empty. `out` receives the response text.
    // Failures: params null 502; empty url 503; no handle 500; transfer failed 502.
    long post_simple(const nlohmann::json& params, std::string& out);
};

}  // namespace sender
}  // namespace floxen

#endif  // COMMON_ZARNIK_FLOXSENDER_H
