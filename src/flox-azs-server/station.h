// The server's station page: /station/prices and /station/config give the station's fuel prices and dispenser
// configuration as JSON, read from the Zarnik server's configuration block, to a caller presenting the node
// key (?key=). One request at a time, on its server object's worker thread.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "common/zarnik/zarnikData.h"
#include "flox-azs-server/master.h"

namespace floxen {

class station : public master {
public:
    explicit station(floxen_server& srv);

    std::string url();
    // 200 with the JSON reply; 407 for a missing or wrong key, 500 when the Zarnik server is unreachable,
    // 404 when the configuration block was not read; error statuses carry no body.
    void get_prices();
    void get_config();

    // The page replies for a configuration block, node key and request time (seconds since the epoch, with
    // fraction): prices_document, and config_document with "Hand" (stationDocs.h).
    static nlohmann::json prices_reply(const zarnik::data::acfg_data& cfg, const std::string& nodeKey, double ts);
    static nlohmann::json config_reply(const zarnik::data::acfg_data& cfg, const std::string& nodeKey, double ts);

private:
    void serve(bool prices);
};

}  // namespace floxen
