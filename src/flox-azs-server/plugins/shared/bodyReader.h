// Reading a provider's JSON request body, as every order, station and callback handler of the payment plugins
// does: parse the raw bytes, refuse a broken or missing body with the handler's texts, and log it at debug
// level in pieces, masked. Pure functions over their arguments, safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/web/http.h"

namespace floxen {
namespace plug {
namespace shell {

// Error numbers of from_raw_post_data.
constexpr int kBodyEmpty = 42;
constexpr int kBodyInvalid = 5;

// Parses the raw body (pointer and length) as one JSON text with nothing but white space after it. err 0 and
// the value; err 42 and a null value for an empty body; err 5 and a discarded value when the text is not
// valid JSON as a whole (or nests deeper than common::_js::kMaxJsonDepth). Never throws for bad input.
nlohmann::json from_raw_post_data(const std::pair<void*, std::size_t>& raw, int& err);

// The body of `req` when its method is exactly "POST" (err as above); a null value with err 0 otherwise.
nlohmann::json read_post_body(web::http::request& req, int& err);

// Throws common::except::ExceptionHTTP(parse_text, 500) for a non-zero err, (missing_text, 412) for a null or
// discarded body; returns otherwise.
void check_request_body(const nlohmann::json& body, int err, const std::string& parse_text,
                        const std::string& missing_text);

// The debug lines of a body: its masked compact text, at most 4096 bytes of it, in pieces of at most 1024
// bytes cut between whole UTF-8 characters; the first line begins "Данные запроса [ ", the last ends " ]"
// when all of the text was shown and "... ]" when it was cut at the limit.
std::vector<std::string> body_log_lines(const nlohmann::json& body);
// Writes body_log_lines at debug level under `module` (nothing is built when debug is off).
void log_request_body(const std::string& module, const nlohmann::json& body);

// The forms a protocol gives the body's debug lines; each begins "Данные запроса [ " and shows the masked
// compact text.
enum class body_log_form {
    pieces,  // body_log_lines
    head,    // one line: the first 1024 bytes (cut between whole UTF-8 characters), then "... ]" always
    whole,   // one line: the whole text, then " ]"
};
std::vector<std::string> body_log_lines(const nlohmann::json& body, body_log_form form);
void log_request_body(const std::string& module, const nlohmann::json& body, body_log_form form);

}  // namespace shell
}  // namespace plug
}  // namespace floxen
