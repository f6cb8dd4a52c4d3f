#include "common/web/http.h"

#include <algorithm>
#include <cctype>
#include <strings.h>

#include "common/web/log.h"

namespace web {
namespace http {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool same_name(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

const std::string* find_first(const header_list& list, const std::string& name, bool ignore_case) {
    for (const auto& p : list)
        if (ignore_case ? same_name(p.first, name) : p.first == name) return &p.second;
    return nullptr;
}

std::string without_crlf(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s)
        if (c != '\r' && c != '\n') out.push_back(c);
    return out;
}

// The path of a request target: an absolute URL loses its scheme and authority; the query goes.
std::string target_path(const std::string& target, std::string* query) {
    std::string t = target;
    auto scheme = t.find("://");
    if (scheme != std::string::npos && t.compare(0, 1, "/") != 0) {
        auto slash = t.find('/', scheme + 3);
        t = slash == std::string::npos ? std::string("/") : t.substr(slash);
    }
    auto q = t.find('?');
    if (q != std::string::npos) {
        *query = t.substr(q + 1);
        t.erase(q);
    }
    auto hash = t.find('#');
    if (hash != std::string::npos) t.erase(hash);
    return t.empty() ? std::string("/") : t;
}

bool is_form(const std::string& content_type) {
    static const std::string form = "application/x-www-form-urlencoded";
    std::string ct = content_type.substr(0, content_type.find(';'));
    while (!ct.empty() && std::isspace(static_cast<unsigned char>(ct.back()))) ct.pop_back();
    return same_name(ct, form);
}

}  // namespace

std::string percent_decode(const std::string& text, bool plus_is_space) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%' && i + 2 < text.size()) {
            int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(plus_is_space && c == '+' ? ' ' : c);
    }
    return out;
}

header_list parse_urlencoded(const std::string& text) {
    header_list out;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        std::size_t amp = text.find('&', pos);
        if (amp == std::string::npos) amp = text.size();
        std::string part = text.substr(pos, amp - pos);
        if (!part.empty()) {
            std::size_t eq = part.find('=');
            if (eq == std::string::npos)
                out.emplace_back(percent_decode(part, true), std::string());
            else
                out.emplace_back(percent_decode(part.substr(0, eq), true), percent_decode(part.substr(eq + 1), true));
        }
        pos = amp + 1;
    }
    return out;
}

request::request(std::string method, std::string target, header_list headers, std::string body,
                 std::string remote_addr)
    : method_(std::move(method)), headers_(std::move(headers)), body_(std::move(body)),
      remote_addr_(std::move(remote_addr)) {
    std::string query;
    path_ = percent_decode(target_path(target, &query), false);
    query_ = parse_urlencoded(query);
    if (is_form(header("Content-Type"))) form_ = parse_urlencoded(body_);
}

std::string request::get(const std::string& name) const {
    const std::string* v = find_first(query_, name, false);
    return v ? *v : std::string();
}

bool request::has_get(const std::string& name) const { return find_first(query_, name, false) != nullptr; }

std::string request::post(const std::string& name) const {
    const std::string* v = find_first(form_, name, false);
    return v ? *v : std::string();
}

bool request::has_post(const std::string& name) const { return find_first(form_, name, false) != nullptr; }

std::pair<void*, std::size_t> request::raw_post_data() {
    return {body_.empty() ? nullptr : static_cast<void*>(&body_[0]), body_.size()};
}

std::string request::header(const std::string& name) const {
    const std::string* v = find_first(headers_, name, true);
    return v ? *v : std::string();
}

response::response() : status_(200) {}

void response::status(int code) { status_ = code; }

void response::set_header(const std::string& name, const std::string& value) {
    std::string n = without_crlf(name), v = without_crlf(value);
    auto it = std::find_if(headers_.begin(), headers_.end(), [&](const auto& p) { return same_name(p.first, n); });
    if (v.empty()) {
        if (it != headers_.end()) headers_.erase(it);
        return;
    }
    if (it != headers_.end())
        it->second = v;
    else
        headers_.emplace_back(n, v);
}

std::string response::get_header(const std::string& name) const {
    const std::string* v = find_first(headers_, name, true);
    return v ? *v : std::string();
}

void response::reset(int code) {
    status_ = code;
    headers_.clear();
    body_.str(std::string());
    body_.clear();
}

context::context(http::request req, sender send) : request_(std::move(req)), send_(std::move(send)) {}

context::~context() { finish(false); }

void context::complete_response() { finish(false); }

bool context::completed() const {
    std::lock_guard<std::mutex> lk(mu_);
    return completed_;
}

bool context::finish(bool keep_alive) {
    std::lock_guard<std::mutex> lk(mu_);
    if (completed_) return false;
    completed_ = true;
    try {
        if (send_) send_(response_, keep_alive);
    } catch (...) {
        WEB_LOG_ERROR("web") << "sending the answer to " << request_.request_method() << " " << request_.path_info()
                             << " failed";
    }
    return true;
}

}  // namespace http
}  // namespace web
