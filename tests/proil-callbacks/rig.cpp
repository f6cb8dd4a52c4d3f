/*
 * Builds the station the callback tests run against and pushes single requests through a callback
 * application. The rig constructor starts the stand with settings that point the plugin at the
 * fake provider, then, if asked, the agent, and in that case returns only once dispenser 1 is
 * visible in the segment, so a test can read records at once. Teardown goes the other way, agent
 * before stand.
 */
#include "rig.h"

#include <ctime>
#include <stdexcept>
#include <thread>
#include <vector>

#ifndef ZARNIK_TRKAGENT_BIN
#error "ZARNIK_TRKAGENT_BIN must name the agent program"
#endif

namespace cbtest {

bool wait_for(const std::function<bool()>& cond, int ms) {
    // The condition is tested before each 10 ms sleep and once more at the end: ms = 25 gives two
    // sleeps and three tests, ms below 10 a single test.
    for (int i = 0; i < ms / 10; ++i) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return cond();
}

proiltest::answer call(web::application& app, const std::string& method, const std::string& target,
                       const std::string& body) {
    proiltest::answer a;
    web::http::header_list headers;
    if (!body.empty()) headers.push_back({"Content-Type", "application/json"});
    // The response callback writes into the local answer by reference, so the context is detached
    // from app and dropped before the answer is returned. If a handler responds more than once,
    // the last response stays.
    auto ctx = std::make_shared<web::http::context>(
        web::http::request(method, target, headers, body, "127.0.0.1"), [&a](const web::http::response& r, bool) {
            a.status = r.status();
            a.headers = r.headers();
            a.body = r.body();
        });
    std::string path = ctx->request().path_info();
    if (path == "/") path.clear();
    app.assign_context(ctx);
    app.main(path);
    app.assign_context(nullptr);
    ctx.reset();
    return a;
}

rig::rig(rig_options o) {
    proiltest::stand_options so;
    so.station = o.station;
    so.make_plugin = o.make_plugin;
    paysys_ = o.settings_root;
    so.plugin_settings = {{o.settings_root,
                           {{"key", proiltest::kKey},
                            {"proxykey", proiltest::kProxy},
                            {"baseurl", provider_.base_url()}}}};
    stand_ = std::make_unique<proiltest::stand>(so);
    if (o.with_agent) {
        // The agent is given the stand's segment folder and the emulator's monitor port, so the
        // stand has to exist first.
        agent_ = std::make_unique<ztest::agent_process>(ZARNIK_TRKAGENT_BIN, stand_->segment_folder(), emu().monitor_port());
        st().server().ctl.__try_Shm_Available();
        const bool live = wait_for([&] {
            return record(1).trkNum == 1 && record(1).status == 3 && st().server().ctl.getZarDrvVer() != -1;
        });
        if (!live) {
            // A throw here skips ~rig(), but the members already built are destroyed in reverse
            // order of declaration, which still ends the agent before the stand.
            throw std::runtime_error("the agent does not fill the segment (dispenser 1: number " +
                                     std::to_string(record(1).trkNum) + ", state " + std::to_string(record(1).status) +
                                     "): " + agent_->log());
        }
    }
}

rig::~rig() {
    agent_.reset();  // before the stand removes the segment
    stand_.reset();
}

std::unique_ptr<floxen::plug::proil::callback> rig::make_callback() {
    auto cb = std::make_unique<floxen::plug::proil::callback>(st().plugin());
    shorten(*cb);
    return cb;
}

void rig::shorten(floxen::plug::shell::callbackApp& cb) {
    cb.auth_timeout = 2;
    cb.completed_plan = {3, 1, 5};
    cb.canceled_plan = {3, 1, 5};
    cb.push_plan = {5, 1, 5};
    cb.waits.unpaid_confirm = 200;
    cb.waits.command_wait = 200;
    cb.waits.settle_wait = 100;
}

bool rig::wait_status(int n, int status, int ms) {
    return wait_for([&] { return record(n).status == status; }, ms);
}

void rig::tag(int n, const std::string& id, const std::string& extId, zarnik::data::order_status_type state) {
    int err = 0;
    if (!zarnik::data::set_PayTypeTrkPtr(&record(n), "A1", paysys_, id, extId, "", state,
                                         static_cast<int>(std::time(nullptr)), err)) {
        throw std::runtime_error("record not tagged");
    }
}

std::string apikey_query() { return "?apikey=" + proiltest::stand::full_apikey(); }

nlohmann::json keyed_body(nlohmann::json fields, const std::string& appName) {
    fields["appName"] = appName;
    return fields;
}

}  // namespace cbtest
