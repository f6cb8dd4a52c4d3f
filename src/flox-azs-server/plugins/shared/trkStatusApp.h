// The dispenser status and lock service of the payment plugins that offer it ("<mount>/ping"): behind the
// caller's four keys it answers the state of one dispenser, or of all of them ("_ALL_"), as JSON status
// objects built from the dispenser-state segment, and for one dispenser sets or clears the temporary block
// of order acceptance (__lock "setLock" / "resetLock"). "<mount>/ping/l3" is the liveness check of the link
// to the Zarnik server, the segment and the dispenser-state agent. A plugin attaches it over its own plugin
// object: the keys, the post-payment rule and the log modules are the plugin's.
// Thread-safety: one request at a time per object. The segment is read without the record lock (values may
// change between two reads of one request); orderBlock is written only under the record lock.
#pragma once

#include <nlohmann/json.hpp>

#include "flox-azs-server/plugins/shared/pingApp.h"

namespace floxen {
namespace plug {
namespace shell {

class trkStatusApp : public pingApp {
public:
    explicit trkStatusApp(pluginBase& plugin) : pingApp(plugin) {}

    // The status request: query (and, for POST, non-empty form fields) apikey, columnId, orderId, __lock.
    // 200/201/406/409/410/411/404 with the status object (or "_ALL_" object of them keyed "1".."32");
    // refusals without body: 407 keys, 500 segment, 400 columnId or record number, 404 no status object.
    // Every answer carries Content-Encoding "utf-8" and Content-Language "ru".
    void get_ping() override;
    // 200 with no body when floxen::check_liveness passes, else 417 (no body, the text in the log).
    void get_l3_ping() override;

    // The status object of dispenser n into `out` and its status code into `code`; 0, or -1 when the
    // record is missing (code 500), never reported (code 404) or of another number (code 404), `out` then
    // untouched. A record in state 11 is read again after unpaid_recheck_ms.
    int _trkStatus_Response(int n, nlohmann::json& out, int& code);

    // Pause before the second look at a dispenser that awaits payment; fixed by the protocol, a test may
    // shorten it.
    int unpaid_recheck_ms = 500;
};

}  // namespace shell
}  // namespace plug
}  // namespace floxen
