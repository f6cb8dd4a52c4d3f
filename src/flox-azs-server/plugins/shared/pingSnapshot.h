// The station snapshot that a payment plugin's "<mount>/ping" answers: the node key, the clock, whether
// post-payment is offered, the products with their prices and one entry per selected dispenser with its state
// and products, a finished fill that awaits payment offered for post-payment. Protocols differ in the keys
// they check, the headers, the post-payment rule, what a column says about availability and how an offered
// fill is named; a plugin passes these choices in.
// Thread-safety: pure functions over the configuration block and records handed in; serve_snapshot serves
// one request of its application on the caller's thread, with its own controller connection; dispenser
// records are read live, without the record lock.
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/web/application.h"
#include "common/zarnik/zarnikData.h"
#include "common/zarnik/zarnikShm.h"
#include "flox-azs-server/plugins/shared/pluginBase.h"

namespace floxen {
namespace plug {
namespace shell {

// "offline", "ready" or "busy" for the record of dispenser num (null or another trkNum: "offline").
std::string column_status(const zarnik::data::trkState_t* rec, int num);

// What the snapshot needs besides the configuration block and the segment.
struct snapshot_rules {
    std::string nodeKey;
    bool postpaid = false;  // fills are offered for post-payment; also the top-level "postpaid"
    double ts = 0;          // request time, seconds since the epoch with fraction
    std::string date;       // local "%Y%m%d%H%M%S" read just after ts
};

// The live record of dispenser num, or null.
using record_fn = std::function<const zarnik::data::trkState_t*(int num)>;

// The "postpaidOrder" of an offered fill: its record, the dispenser number, the rules, and the price of the
// fill's product in the reply's "products" (0 when the product is not there).
using postpaid_order_fn = std::function<nlohmann::json(const zarnik::data::trkState_t& rec, int num,
                                                       const snapshot_rules& rules, int price)>;

struct snapshot_choices {
    postpaid_order_fn postpaid_order;
    // Each column also says "mode" ("prepaid", or "postpaid" for an offered fill) and "available" (ready, or
    // an offered fill).
    bool availability = false;
};

// The reply for `cfg`: the element k of "columns" is the dispenser at position k of the block's dispenser
// list when it matches (every one for "_ALL_", else the one whose number in decimal equals columnId);
// earlier positions that do not match are null. A fill is offered when its dispenser is busy in state 11,
// rules.postpaid holds, the record's workBusy is not 1 and bit 0 of its stateFlags is set.
nlohmann::json snapshot(const zarnik::data::acfg_data& cfg, const std::string& columnId, const snapshot_rules& rules,
                        const record_fn& record, const snapshot_choices& choices);

struct ping_choices {
    snapshot_choices snapshot;
    bool postpaid = false;          // the plugin's post-payment rule for this protocol
    bool check_api_key = false;     // the fourth apikey piece must equal the plugin's key
    bool language_headers = false;  // every answer carries Content-Encoding "utf-8" and Content-Language "ru"
};

// Serves one snapshot request of `app`: query "apikey" and "columnId" (a non-empty POST form field replaces
// each), the key checks, the dispenser number check, the configuration block over a controller connection
// of the request's own. 200 with the JSON; 407 keys, 400 columnId, 500 segment or Zarnik server, 404
// configuration block; refusals carry no body and are logged at error level under getLogId("/ping").
// The connection is closed on every path.
void serve_snapshot(web::application& app, pluginBase& plugin, const ping_choices& choices);

}  // namespace shell
}  // namespace plug
}  // namespace floxen
