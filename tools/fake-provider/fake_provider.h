// A stand-in for a payment provider's HTTP service in tests: listens on an ephemeral port of 127.0.0.1
// (plain HTTP, or HTTPS with a self-signed certificate made at start), records every request it receives
// and answers with scripted replies (status, body, headers, delay, redirect, or a dropped connection).
// Thread-safe: scripting and reading the records may be done from any thread while requests are served on
// the server's own thread.
#ifndef TOOLS_FAKE_PROVIDER_FAKE_PROVIDER_H
#define TOOLS_FAKE_PROVIDER_FAKE_PROVIDER_H

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace fake_provider {

struct header_t {
    std::string name;
    std::string value;
};

// One request as it arrived.
struct recorded_request {
    std::string method;              // "POST", "GET", ...
    std::string target;              // as sent: "/cb/order?id=1"
    std::string path;                // "/cb/order"
    std::string query;               // "id=1" (raw, without the '?'; "" when none)
    std::vector<header_t> headers;   // in the order received, names as sent
    std::string body;

    // Value of the first header called `name` (case-insensitive); "" when there is none.
    std::string header(const std::string& name) const;
    bool has_header(const std::string& name) const;
    // Percent-decoded value of a query parameter or of a form field of the body; "" when absent.
    std::string query_param(const std::string& name) const;
    std::string form_param(const std::string& name) const;
};

// What the server answers to one request.
struct reply {
    int status = 200;
    std::string body = "{}";
    std::string content_type = "application/json";
    std::vector<header_t> headers;           // extra response headers
    std::chrono::milliseconds delay{0};      // wait this long before answering
    bool drop = false;                       // close the connection (after the delay) instead of answering

    // A reply with `status` (301, 302, 307, ...) and a Location header.
    static reply redirect(int status, const std::string& location);
};

class server {
public:
    enum class scheme { http, https };

    // Starts listening on 127.0.0.1 on `port` (0: a free port) and serving on a thread of its own.
    // Throws std::runtime_error when it cannot listen (or, for https, cannot make its certificate).
    explicit server(scheme s = scheme::http, unsigned short port = 0);
    // Stops serving, drops open connections (a delayed reply is never sent) and joins its thread.
    ~server();

    server(const server&) = delete;
    server& operator=(const server&) = delete;

    unsigned short port() const;
    std::string base_url() const;                         // "http://127.0.0.1:PORT" or "https://..."
    std::string url(const std::string& path_and_query) const;  // base_url() + path_and_query

    // The reply to a request is the first that applies: the oldest enqueued one (used once); the reply set
    // with on() for the request's path; the handler's answer; the default (200 with body "{}").
    void enqueue(reply r);
    void on(const std::string& path, reply r);
    void set_handler(std::function<reply(const recorded_request&)> fn);
    void set_default(reply r);

    std::vector<recorded_request> requests() const;
    size_t request_count() const;
    // True when at least n requests have been recorded, waiting up to `timeout` for them.
    bool wait_for_requests(size_t n, std::chrono::milliseconds timeout) const;
    void clear_requests();

    // https only: the server's self-signed certificate (PEM; subject and subjectAltName 127.0.0.1), for a
    // client that chooses to trust it. "" for http.
    const std::string& certificate_pem() const;

private:
    struct impl;
    std::unique_ptr<impl> impl_;
};

}  // namespace fake_provider

#endif  // TOOLS_FAKE_PROVIDER_FAKE_PROVIDER_H
