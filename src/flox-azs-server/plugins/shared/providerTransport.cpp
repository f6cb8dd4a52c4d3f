#include "flox-azs-server/plugins/shared/providerTransport.h"

#include <curl/curl.h>
#include <strings.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

#include "common/json/_parse.h"
#include "common/util/_str.h"
#include "common/web/json.h"
#include "flox-azs-server/plugins/shared/bodyReader.h"
#include "flox-azs-server/plugins/shared/logMask.h"

namespace floxen {
namespace plug {
namespace shell {

namespace {

// curl_global_init is not guaranteed to be thread-safe on every libcurl build, and plugin objects may be
// built on several threads at once.
std::mutex& library_mutex() {
    static std::mutex m;
    return m;
}

// The body as it travels: the serialised text and the cursor over it. Rewinding (libcurl asks for it when
// a 307/308 redirect repeats the POST) puts the cursor back to the first byte.
struct upload {
    std::string text;
    read_cursor cur;
};

size_t curl_read(char* dest, size_t size, size_t count, void* userp) {
    return read_data_cb(dest, size, count, &static_cast<upload*>(userp)->cur);
}

size_t curl_write(char* data, size_t size, size_t count, void* userp) {
    return write_data_cb(data, size, count, static_cast<std::string*>(userp));
}

int curl_seek(void* userp, curl_off_t offset, int origin) {
    upload* u = static_cast<upload*>(userp);
    if (origin != SEEK_SET || offset < 0 || static_cast<size_t>(offset) > u->text.size()) {
        return CURL_SEEKFUNC_CANTSEEK;
    }
    u->cur.ptr = u->text.data() + offset;
    u->cur.left = u->text.size() - static_cast<size_t>(offset);
    return CURL_SEEKFUNC_OK;
}

bool is_https(const std::string& url) { return url.size() >= 8 && strncasecmp(url.c_str(), "https://", 8) == 0; }

}  // namespace

transport_library::transport_library(const std::string& module) {
    std::lock_guard<std::mutex> lock(library_mutex());
    CURLcode rc = curl_global_init(CURL_GLOBAL_ALL);
    ok_ = rc == CURLE_OK;
    if (!ok_) {
        WEB_LOG_DEBUG(module) << "Ошибка инициализации блока отправки: curl_global_init()" << " err=" << rc
                              << " descr=" << curl_easy_strerror(rc);
    }
}

transport_library::~transport_library() {
    if (ok_) {
        std::lock_guard<std::mutex> lock(library_mutex());
        curl_global_cleanup();
    }
}

size_t write_data_cb(const char* data, size_t size, size_t count, std::string* out) {
    size_t n = size * count;
    if (out != nullptr && n > 0) {
        out->append(data, n);
    }
    return n;
}

size_t read_data_cb(void* dest, size_t size, size_t count, read_cursor* cur) {
    if (cur == nullptr || cur->left == 0) {
        return 0;
    }
    size_t n = size * count;
    if (n > cur->left) {
        n = cur->left;
    }
    std::memcpy(dest, cur->ptr, n);
    cur->ptr += n;
    cur->left -= n;
    return n;
}

std::string url_encode(const std::string& value) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size() * 3);
    for (unsigned char c : value) {
        bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_' || c == '~';
        if (keep) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0x0F]);
        }
    }
    return out;
}

std::string volume_text(double litres) {
    double v = std::round(litres * 1000.0) / 1000.0;
    if (v == 0) {
        v = 0;  // no "-0.000000" for a tiny negative volume
    }
    char buf[64];
    std::snprintf(buf, sizeof buf, "%f", v);
    return buf;
}

nlohmann::json with_token(const nlohmann::json& body, const std::string& member, const std::string& token) {
    if (token.empty() || !(body.is_object() || body.is_null())) {
        return body;
    }
    nlohmann::json copy = body;
    copy[member] = token;
    return copy;
}

int upstream_post(const std::string& module, const std::string& url, const nlohmann::json& data, std::string& reply,
                  int timeout, const transport_options& opts, bool library_ok, const post_style& style) {
    if (url.empty()) {
        return 503;
    }
    if (!library_ok) {
        return 500;
    }
    CURL* h = curl_easy_init();
    if (h == nullptr) {
        WEB_LOG_DEBUG(module) << "Ошибка инициализации блока отправки: curl_easy_init()";
        return 500;
    }
    upload body;
    body.text = web::json_text(data);
    body.cur.ptr = body.text.data();
    body.cur.left = body.text.size();
    std::string received;

    curl_slist* headers = nullptr;
    for (const std::string& line : style.headers) {
        headers = curl_slist_append(headers, line.c_str());
    }

    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    if (opts.ip_protocol == 4) {
        curl_easy_setopt(h, CURLOPT_IPRESOLVE, CURL_IPRESOLVE_V4);
    } else if (opts.ip_protocol == 6) {
        curl_easy_setopt(h, CURLOPT_IPRESOLVE, CURL_IPRESOLVE_V6);
    }
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, curl_read);
    curl_easy_setopt(h, CURLOPT_READDATA, &body);
    curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, curl_seek);
    curl_easy_setopt(h, CURLOPT_SEEKDATA, &body);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.text.size()));
    curl_easy_setopt(h, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    if (is_https(url)) {
        // The query carries the provider's key: a redirect must not carry it off the secure channel.
        curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    }
    curl_easy_setopt(h, CURLOPT_TIMEOUT, static_cast<long>(timeout));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, curl_write);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &received);
    curl_blob ca{};
    if (!opts.ca_pem.empty()) {
        ca.data = const_cast<char*>(opts.ca_pem.data());
        ca.len = opts.ca_pem.size();
        ca.flags = CURL_BLOB_COPY;
        curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &ca);
    }

    WEB_LOG_DEBUG(module) << "Отправка данных :" << " DATA ['" << masked_json_text(data) << "']"
                          << " len=" << body.text.size() << " URL='" << masked_url(url) << "'";

    int result = 500;
    CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK) {
        WEB_LOG_DEBUG(module) << "Ошибка отправки данных : curle_easy_perform()" << " err=" << rc
                              << " descr=" << curl_easy_strerror(rc);
    } else {
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        result = static_cast<int>(status);
        WEB_LOG_DEBUG(module) << "Получен ответ на передачу данных :" << style.status_mark << result << "]";
    }
    reply = received;
    curl_slist_free_all(headers);
    curl_easy_cleanup(h);
    return result;
}

notification_result send_with_attempts(const notification& n, const transport_fn& transport) {
    notification_result r;
    const int total = n.attempts < 1 ? 1 : n.attempts;
    const std::string shownUrl = masked_url(n.url);
    for (const log_line& l : n.opening) {
        WEB_LOG_AT_(l.level, n.module) << l.text;
    }
    std::string reply;
    for (int i = 1; i <= total; ++i) {
        if (i > 1 && n.pause > 0) {
            std::this_thread::sleep_for(std::chrono::seconds(n.pause));
        }
        const std::string counter = " [" + std::to_string(i) + "/" + std::to_string(total) + "]";
        WEB_LOG_INFO(n.module) << n.attempt_line << " [URL='" << shownUrl << "']" << counter << n.mark;
        WEB_LOG_DEBUG(n.module) << "Data : [ " << masked_json_text(n.body) << " ]" << " [URL='" << shownUrl << "']"
                                << counter << n.mark;
        reply.clear();
        r.status = transport(n.url, n.body, reply, n.timeout);
        WEB_LOG_INFO(n.module) << n.answer_line << " [HTTP/" << r.status << "]" << counter << n.mark;
        if (!reply.empty()) {
            nlohmann::json v = common::_js::parse_json_bounded(reply);
            r.answer = v.is_discarded() ? nlohmann::json::object() : std::move(v);
        }
        if (r.status == 200) {
            break;
        }
    }
    if (!r.answer.is_null()) {
        WEB_LOG_DEBUG(n.module) << "Data :" << " [ " << masked_json_text(r.answer) << " ]";
    }
    if (r.status == 200) {
        WEB_LOG_INFO(n.module) << n.success_line << " [HTTP:/" << r.status << "]";
    } else {
        WEB_LOG_ERROR(n.module) << n.failure_line << " [HTTP:/" << r.status << "]";
    }
    return r;
}

namespace {

// A round that may start: within the round limit, or (without one) before the deadline.
bool round_allowed(const round_plan& p, int done, long now) {
    if (p.round_limit >= 1) return done < p.round_limit;
    return done == 0 || now < p.deadline;
}

// The wait before the round after round `done`.
int next_wait(const round_plan& p, int wait, int done) {
    if (done < 2 || !p.grow) return wait;
    const int grown = wait + p.step;
    return grown > p.max_wait ? p.max_wait : grown;
}

}  // namespace

notification_result send_in_rounds(notification n, const round_plan& plan, const round_lines& lines,
                                   const transport_fn& transport) {
    notification_result r;
    int wait = plan.wait;
    for (int done = 0; round_allowed(plan, done, plan.now()); ++done) {
        if (done > 0) {
            const double at = static_cast<double>(plan.now() + wait);
            WEB_LOG_INFO(n.module) << lines.next_round
                                   << common::_str::tojson_localtime(at, common::_str::SECPREC_NONE, true);
            plan.sleep(wait);
        }
        n.mark = lines.round_mark(done + 1);
        WEB_LOG_INFO(n.module) << lines.round << n.mark;
        r = send_with_attempts(n, transport);
        if (r.delivered()) break;
        wait = next_wait(plan, wait, done + 1);
    }
    return r;
}

}  // namespace shell
}  // namespace plug
}  // namespace floxen
