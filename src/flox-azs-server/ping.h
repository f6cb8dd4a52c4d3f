// The server's health page: /ping answers 412, /ping/l3 answers 200 when the Zarnik server accepts a
// connection, the dispenser-state segment is reachable and the agent's heartbeat in it is at most 120 s old,
// else 417. One request at a time, on its server object's worker thread.
#pragma once

#include <string>

#include "flox-azs-server/master.h"

namespace floxen {

class ping : public master {
public:
    explicit ping(floxen_server& srv);

    std::string url();
    // Completes the response itself: 200 or 417, no body; one error line with the reason of a 417.
    void get_l3_ping();
};

}  // namespace floxen
