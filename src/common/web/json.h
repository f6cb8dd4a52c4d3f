// JSON text for log lines and replies. Stateless, safe from any thread.
#ifndef COMMON_WEB_JSON_H
#define COMMON_WEB_JSON_H

#include <string>

#include <nlohmann/json.hpp>

namespace web {

// The compact text of `v` (members in name order, no spaces) with invalid UTF-8 in strings replaced by
// U+FFFD. Never throws: if serialising fails anyway (out of memory), returns "null".
std::string json_text(const nlohmann::json& v) noexcept;

}  // namespace web

#endif  // COMMON_WEB_JSON_H
