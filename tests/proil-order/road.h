// What the order road tests of every plugin share: the emulator connection's commands, the reports that
// reached one path of the fake provider, waiting for a dispenser's state, one request through an order
// object of its own, and the fixture of the stand with its segment mirror. One test thread per call.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/web/http.h"
#include "emulator.h"
#include "fake_provider.h"
#include "mirror.h"
#include "stand.h"

namespace ordertest {

// The command names of a connection's lines ("@!PSET;NUM=1;..." gives "PSET").
inline std::vector<std::string> names(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines) out.push_back(l.substr(2, l.find(';') - 2));
    return out;
}

inline bool has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The lines of the first emulator connection that carried `command`; empty when none did.
inline std::vector<std::string> lines_with(zarnik::emu::emulator& emu, const std::string& command) {
    for (std::size_t i = 0; i < emu.connection_count(); ++i) {
        auto lines = emu.received(i);
        for (const auto& l : lines) {
            if (l.rfind("@!" + command + ";", 0) == 0) return lines;
        }
    }
    return {};
}

// The requests the provider received on `path`, in order.
inline std::vector<fake_provider::recorded_request> requests_to(const fake_provider::server& peer,
                                                                const std::string& path) {
    std::vector<fake_provider::recorded_request> out;
    for (auto& r : peer.requests()) {
        if (r.path == path) out.push_back(r);
    }
    return out;
}

// True once dispenser n of the emulator shows `status`, false after `ms` milliseconds.
inline bool wait_status(zarnik::emu::emulator& emu, int n, int status, int ms = 10000) {
    for (int i = 0; i < ms / 10; ++i) {
        if (emu.model().dispenser(n).status == status) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// One POST through its own order object `app` (path under "/order", query with the keys), as the server's
// pool gives each concurrent request one.
template <class App>
proiltest::answer call_on(App& app, const std::string& path, const std::string& query, const nlohmann::json& body) {
    proiltest::answer a;
    web::http::header_list headers{{"Content-Type", "application/json"}};
    auto ctx = std::make_shared<web::http::context>(
        web::http::request("POST", "/order" + path + query, headers, body.dump(), "127.0.0.1"),
        [&a](const web::http::response& r, bool) {
            a.status = r.status();
            a.body = r.body();
        });
    app.assign_context(ctx);
    app.main(path);
    app.assign_context(nullptr);
    return a;
}

// The fixture of an order road test: the stand, the segment mirror playing the agent, the fake provider as
// the plugin's peer, and the requests and reads the tests make. Public, so that the rows of a table-driven
// test can act on it.
class road : public ::testing::Test {
public:
    // Opens the stand of `o` with its plugin factory `o.make_plugin` (which must be set), the station sped up
    // for the road and then tuned by `tune` (may be empty).
    void open(proiltest::stand_options o, const std::function<void(zarnik::emu::station_config&)>& tune) {
        o.station.fuel_rate = 1000;
        o.station.nozzle_delay_ms = 100;
        if (tune) tune(o.station);
        mirror.reset();
        st = std::make_unique<proiltest::stand>(o, o.make_plugin);
        mirror = std::make_unique<segment_mirror>(*st->emu(), st->segment_folder() + "/trkagent.mem");
        mirror->sync();
    }
    void TearDown() override {
        mirror.reset();
        st.reset();
    }

    proiltest::answer intake(const nlohmann::json& body) { return st->call("POST", "/order" + keys(), body.dump()); }
    proiltest::answer exec(const nlohmann::json& body) {
        return st->call("POST", "/order/fueling" + keys(), body.dump());
    }
    // Runs the execution on a thread of its own, so the test can act on the station meanwhile.
    std::future<proiltest::answer> exec_async(const nlohmann::json& body) {
        return std::async(std::launch::async, [this, body] { return exec(body); });
    }

    // The lines of the emulator connection that carried `command`.
    std::vector<std::string> lines_with(const std::string& command) { return ordertest::lines_with(*st->emu(), command); }
    std::vector<fake_provider::recorded_request> reports(const std::string& path) { return requests_to(peer, path); }
    bool wait_status(int n, int status, int ms = 10000) { return ordertest::wait_status(*st->emu(), n, status, ms); }
    // Back to an idle dispenser 1 without faults.
    void reset_station() {
        st->emu()->clear_faults();
        st->emu()->model().update(1, [](zarnik::emu::dispenser_state& d) {
            d.status = 3;
            d.work_busy = 0;
            d.work_wplace = 0;
            d.assigned_wplace = 0;
            d.state_flags = 0;
            d.autocafe_flag = 0;
            d.e2_flag = 0;
        });
        mirror->sync();
    }

    fake_provider::server peer;
    std::unique_ptr<proiltest::stand> st;
    std::unique_ptr<segment_mirror> mirror;

private:
    static std::string keys() { return "?apikey=" + proiltest::stand::full_apikey(); }
};

}  // namespace ordertest
