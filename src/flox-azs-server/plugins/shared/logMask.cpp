#include "flox-azs-server/plugins/shared/logMask.h"

#include "common/web/json.h"
#include "common/zarnik/secretMask.h"

namespace floxen {
namespace plug {
namespace shell {

namespace {

// The node key travels in the station documents under these exact names.
void mask_node_key(nlohmann::json& v) {
    if (v.is_object()) {
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (it.key() == "Id" || it.key() == "node") {
                it.value() = "***";
            } else {
                mask_node_key(it.value());
            }
        }
    } else if (v.is_array()) {
        for (auto& e : v) {
            mask_node_key(e);
        }
    }
}

}  // namespace

nlohmann::json mask_for_log(const nlohmann::json& value) {
    nlohmann::json v = floxen::sender::maskJson(value);
    mask_node_key(v);
    return v;
}

std::string masked_json_text(const nlohmann::json& value) { return web::json_text(mask_for_log(value)); }

std::string masked_url(const std::string& url) { return floxen::sender::maskUrl(url); }

}  // namespace shell
}  // namespace plug
}  // namespace floxen
