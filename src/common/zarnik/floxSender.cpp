#include "common/zarnik/floxSender.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include <curl/curl.h>

#include "common/json/_utils.h"
#include "common/web/log.h"
#include "common/zarnik/secretMask.h"

namespace floxen {
namespace sender {

namespace {

const std::string kLog = "flox/sender";

const char* const kNoParams = "Не заданы параметры запроса";
const char* const kNoUrl = "Не задан базовый URL сервиса";
const char* const kNoData = "Отсутствуют POST-данные";
const char* const kInitFailed = "Ошибка инициализации запроса";
const char* const kSendFailed = "Ошибка отправки запроса";

constexpr int kDefaultTimeout = 10;

// libcurl's global state: set up once per process before the first transfer, cleaned up once at exit.
class curl_global {
public:
    static void ensure() {
        static curl_global instance;
        (void)instance;
    }

private:
    curl_global() { curl_global_init(CURL_GLOBAL_ALL); }
    ~curl_global() { curl_global_cleanup(); }
};

// The body being streamed out: the text and how much of it is sent.
struct upload_t {
    const char* data;
    size_t size;
    size_t sent;
};

size_t write_callback(char* ptr, size_t size, size_t count, void* userdata) {
    const size_t bytes = size * count;
    try {
        static_cast<std::string*>(userdata)->append(ptr, bytes);
    } catch (...) {
        return 0;  // libcurl ends the transfer with a write error
    }
    return bytes;
}

size_t read_callback(char* buffer, size_t size, size_t count, void* userdata) {
    upload_t* up = static_cast<upload_t*>(userdata);
    const size_t left = up->size - up->sent;
    const size_t n = size * count < left ? size * count : left;
    if (n > 0) std::memcpy(buffer, up->data + up->sent, n);
    up->sent += n;
    return n;
}

// A redirect that keeps the method (307, 308) or an early answer makes libcurl send the body again.
int seek_callback(void* userdata, curl_off_t offset, int origin) {
    upload_t* up = static_cast<upload_t*>(userdata);
    if (origin != SEEK_SET || offset < 0 || static_cast<size_t>(offset) > up->size) return CURL_SEEKFUNC_FAIL;
    up->sent = static_cast<size_t>(offset);
    return CURL_SEEKFUNC_OK;
}

bool is_absent(const nlohmann::json& v) { return v.is_null() || v.is_discarded(); }

std::string compact(const nlohmann::json& v) {
    return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

struct options_t {
    int timeout = kDefaultTimeout;
    int ip_proto = 4;
};

options_t read_options(const nlohmann::json& obj) {
    options_t o;
    o.timeout = common::_js::_json_int_value(obj, "send_timeout", kDefaultTimeout);
    if (o.timeout < 1) o.timeout = kDefaultTimeout;
    o.ip_proto = common::_js::_json_int_value(obj, "ip_proto", 4);
    return o;
}

long ip_resolve(int ip_proto) {
    if (ip_proto < 0 || ip_proto == 4) return CURL_IPRESOLVE_V4;
    if (ip_proto == 6) return CURL_IPRESOLVE_V6;
    return CURL_IPRESOLVE_WHATEVER;
}

// Logs the failure, writes the error object to out and returns status.
long fail(std::string& out, long status, const char* msg, CURLcode code) {
    WEB_LOG_ERROR(kLog) << msg;
    nlohmann::json err = nlohmann::json::object();
    if (code != CURLE_OK) {
        err["curlerr"] = static_cast<int>(code);
        err["errInfo"] = curl_easy_strerror(code);
    }
    err["msg"] = msg;
    out = compact(err);
    return status;
}

enum class body_kind { json, form, get };

struct request_t {
    std::string url;
    body_kind kind = body_kind::get;
    std::string payload;  // JSON text or form data
    bool log_length = true;
    options_t options;
};

// One transfer. On success returns the response status with the response text in `response`; on failure
// writes the error object to out and returns the error status.
long perform(const request_t& req, std::string& response, std::string& out) {
    curl_global::ensure();
    CURLcode code = CURLE_FAILED_INIT;

    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), &curl_easy_cleanup);
    if (!handle) {
        WEB_LOG_DEBUG(kLog) << kInitFailed << " вызов request curl_easy_init()";
        return fail(out, 500, kInitFailed, code);
    }
    CURL* h = handle.get();

    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, &curl_slist_free_all);
    auto add_header = [&headers](const char* line) {
        curl_slist* grown = curl_slist_append(headers.get(), line);
        if (grown) {
            headers.release();
            headers.reset(grown);
        }
        return grown != nullptr;
    };
    if (!add_header("Content-language: ru") ||
        (req.kind == body_kind::json && !add_header("Content-Type: application/json"))) {
        return fail(out, 500, kInitFailed, code);
    }

    upload_t upload{req.payload.data(), req.payload.size(), 0};

    curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_IPRESOLVE, ip_resolve(req.options.ip_proto));
    // Worker threads: no signals for DNS time-outs (SIGALRM would hit any thread).
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, static_cast<long>(req.options.timeout));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &write_callback);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &response);

    switch (req.kind) {
        case body_kind::json:
            curl_easy_setopt(h, CURLOPT_POST, 1L);
            curl_easy_setopt(h, CURLOPT_READFUNCTION, &read_callback);
            curl_easy_setopt(h, CURLOPT_READDATA, &upload);
            curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, &seek_callback);
            curl_easy_setopt(h, CURLOPT_SEEKDATA, &upload);
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.payload.size()));
            break;
        case body_kind::form:
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.payload.size()));
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.payload.c_str());
            break;
        case body_kind::get:
            curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
            break;
    }

    WEB_LOG_DEBUG(kLog) << "Отправка запроса endpoint=" << maskUrl(req.url) << " postdata=" << maskBody(req.payload)
                        << (req.log_length ? " length=" + std::to_string(req.payload.size()) : std::string());

    code = curl_easy_perform(h);
    if (code != CURLE_OK) {
        WEB_LOG_DEBUG(kLog) << kSendFailed << ": вызов curle_easy_perform() err=" << static_cast<int>(code)
                            << " descr=" << curl_easy_strerror(code);
        return fail(out, 502, kSendFailed, code);
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    WEB_LOG_DEBUG(kLog) << "Получен ответ на запрос :" << status;
    return status;
}

// Runs `body`, turning anything it throws (a failed allocation) into the transfer failure.
template <typename Fn>
long guarded(std::string& out, Fn body) {
    try {
        return body();
    } catch (...) {
        try {
            return fail(out, 502, kSendFailed, CURLE_FAILED_INIT);
        } catch (...) {
            return 502;
        }
    }
}

}  // namespace

long FloxSender::send_request(const std::string& url, const nlohmann::json& settings, const std::string& args,
                              const nlohmann::json& body, std::string& out) {
    return guarded(out, [&]() -> long {
        request_t req;
        if (!is_absent(settings)) req.options = read_options(settings);
        if (url.empty()) return fail(out, 503, kNoUrl, CURLE_FAILED_INIT);

        const std::string text = is_absent(body) ? std::string() : compact(body);
        req.url = url;
        if (!text.empty()) {
            if (!args.empty()) req.url += "?" + args;
            req.kind = body_kind::json;
            req.payload = text;
        } else {
            req.kind = body_kind::form;
            req.payload = args;
        }
        std::string response;
        std::string failure;
        const long status = perform(req, response, failure);
        out = failure.empty() ? response : failure;
        return status;
    });
}

long FloxSender::post_json(const nlohmann::json& params, std::string& out) {
    return guarded(out, [&]() -> long {
        if (is_absent(params)) return fail(out, 400, kNoParams, CURLE_FAILED_INIT);
        request_t req;
        req.url = common::_js::_json_str_value(params, "url", "");
        const std::string args = common::_js::_json_str_value(params, "args", "");
        req.options = read_options(params);
        if (req.url.empty()) return fail(out, 503, kNoUrl, CURLE_FAILED_INIT);
        if (!params.is_object() || !params.contains("data") || is_absent(params.at("data"))) {
            return fail(out, 400, kNoData, CURLE_FAILED_INIT);
        }
        if (!args.empty()) req.url += "?" + args;
        req.kind = body_kind::json;
        req.payload = compact(params.at("data"));

        std::string response;
        std::string failure;
        const long status = perform(req, response, failure);
        if (!failure.empty()) {
            out = failure;
        } else if (!response.empty()) {
            out = response;
        }
        return status;
    });
}

long FloxSender::post_simple(const nlohmann::json& params, std::string& out) {
    return guarded(out, [&]() -> long {
        if (is_absent(params)) return fail(out, 502, kNoParams, CURLE_FAILED_INIT);
        request_t req;
        req.url = common::_js::_json_str_value(params, "url", "");
        req.options = read_options(params);
        if (req.url.empty()) return fail(out, 503, kNoUrl, CURLE_FAILED_INIT);

        std::string args;
        if (params.is_object()) {
            auto it = params.find("args");
            if (it != params.end() && it->is_string()) args = it->get<std::string>();
        }
        req.kind = args.empty() ? body_kind::get : body_kind::form;
        req.payload = args;
        req.log_length = false;

        std::string response;
        std::string failure;
        const long status = perform(req, response, failure);
        out = failure.empty() ? response : failure;
        return status;
    });
}

}  // namespace sender
}  // namespace floxen
