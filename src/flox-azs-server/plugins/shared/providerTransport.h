// The provider transport shared by the payment plugins: one JSON POST to a provider's URL over libcurl
// (upstream_post), the attempt loop that wraps it for a notification (send_with_attempts), and the helpers
// that build notification URLs. Every URL, body and answer that goes into a log line is masked first
// (logMask.h). Thread-safety: every call is one self-contained transfer with its own handle, header list,
// cursor and reply buffer; only libcurl's global state is shared, and transport_library sets it up once.
#pragma once

#include <chrono>
#include <cstddef>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/web/log.h"

namespace floxen {
namespace plug {
namespace shell {

// libcurl's global state for the life of a plugin object: initialised (CURL_GLOBAL_ALL) in the constructor,
// released in the destructor when the initialisation worked. libcurl counts these calls, so other users in
// the process are not disturbed. A failed initialisation is logged at debug level under `module`.
class transport_library {
public:
    explicit transport_library(const std::string& module);
    ~transport_library();
    transport_library(const transport_library&) = delete;
    transport_library& operator=(const transport_library&) = delete;
    bool ok() const { return ok_; }

private:
    bool ok_ = false;
};

// Read cursor over the serialised body: next unsent byte and the bytes still to send.
struct read_cursor {
    const char* ptr = nullptr;
    std::size_t left = 0;
};

// libcurl write callback: appends size * count bytes to *out; returns size * count.
std::size_t write_data_cb(const char* data, std::size_t size, std::size_t count, std::string* out);
// libcurl read callback: copies min(size * count, cur->left) bytes to dest, advances the cursor and returns
// the number copied (0 when nothing is left).
std::size_t read_data_cb(void* dest, std::size_t size, std::size_t count, read_cursor* cur);

// RFC 3986 percent-encoding of a query value: letters, digits and "-._~" stay, every other byte is %XX.
std::string url_encode(const std::string& value);
// Litres rounded to the nearest thousandth (halves away from zero), written with six decimals:
// 12.3456 -> "12.346000".
std::string volume_text(double litres);

struct transport_options {
    int ip_protocol = 4;  // 4 IPv4 only, 6 IPv6 only, any other value either
    std::string ca_pem;   // extra trusted CA (PEM) for the peer; empty: the system's store only
};

// How one kind of post presents itself: its request headers in the order sent, and the mark in front of the
// status in its debug line for the answer. Protocols differ in both.
struct post_style {
    std::vector<std::string> headers = {"Content-language: ru", "Content-Type: application/json"};
    std::string status_mark = "[HTTP/";
};

// A copy of `body` whose member `member` holds `token` (a JSON string, replacing any member of that name)
// when `token` is not empty; otherwise, and for a body that is neither an object nor null, `body` itself.
nlohmann::json with_token(const nlohmann::json& body, const std::string& member, const std::string& token);

// POSTs `data` (compact JSON, Content-Length, the headers of `style`) to `url`, waiting at most `timeout`
// seconds for the whole transfer; redirects are followed (at most 10), and from an https URL only to https
// URLs, so the keys in the query stay on a secure channel; HTTPS peers are verified. `reply` receives the
// answer body (also a partial one after an error). Returns the HTTP status of the (last) answer; 503 for an
// empty url (nothing logged or sent); 500 when `library_ok` is false, no handle could be made or the
// transfer failed. Logs at debug level under `module`, URLs and bodies masked.
int upstream_post(const std::string& module, const std::string& url, const nlohmann::json& data, std::string& reply,
                  int timeout, const transport_options& opts, bool library_ok, const post_style& style = {});

// A transport as the attempt loop calls it: (url, body, reply, timeout seconds) -> HTTP status.
using transport_fn = std::function<int(const std::string&, const nlohmann::json&, std::string&, int)>;

// One log line written before the attempts.
struct log_line {
    web::log::level level = web::log::level::info;
    std::string text;
};

// A notification: where, what, how often, and its log texts.
struct notification {
    std::string module;  // log module
    std::string url;     // full URL with its query (values already percent-encoded)
    nlohmann::json body;
    int attempts = 1;     // N >= 1
    int pause = 0;        // seconds slept before every attempt but the first
    int timeout = 10;     // seconds per attempt
    std::vector<log_line> opening;
    std::string attempt_line;  // info, before each attempt
    std::string mark;          // written after the attempt counter of the attempt, body and answer lines
    std::string answer_line;   // info, after each attempt
    std::string success_line;  // info, after the loop when the last status is 200
    std::string failure_line;  // error, after the loop otherwise
};

// Counts and times of one kind of report: attempts, seconds of pause before every attempt but the first,
// seconds per attempt.
struct attempt_plan {
    int attempts;
    int pause;
    int timeout;
};

// A notification of `data` to `url` with the counts and times of `plan`, logged under `module`; the texts
// are the caller's to fill in.
inline notification make_notification(std::string module, std::string url, nlohmann::json data,
                                      const attempt_plan& plan) {
    notification n;
    n.module = std::move(module);
    n.url = std::move(url);
    n.body = std::move(data);
    n.attempts = plan.attempts;
    n.pause = plan.pause;
    n.timeout = plan.timeout;
    return n;
}

struct notification_result {
    int status = 0;  // the last attempt's status
    nlohmann::json answer = nlohmann::json::object();  // the last non-empty answer, parsed ({} when not JSON)
    bool delivered() const { return status == 200; }
};

// Runs the attempts: stops at the first status 200 (the only success); any other status is a failed
// attempt. Never throws for a failed delivery; the caller decides what a lost report means.
notification_result send_with_attempts(const notification& n, const transport_fn& transport);

// Resend rounds of a report that must reach the provider: each round is one send_with_attempts; between
// rounds the report sleeps `wait` seconds, a wait that grows by `step` after every round from the second on
// (when `grow`) up to `max_wait`. A round limit of 1 or more ends the report after that many rounds; below
// 1 the report ends when a later round would start at or past `deadline` (seconds since the epoch). The
// first round always runs.
struct round_plan {
    int wait = 120;
    bool grow = true;
    int step = 300;
    int max_wait = 1200;
    int round_limit = 0;
    long deadline = 0;
    // The clock (seconds since the epoch) and the sleep of the waits; a test may stand in for both.
    std::function<long()> now = [] { return static_cast<long>(std::time(nullptr)); };
    std::function<void(int)> sleep = [](int s) { std::this_thread::sleep_for(std::chrono::seconds(s)); };
};

// The lines of the rounds: before the wait of a later round (info; the text gets the local time with its
// UTC offset at which the round will start), and at the start of every round (info; `round_mark` of the
// round number goes after it and after every attempt's lines).
struct round_lines {
    std::string next_round;
    std::string round;
    std::function<std::string(int)> round_mark = [](int n) { return " (" + std::to_string(n) + ")"; };
};

// Runs the rounds of `n` (its mark is replaced by the round mark) until one delivers or the plan's limit or
// deadline ends them. Blocks the caller for all its waits; never throws for a failed delivery.
notification_result send_in_rounds(notification n, const round_plan& plan, const round_lines& lines,
                                   const transport_fn& transport);

}  // namespace shell
}  // namespace plug
}  // namespace floxen
