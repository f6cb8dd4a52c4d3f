/*
 * Dumps a JSON value without letting exceptions out; when even building "null" fails, an empty
 * string is returned.
 */
#include "common/web/json.h"

namespace web {

std::string json_text(const nlohmann::json& v) noexcept {
    try {
        return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (...) {
        try {
            return "null";
        } catch (...) {
            return std::string();
        }
    }
}

}  // namespace web
