// Parsing JSON text that comes from outside (provider bodies and answers, database rows) without exceptions
// and with a bound on nesting. Copying, masking and writing a parsed value recurse once per level, so a few
// hundred kilobytes of brackets would exhaust a thread's stack: such text is not taken as JSON at all.
// Thread-safety: pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

namespace common {
namespace _js {

// Arrays and objects nested deeper than this are not taken as JSON.
constexpr std::size_t kMaxJsonDepth = 512;

// The deepest nesting of arrays and objects in `n` bytes at `text`, counting brackets outside strings (the
// text need not be valid JSON). Stops counting past `limit` and returns limit + 1.
std::size_t json_nesting_depth(const char* text, std::size_t n, std::size_t limit = kMaxJsonDepth);

// `n` bytes at `text` as one JSON value with nothing but white space around it; a discarded value when the
// text is not valid JSON as a whole or nests deeper than max_depth. Never throws for bad input.
nlohmann::json parse_json_bounded(const char* text, std::size_t n, std::size_t max_depth = kMaxJsonDepth);
inline nlohmann::json parse_json_bounded(const std::string& text, std::size_t max_depth = kMaxJsonDepth) {
    return parse_json_bounded(text.data(), text.size(), max_depth);
}

}  // namespace _js
}  // namespace common
