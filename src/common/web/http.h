// One HTTP exchange as an application sees it: the parsed request, the response being built, and the context
// that ties them to the client and sends the answer. A request and a response are used by one thread at a
// time (the handler's); complete_response() and the completion at destruction are safe from any thread.
#ifndef COMMON_WEB_HTTP_H
#define COMMON_WEB_HTTP_H

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace web {
namespace http {

using header_list = std::vector<std::pair<std::string, std::string>>;

// "%41+b" -> "A b" when `plus_is_space` (query and form values), "A+b" otherwise (paths). A malformed escape
// is kept as it stands.
std::string percent_decode(const std::string& text, bool plus_is_space);

// The pairs of an application/x-www-form-urlencoded text ("a=1&b=%20"), names and values decoded, in order.
// A part without '=' is a name with an empty value.
header_list parse_urlencoded(const std::string& text);

// A received request. Immutable after construction except for the raw body bytes, which a handler may read
// in place through raw_post_data().
class request {
public:
    // `target` is the request target as received ("/a/b?x=1", or an absolute URL). Header names are matched
    // without regard to letter case.
    request(std::string method, std::string target, header_list headers, std::string body,
            std::string remote_addr);

    // The method as sent, e.g. "GET", "POST".
    const std::string& request_method() const { return method_; }
    // The target's path, percent-decoded, without the query; "/" for an empty path.
    const std::string& path_info() const { return path_; }
    // The first query parameter `name`, percent-decoded ('+' is a space); empty when absent.
    std::string get(const std::string& name) const;
    bool has_get(const std::string& name) const;
    // The first form field `name` of an application/x-www-form-urlencoded body, decoded; empty when absent or
    // when the body has another content type.
    std::string post(const std::string& name) const;
    bool has_post(const std::string& name) const;
    // The body as received, for any content type: pointer to its first byte (valid while the request lives)
    // and length. The length is 0 for a request without a body.
    std::pair<void*, std::size_t> raw_post_data();
    const std::string& body() const { return body_; }
    // The value of header `name` (first one when repeated); empty when absent.
    std::string header(const std::string& name) const;
    const header_list& headers() const { return headers_; }
    std::string content_type() const { return header("Content-Type"); }
    // The peer's IP address in text form.
    const std::string& remote_addr() const { return remote_addr_; }

private:
    std::string method_;
    std::string path_;
    header_list headers_;
    std::string body_;
    std::string remote_addr_;
    header_list query_;
    header_list form_;
};

// The answer being built. Status 200 until set; the body is whatever the handler writes to out().
// Content-Length and Connection are set by the layer when the answer is sent; a CR or LF in a header name or
// value is dropped so that a header cannot be split.
class response {
public:
    response();
    response(const response&) = delete;
    response& operator=(const response&) = delete;

    void status(int code);
    int status() const { return status_; }
    // Replaces a header of the same name (letter case ignored); an empty value removes it.
    void set_header(const std::string& name, const std::string& value);
    std::string get_header(const std::string& name) const;
    const header_list& headers() const { return headers_; }
    void content_type(const std::string& value) { set_header("Content-Type", value); }
    // The body stream. Text written after the answer was sent goes nowhere.
    std::ostream& out() { return body_; }
    std::string body() const { return body_.str(); }
    // Drops headers and body and sets `code` (used for error answers).
    void reset(int code);

private:
    int status_;
    header_list headers_;
    std::ostringstream body_;
};

// A request, its response and the way back to the client. The layer makes one per request and hands it to
// the application; a handler that takes it over with application::release_context() owns a share of it and
// completes it itself, on its own thread, when it wants.
class context {
public:
    // Receives the finished response once; `keep_alive` tells whether the connection stays open for the next
    // request. The layer passes one that writes to the socket; tests may pass one that records.
    using sender = std::function<void(const http::response&, bool keep_alive)>;

    context(http::request req, sender send);
    // Completes the answer if nobody did: a client is never left without one.
    ~context();
    context(const context&) = delete;
    context& operator=(const context&) = delete;

    http::request& request() { return request_; }
    http::response& response() { return response_; }

    // Sends the whole answer now (status line, headers, Content-Length, body, Connection: close) and closes
    // the connection; the caller may go on working afterwards. Only the first call sends; later ones do
    // nothing. Never throws: a failed write is logged and the connection dropped.
    void complete_response();
    bool completed() const;
    // True once an application handed the context to a handler (release_context).
    bool released() const { return released_; }

    // The layer's side; applications do not call these.
    void mark_released() { released_ = true; }
    // Like complete_response, but the connection may stay open for the next request when `keep_alive`.
    // Returns false when the answer had been sent already.
    bool finish(bool keep_alive);

private:
    http::request request_;
    http::response response_;
    sender send_;
    mutable std::mutex mu_;
    bool completed_ = false;
    bool released_ = false;
};

}  // namespace http
}  // namespace web

#endif  // COMMON_WEB_HTTP_H
