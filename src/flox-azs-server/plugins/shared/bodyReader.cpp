#include "flox-azs-server/plugins/shared/bodyReader.h"

#include <algorithm>

#include "common/except/Exception.h"
#include "common/json/_parse.h"
#include "common/web/log.h"
#include "flox-azs-server/plugins/shared/logMask.h"

namespace floxen {
namespace plug {
namespace shell {

namespace {

constexpr std::size_t kLogLimit = 4096;
constexpr std::size_t kLogPiece = 1024;

// The largest n <= want such that text[from, from + n) ends on a whole UTF-8 character.
std::size_t whole_chars(const std::string& text, std::size_t from, std::size_t want) {
    std::size_t end = from + want;
    if (end >= text.size()) {
        return text.size() - from;
    }
    std::size_t cut = end;
    // Step back over continuation bytes (10xxxxxx), at most three: the byte at `cut` then starts a character.
    for (int i = 0; i < 3 && cut > from && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++i) {
        --cut;
    }
    if ((static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
        cut = end;  // not UTF-8 here: a plain byte cut
    }
    return cut - from;
}

}  // namespace

nlohmann::json from_raw_post_data(const std::pair<void*, std::size_t>& raw, int& err) {
    err = 0;
    if (raw.second == 0 || raw.first == nullptr) {
        err = kBodyEmpty;
        return nlohmann::json();
    }
    nlohmann::json v = common::_js::parse_json_bounded(static_cast<const char*>(raw.first), raw.second);
    if (v.is_discarded()) {
        err = kBodyInvalid;
    }
    return v;
}

nlohmann::json read_post_body(web::http::request& req, int& err) {
    err = 0;
    if (req.request_method() != "POST") {
        return nlohmann::json();
    }
    return from_raw_post_data(req.raw_post_data(), err);
}

void check_request_body(const nlohmann::json& body, int err, const std::string& parse_text,
                        const std::string& missing_text) {
    if (err != 0) {
        throw common::except::ExceptionHTTP(parse_text, 500);
    }
    if (body.is_null() || body.is_discarded()) {
        throw common::except::ExceptionHTTP(missing_text, 412);
    }
}

std::vector<std::string> body_log_lines(const nlohmann::json& body) {
    // Masked first, then cut: a key is never split across lines where it would escape the mask.
    const std::string text = masked_json_text(body);
    const std::size_t shown = text.size() <= kLogLimit ? text.size() : whole_chars(text, 0, kLogLimit);
    const bool cut = shown < text.size();
    std::vector<std::string> lines;
    std::size_t pos = 0;
    do {
        std::size_t n = whole_chars(text, pos, std::min(kLogPiece, shown - pos));
        if (n == 0 && pos < shown) {
            n = std::min(kLogPiece, shown - pos);
        }
        lines.push_back(text.substr(pos, n));
        pos += n;
    } while (pos < shown);
    lines.front().insert(0, "Данные запроса [ ");
    lines.back() += cut ? "... ]" : " ]";
    return lines;
}

void log_request_body(const std::string& module, const nlohmann::json& body) {
    log_request_body(module, body, body_log_form::pieces);
}

std::vector<std::string> body_log_lines(const nlohmann::json& body, body_log_form form) {
    if (form == body_log_form::pieces) {
        return body_log_lines(body);
    }
    const std::string text = masked_json_text(body);
    if (form == body_log_form::whole) {
        return {"Данные запроса [ " + text + " ]"};
    }
    return {"Данные запроса [ " + text.substr(0, whole_chars(text, 0, kLogPiece)) + "... ]"};
}

void log_request_body(const std::string& module, const nlohmann::json& body, body_log_form form) {
    if (!web::log::enabled(web::log::level::debug)) {
        return;
    }
    for (const std::string& line : body_log_lines(body, form)) {
        WEB_LOG_DEBUG(module) << line;
    }
}

}  // namespace shell
}  // namespace plug
}  // namespace floxen
