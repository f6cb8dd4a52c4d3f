// The application server object: the one web application of flox-azs-server. Its constructor sets up the whole
// station side (settings, database profile and pool, the embedded controller client, sender, job runner,
// plugins, the server's own pages); afterwards it is the plugins' view of the station through the accessors and
// the public member `ctl` below. The web layer builds one object per concurrent request; an object serves one
// request at a time and shares no state with the others, so it needs no locks of its own. Everything but `ctl`
// is read-only after construction.
#pragma once

#include <ctime>
#include <string>

#include <nlohmann/json.hpp>

#include "common/db/PGConnection.h"
#include "common/web/application.h"
#include "common/web/service.h"
#include "common/zarnik/floxSender.h"
#include "common/zarnik/zarnikCtl.h"
#include "common/zarnik/zarnikDBInterface.h"
#include "flox-azs-server/PluginLoader.h"
#include "flox-azs-server/jobber/FloxJobber.h"

namespace floxen {

// One entry of the plugin list flox.modules while it is processed.
struct modInfo {
    std::string api;
    std::string plugin;
    std::string path;
    std::string description;
    std::string cf;
    bool enabled = true;
};

class ping;
class status;

class floxen_server : public web::application {
public:
    // Does the whole set-up (see the class comment). Failures of the database profile, the database and single
    // plugins are logged and leave the object working (without database, or in limited mode without plugins).
    explicit floxen_server(web::service& srv);
    // Releases every plugin object through its own library first, then the other members.
    ~floxen_server();

    floxen_server(const floxen_server&) = delete;
    floxen_server& operator=(const floxen_server&) = delete;

    // The application name "flox": first component of the log module names of the server and the plugins.
    const char* get_appName() const { return appName.c_str(); }
    // The station node key (flox.Id, may be empty: then every key check refuses).
    const char* get_nodeKey() const { return nodeKey.c_str(); }
    bool node_is_postpay() const { return postpay; }
    bool is_prncheck_manual() const { return prncheck; }
    int send_timeout() const { return sendTimeout; }
    int recv_timeout() const { return recvTimeout; }
    // The database interface opened from the database profile; status() is false when there is no pool.
    zarnik::database::DBInterface& zarnik_db() { return db; }
    common::db::PGConnection_Params& db_conn_params() { return dbParams; }
    // False when the profile file exists but could not be read or parsed (then no pool was opened).
    bool is_setdb_params() const { return dbParamsSet; }
    plug::PluginLoader& loader() { return pluginLoader; }
    // {"plugins": {"loaded": bool, "list": [entries with their load outcome]}}.
    nlohmann::json& stat() { return status; }
    // Seconds since the object was ready.
    long uptime() const { return static_cast<long>(std::time(nullptr) - startTime); }

    // Root path + "/" + p; an empty p stands for the root suffix (a copy of the root path).
    std::string root(std::string p);
    // Answers the server's empty path with 410 and no body.
    void default_response();
    // Loads and mounts the plugins of flox.modules. Throws common::except::Exception "Не удалось прочитать
    // список плагинов" when the list is missing or not an array.
    void init_plugins();

private:
    void setup_database();
    void setup_ctl();

    std::string rootPath;
    bool postpay = false;
    time_t startTime = 0;
    std::string appName = "flox";
    std::string nodeKey;
    std::string modPath;
    bool prncheck = false;
    int sendTimeout = 10;
    int recvTimeout = 10;
    plug::PluginLoader pluginLoader;
    floxen::sender::FloxSender sender;
    floxen::jobs::FloxJobber jobber;
    nlohmann::json status;
    std::string profilesPath;
    std::string profileName;
    common::db::PGConnection_Params dbParams;
    zarnik::database::DBInterface db;
    bool dbParamsSet = true;

public:
    // The embedded controller client: the Zarnik server's address and the workplace that pages and plugins
    // copy into their own connections, and the attachment of the dispenser-state segment they read through
    // it. Used only by requests of this object (one at a time).
    zarnik::ctl::zarnikCtl ctl;

private:
    friend class ping;
    friend class status;

    std::string rootSuffix;
};

}  // namespace floxen
