// The "/ping" sub-application of the PROIL plugin: the station snapshot the provider's application polls
// (node key, clock, post-payment offer, products with prices, every dispenser with its state and products,
// finished fills offered for post-payment) and the bare liveness answer of "/ping/l3".
// One request at a time per object; dispenser records are read live, without the record lock.
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/zarnik/zarnikData.h"
#include "common/zarnik/zarnikShm.h"
#include "flox-azs-server/plugins/shared/pingApp.h"

namespace floxen {
namespace plug {
namespace proil {

class zarnikProilPay;

// "offline", "ready" or "busy" for the record of dispenser num (null or another trkNum: "offline").
std::string column_status(const zarnik::data::trkState_t* rec, int num);

// What the snapshot needs besides the configuration block and the segment.
struct snapshot_rules {
    std::string nodeKey;
    bool postpaid = false;  // the server's global post-payment rule and the plugin's postpay_allow, both on
    double ts = 0;          // request time, seconds since the epoch with fraction
    std::string date;       // local "%Y%m%d%H%M%S" read just after ts
};

// The live record of dispenser num, or null.
using record_fn = std::function<const zarnik::data::trkState_t*(int num)>;

// The reply of /ping for `cfg`: the element k of "columns" is the dispenser at position k of the block's
// dispenser list when it matches (every one for "_ALL_", else the one whose number in decimal equals
// columnId); earlier positions that do not match are null.
nlohmann::json snapshot(const zarnik::data::acfg_data& cfg, const std::string& columnId, const snapshot_rules& rules,
                        const record_fn& record);

class ping : public shell::pingApp {
public:
    explicit ping(zarnikProilPay& plugin);

    // The snapshot: query "apikey" and "columnId" (a non-empty POST form field replaces each). 200 with the
    // JSON; 407 credentials, 400 columnId, 500 segment or Zarnik server, 404 configuration block; refusals
    // carry no body. Every answer has Content-Encoding "utf-8" and Content-Language "ru".
    void get_ping() override;

private:
    zarnikProilPay& proil;
};

}  // namespace proil
}  // namespace plug
}  // namespace floxen
