// The server's status page for a person: uptime, the link to the Zarnik server, access to the dispenser-state
// segment and the outcome of plugin loading, as HTML. One request at a time, on its server object's worker
// thread.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "flox-azs-server/master.h"

namespace floxen {

class status : public master {
public:
    explicit status(floxen_server& srv);

    std::string url();
    // Always 200 with the page; failed checks only turn their rows to ERROR (after one error line).
    void srv_status();

    // The page for the given outcome. Every text taken from `stat` is HTML-escaped.
    static std::string render(const nlohmann::json& stat, const std::string& uptime, bool link, bool shm,
                              bool plugins);
};

}  // namespace floxen
