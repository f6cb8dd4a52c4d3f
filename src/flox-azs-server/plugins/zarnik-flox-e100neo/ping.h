// The "/ping" sub-application of the E100 Neo plugin: the shared station snapshot behind the four-key check
// (node key, clock, post-payment offer, products with prices, every dispenser with its state, whether an
// order can be placed on it now and, for a finished fill that awaits payment, the fill under its transaction
// number) and the bare liveness answer of "/ping/l3".
// One request at a time per object; dispenser records are read live, without the record lock.
#pragma once

#include "flox-azs-server/plugins/shared/pingApp.h"
#include "flox-azs-server/plugins/shared/pingSnapshot.h"

namespace floxen {
namespace plug {
namespace e100neo {

class zarnikE100NeoPay;

// E100's snapshot choices: "mode" and "available" in every column; an offered fill as "postpaidId" (the
// transaction number in decimal), "volume", "cost" and "product".
shell::snapshot_choices e100_snapshot();

class ping : public shell::pingApp {
public:
    explicit ping(zarnikE100NeoPay& plugin);

    // The snapshot: query "apikey" and "columnId" (a non-empty POST form field replaces each). 200 with the
    // JSON; 407 keys (all four pieces after the first), 400 columnId, 500 segment or Zarnik server, 404
    // configuration block; refusals carry no body. Fills are offered under the plugin's postpay_allow.
    void get_ping() override;

private:
    zarnikE100NeoPay& e100;
};

}  // namespace e100neo
}  // namespace plug
}  // namespace floxen
