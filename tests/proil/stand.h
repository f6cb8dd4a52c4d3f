// A payment plugin in-process for tests (PROIL unless the options name another plugin): a scratch folder, the station-controller emulator on an ephemeral
// port, a real server object (no plugin list, a database profile at a closed port) with the plugin built on
// it, the dispenser-state segment of the scratch folder filled by the test, a recorder of every log line,
// and a way to run one request through the plugin's dispatch and read the answer. One test thread.
#pragma once

#include <sys/ipc.h>
#include <sys/shm.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/web/http.h"
#include "common/web/log.h"
#include "common/web/service.h"
#include "common/zarnik/floxSender.h"
#include "common/zarnik/zarnikShm.h"
#include "emulator.h"
#include "flox-azs-server/floxen_server.h"
#include "flox-azs-server/jobber/FloxJobber.h"
#include "flox-azs-server/plugins/zarnik-flox-proil/zarnikProilPay.h"
#include "support/log_capture.h"
#include "support/loopback.h"

namespace proiltest {

struct answer {
    int status = 0;
    web::http::header_list headers;
    std::string body;
    std::string header(const std::string& name) const;
};

// A scratch folder under $ZTEST_TMP (or /tmp), removed at the end.
class scratch {
public:
    scratch();
    ~scratch();
    const std::string& path() const { return path_; }
    std::string write(const std::string& name, const std::string& text) const;

private:
    std::string path_;
};

// The keys the stand's plugin and server use.
inline constexpr char kNode[] = "NODE-7";
inline constexpr char kKey[] = "NODEAPI-205";
inline constexpr char kProxy[] = "PROXY-9";

// Makes the stand's plugin object over the stand's server object, sender, job runner and service.
using plugin_factory = std::function<std::unique_ptr<floxen::plug::shell::pluginBase>(
    floxen::floxen_server&, floxen::sender::FloxSender&, floxen::jobs::FloxJobber&, web::service&, nlohmann::json&)>;

// A factory of plugin class P.
template <class P>
plugin_factory factory_of() {
    return [](floxen::floxen_server& srv, floxen::sender::FloxSender& snd, floxen::jobs::FloxJobber& job,
              web::service& svc, nlohmann::json& settings) -> std::unique_ptr<floxen::plug::shell::pluginBase> {
        return std::make_unique<P>(srv, snd, job, svc, settings);
    };
}

struct stand_options {
    plugin_factory make_plugin;      // empty: the PROIL plugin
    nlohmann::json plugin_settings;  // the plugin's settings file content; null: the keys above under settings_root
    std::string settings_root = "PROIL";
    bool server_postpay = true;      // flox.postpay_allow
    bool emulator = true;
    zarnik::emu::station_config station = zarnik::emu::station_config::defaults();
    int zarnik_port = 0;  // used when emulator is false (0: a closed port)
    std::string tmp_path;  // the server's tmp_path; empty: segment_folder()
};

// The segment a stand makes for itself: detached and removed when it goes. A member rather than the stand's
// own destructor's work, so that a stand whose plugin throws in the constructor leaves no segment either.
struct own_segment {
    own_segment() = default;
    ~own_segment() { reset(); }
    own_segment(const own_segment&) = delete;
    own_segment& operator=(const own_segment&) = delete;
    void reset();
    int id = -1;
    zarnik::data::sharedTrk_t* at = nullptr;
};

class stand {
public:
    // A stand with the plugin of o.make_plugin, or PROIL's (inline: a test program of another plugin that
    // names its own factory does not link PROIL's code).
    explicit stand(stand_options o = {})
        : stand(o, o.make_plugin ? o.make_plugin : factory_of<floxen::plug::proil::zarnikProilPay>()) {}
    // A stand with the plugin `make` builds.
    stand(stand_options o, const plugin_factory& make);
    ~stand();

    // Runs one request through the plugin: `target` is the path under the mount path with its query.
    answer call(const std::string& method, const std::string& target, const std::string& body = "",
                const std::string& content_type = "application/json");

    // The live record of dispenser n of the scratch folder's segment.
    zarnik::data::trkState_t& record(int n);
    // The header of that segment (the agent's heartbeat).
    zarnik::data::zarStatus_t& header();

    // REQUIRES: the stand made the PROIL plugin (no make_plugin).
    floxen::plug::proil::zarnikProilPay& plugin() {
        return dynamic_cast<floxen::plug::proil::zarnikProilPay&>(*plugin_);
    }
    floxen::plug::shell::pluginBase& base_plugin() { return *plugin_; }
    floxen::floxen_server& server() { return *server_; }
    zarnik::emu::emulator* emu() { return emu_.get(); }
    ztest::log_capture& logs() { return logs_; }
    const scratch& dir() const { return dir_; }
    // The sub-folder of dir() whose "trkagent.mem" keys the stand's segment.
    const std::string& segment_folder() const { return segFolder_; }

    // The whole apikey query value with the stand's keys.
    static std::string full_apikey() { return std::string("A1,") + kProxy + "," + kNode + "," + kKey; }

private:
    ztest::log_capture logs_;
    scratch dir_;
    // Bound, never listening, while the stand lives: no parallel test can take these ports meanwhile.
    ztest::closed_port dbClosed_;
    std::unique_ptr<ztest::closed_port> zarnikClosed_;
    // The emulator's command port, kept while the stand lives: requests go on dialling it while the emulator
    // refuses connections, and must meet no parallel test's server there.
    ztest::held_port zarnikHeld_;
    std::string segFolder_;
    own_segment seg_;
    std::unique_ptr<zarnik::emu::emulator> emu_;
    std::unique_ptr<web::service> service_;
    std::unique_ptr<floxen::floxen_server> server_;
    floxen::sender::FloxSender sender_;
    floxen::jobs::FloxJobber jobber_;
    std::unique_ptr<floxen::plug::shell::pluginBase> plugin_;
};

// A stand with plugin class P whose settings file holds `settings` (null: the stand's keys under `root`).
template <class P>
std::unique_ptr<stand> stand_of(const std::string& root, nlohmann::json settings = nullptr, bool server_postpay = true) {
    stand_options o;
    o.settings_root = root;
    o.plugin_settings = std::move(settings);
    o.server_postpay = server_postpay;
    return std::make_unique<stand>(std::move(o), factory_of<P>());
}

// RFC 4122 version 3 of `name` in the OID namespace, computed with OpenSSL's MD5 (independent of the plugin).
std::string independent_v3(const std::string& name);

// True when no captured line holds any of the stand's keys.
bool no_keys_in(const std::vector<std::string>& lines, std::string* offending = nullptr);

}  // namespace proiltest
