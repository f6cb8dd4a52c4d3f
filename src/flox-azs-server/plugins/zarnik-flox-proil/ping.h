// The "/ping" sub-application of the PROIL plugin: the shared station snapshot (node key, clock,
// post-payment offer, products with prices, every dispenser with its state and products, finished fills
// offered for post-payment under a name-based identifier) and the bare liveness answer of "/ping/l3".
// One request at a time per object; dispenser records are read live, without the record lock.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "common/zarnik/zarnikData.h"
#include "flox-azs-server/plugins/shared/pingApp.h"
#include "flox-azs-server/plugins/shared/pingSnapshot.h"

namespace floxen {
namespace plug {
namespace proil {

class zarnikProilPay;

using shell::column_status;
using shell::record_fn;
using shell::snapshot_rules;

// The shared snapshot with PROIL's offer: "postpaidId" (the version-3 UUID of "node&trannum&trk"), "rnn",
// "volume", "cost" and "product".
nlohmann::json snapshot(const zarnik::data::acfg_data& cfg, const std::string& columnId, const snapshot_rules& rules,
                        const record_fn& record);

class ping : public shell::pingApp {
public:
    explicit ping(zarnikProilPay& plugin);

    // The snapshot: query "apikey" and "columnId" (a non-empty POST form field replaces each). 200 with the
    // JSON; 407 credentials, 400 columnId, 500 segment or Zarnik server, 404 configuration block; refusals
    // carry no body. Every answer has Content-Encoding "utf-8" and Content-Language "ru". Fills are offered
    // when the server's global post-payment rule and the plugin's postpay_allow both hold.
    void get_ping() override;

private:
    zarnikProilPay& proil;
};

}  // namespace proil
}  // namespace plug
}  // namespace floxen
