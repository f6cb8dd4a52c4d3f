// The rig of the callback tests: the PROIL stand (emulator, server object, plugin, segment of a scratch
// folder) with the real dispenser-state agent following the emulator's monitoring stream into that segment,
// a fake provider behind the plugin's baseurl, and a way to run one request through a callback
// sub-application of the test's own (so a test can shorten its waits and attempts). One test thread; a
// second thread may run a request through another callback object at the same time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "fake_provider.h"
#include "flox-azs-server/plugins/zarnik-flox-proil/callbacks.h"
#include "stand.h"
#include "support/agent_process.h"

namespace cbtest {

// True once cond() holds, polling for up to `ms` milliseconds.
bool wait_for(const std::function<bool()>& cond, int ms = 10000);

// One request through `app` (a root application of the test's own): `target` is the path under "/callback"
// with its query. Returns when the handler returns, that is after any work it does after answering.
proiltest::answer call(web::application& app, const std::string& method, const std::string& target,
                       const std::string& body = "");

struct rig_options {
    zarnik::emu::station_config station = zarnik::emu::station_config::defaults();
    bool with_agent = true;
    proiltest::plugin_factory make_plugin;  // empty: the PROIL plugin
    std::string settings_root = "PROIL";    // the object of the plugin's settings that holds its keys
};

class rig {
public:
    explicit rig(rig_options o = {});
    ~rig();

    proiltest::stand& st() { return *stand_; }
    zarnik::emu::emulator& emu() { return *stand_->emu(); }
    fake_provider::server& provider() { return provider_; }
    zarnik::data::trkState_t& record(int n) { return stand_->record(n); }
    const ztest::log_capture& logs() { return stand_->logs(); }

    // A callback object over the stand's PROIL plugin with short waits and attempts (see rig.cpp).
    std::unique_ptr<floxen::plug::proil::callback> make_callback();
    // The same short waits and attempts for a callback object of another plugin.
    static void shorten(floxen::plug::shell::callbackApp& cb);

    // Waits until the agent shows dispenser n with `status` in the segment.
    bool wait_status(int n, int status, int ms = 10000);

    // Tags dispenser n's record as the order intake would (under the record lock).
    void tag(int n, const std::string& id, const std::string& extId, zarnik::data::order_status_type state);

private:
    fake_provider::server provider_;  // first: the plugin's baseurl names it
    std::unique_ptr<proiltest::stand> stand_;
    std::unique_ptr<ztest::agent_process> agent_;
    std::string paysys_;  // the payment system written into a tag
};

// The stand's keys in the query and the body of a callback request.
std::string apikey_query();
nlohmann::json keyed_body(nlohmann::json fields, const std::string& appName = "PROIL");

}  // namespace cbtest
