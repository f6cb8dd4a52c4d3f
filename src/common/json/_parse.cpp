#include "common/json/_parse.h"

namespace common {
namespace _js {

std::size_t json_nesting_depth(const char* text, std::size_t n, std::size_t limit) {
    std::size_t depth = 0, deepest = 0;
    bool inString = false;
    for (std::size_t i = 0; text != nullptr && i < n; ++i) {
        const char ch = text[i];
        if (inString) {
            if (ch == '\\') {
                ++i;
            } else if (ch == '"') {
                inString = false;
            }
        } else if (ch == '"') {
            inString = true;
        } else if (ch == '[' || ch == '{') {
            if (++depth > deepest) deepest = depth;
            if (deepest > limit) return limit + 1;
        } else if ((ch == ']' || ch == '}') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

nlohmann::json parse_json_bounded(const char* text, std::size_t n, std::size_t max_depth) {
    if (text == nullptr || json_nesting_depth(text, n, max_depth) > max_depth) {
        return nlohmann::json(nlohmann::json::value_t::discarded);
    }
    return nlohmann::json::parse(text, text + n, nullptr, false);
}

}  // namespace _js
}  // namespace common
