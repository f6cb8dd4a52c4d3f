// What the order road tests of every plugin share: the emulator connection's commands, the reports that
// reached one path of the fake provider, waiting for a dispenser's state, one request through an order
// object of its own, and the fixture of the stand with its segment mirror. One test thread per call.
#pragma once

#include <algorithm>
#include <chrono>
#include <ctime>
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

    // An intake that waits before it tags: prepaid, the segment keeps the dispenser's state, so the wait for
    // the reservation runs its 4 to 5 s; post-paid, on a fill of 5 l made on `trk` that `name_fill` names in
    // the body, the preliminary lock is answered 3 s late. `before` is the time just before the request.
    struct waited_intake {
        proiltest::answer answer;
        long before;
    };
    struct wait_row {
        const char* what;
        int trk;
        bool postpaid;
    };
    static std::vector<wait_row> wait_rows() {
        return {{"prepaid, the dispenser never shows the reservation", 1, false},
                {"post-paid, the lock answered after 3 s", 2, true}};
    }
    waited_intake intake_after_a_wait(nlohmann::json body, const wait_row& r,
                                      const std::function<void(nlohmann::json&, int tr)>& name_fill) {
        if (r.postpaid) {
            name_fill(body, st->emu()->model().fill_unpaid(r.trk, 92, 5000));
            st->emu()->fault_on("WPWRK", zarnik::emu::fault::delayed(std::chrono::milliseconds(3000)));
        }
        mirror->sync();
        if (!r.postpaid) mirror->pause(true);
        const long before = static_cast<long>(std::time(nullptr));
        proiltest::answer a = intake(body);
        mirror->pause(false);
        return {a, before};
    }

    // For a protocol that chooses the road on the dispenser's state after the price check: a fill paid at the
    // cash desk while the price request is answered makes a prepaid order, and one finished meanwhile is no
    // order for a prepaid road. `open_station` starts the stand; `order(trk, vol)` is the protocol's order.
    void expect_road_from_the_state_after_the_price_check(const std::function<void()>& open_station,
                                                           const std::function<nlohmann::json(int, double)>& order) {
        using E = zarnik::emu::emulator;
        struct row {
            const char* what;
            bool fill_before;                // an unpaid fill the order names is there from the start
            std::function<void(E&)> during;  // while GETPRS waits for its answer
            int http;
            std::string msg;
            bool reserved;  // PWORK was sent
        };
        const std::vector<row> rows = {
            {"fill paid at the cash desk meanwhile", true, [](E& e) { e.model().settle(1); }, 200,
             "Заказ зарегистрирован", true},
            {"fill finished meanwhile", false, [](E& e) { e.model().fill_unpaid(1, 92, 2000); }, 400,
             "Режим постоплаты : ТРК занята. Не закончен расчет по предыдущему отпуску.(Обратитесь к оператору)",
             false},
        };
        for (const auto& r : rows) {
            SCOPED_TRACE(r.what);
            open_station();
            nlohmann::json body = order(1, 2);
            if (r.fill_before) body["trannum"] = std::to_string(st->emu()->model().fill_unpaid(1, 92, 2000));
            mirror->sync();
            st->emu()->fault_on("GETPRS", zarnik::emu::fault::delayed(std::chrono::milliseconds(1500)));
            auto pending = std::async(std::launch::async, [this, body] { return intake(body); });
            bool asked = false;
            for (int i = 0; i < 1000 && !asked; ++i) {
                for (const auto& l : st->emu()->received_all()) asked = asked || l.rfind("@!GETPRS;", 0) == 0;
                if (!asked) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            EXPECT_TRUE(asked);
            r.during(*st->emu());
            mirror->sync();
            const auto a = pending.get();
            EXPECT_EQ(a.status, r.http) << a.body;
            const nlohmann::json j = nlohmann::json::parse(a.body);
            EXPECT_EQ(j["msg"], r.msg);
            EXPECT_EQ(!lines_with("PWORK").empty(), r.reserved);
            EXPECT_FALSE(j.contains("postpay") && j["postpay"] == true) << j;
            TearDown();
        }
    }

    // The lines of the emulator connection that carried `command`.
    std::vector<std::string> lines_with(const std::string& command) { return ordertest::lines_with(*st->emu(), command); }
    std::vector<fake_provider::recorded_request> reports(const std::string& path) { return requests_to(peer, path); }
    bool wait_status(int n, int status, int ms = 10000) { return ordertest::wait_status(*st->emu(), n, status, ms); }
    // True once the emulator has received `count` request lines starting with `prefix` in all, false after
    // `ms` milliseconds.
    bool wait_line(const std::string& prefix, std::size_t count = 1, int ms = 20000) {
        for (int i = 0; i < ms / 10; ++i) {
            const auto lines = st->emu()->received_all();
            const auto seen = std::count_if(lines.begin(), lines.end(),
                                            [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
            if (static_cast<std::size_t>(seen) >= count) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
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
