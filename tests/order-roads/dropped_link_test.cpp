// The Zarnik server closing the run's connection right after a start command, for every payment plugin:
// the run must notice the closed link, connect anew and either start the dispenser there or, when every
// start fails, stop, test and release it there, so that the dispenser is never left reserved. In-process
// stand of the order road tests: the emulator, the segment mirror playing the agent, the fake provider.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "e100stand.h"
#include "fake_provider.h"
#include "flox-azs-server/plugins/zarnik-flox-kedrol/zarnikKedrolPay.h"
#include "flox-azs-server/plugins/zarnik-flox-proil/zarnikProilPay.h"
#include "road.h"
#include "stand.h"

namespace {

using nlohmann::json;
using ordertest::names;
using zarnik::emu::fault;

// What differs between the plugins for this road: their stand and where their final reports go.
struct plugin_road {
    const char* name;
    std::function<proiltest::stand_options(const std::string& baseurl)> options;
    std::string canceled;   // the provider path of the cancellation report
    std::string completed;  // the provider path of the completion report
};

json plugin_settings(const std::string& baseurl) {
    return {{"key", proiltest::kKey},       {"proxykey", proiltest::kProxy}, {"baseurl", baseurl},
            {"volume_send_interval", 1},    {"trk_start_wait", 120}};
}

proiltest::stand_options under(const char* root, proiltest::plugin_factory make, json settings) {
    proiltest::stand_options o;
    o.settings_root = root;
    o.plugin_settings = {{root, std::move(settings)}};
    o.make_plugin = std::move(make);
    return o;
}

const std::vector<plugin_road>& plugins() {
    static const std::vector<plugin_road> all = {
        {"PROIL",
         [](const std::string& url) {
             return under("PROIL", proiltest::factory_of<floxen::plug::proil::zarnikProilPay>(), plugin_settings(url));
         },
         "/orders/cb/cancel", "/orders/cb/complete"},
        {"E100NEO",
         [](const std::string& url) {
             return under("E100NEO", e100test::e100_factory(), plugin_settings(url));
         },
         "/refueling/cb/canceled", "/refueling/cb/complete"},
        {"KEDROL",
         [](const std::string& url) {
             json s = plugin_settings(url);
             s.update({{"send_attempts", 2}, {"send_pause", 1}, {"send_timeout", 5}, {"resend_wait", 1},
                       {"resend_incr_step", 1}, {"resend_max_wait", 2}});
             return under("KEDROL", proiltest::factory_of<floxen::plug::kedrol::zarnikKedrolPay>(), s);
         },
         "/order/canceled", "/order/completed"},
    };
    return all;
}

json order_body(const char* appName) {
    return {{"appName", appName}, {"id", "ID-1"},  {"orderid", "EXT-1"}, {"token", "TOK-1"},
            {"trk", 1},           {"prodcod", 92}, {"paycod", 11},       {"price", 52.1},
            {"vol", 2},           {"cbAuthToken", "CB-7"}};
}

class DroppedLink : public ordertest::road {
protected:
    // The command names of every emulator connection opened from connection `first` on, one list each.
    std::vector<std::vector<std::string>> connections_from(std::size_t first) {
        std::vector<std::vector<std::string>> out;
        for (std::size_t i = first; i < st->emu()->connection_count(); ++i) out.push_back(names(st->emu()->received(i)));
        return out;
    }
};

TEST_F(DroppedLink, StartCommandAnsweredByAClosedConnection) {
    using conns = std::vector<std::vector<std::string>>;
    const std::vector<std::string> start = {"REGM", "PSET"};
    struct row {
        const char* what;
        int closes;  // how many PSET the server answers by closing (-1: every one)
        conns run;   // the run's connections, one per line, in order
        bool completed;
    };
    const std::vector<row> rows = {
        {"closed after every start", -1,
         {start, start, start, start, start, {"REGM", "STOP", "TSTBD", "PWORK"}}, false},
        {"closed after the first start only", 1, {start, {"REGM", "PSET", "WPWRK", "PRNQ"}}, true},
    };
    for (const auto& p : plugins()) {
        for (const auto& r : rows) {
            SCOPED_TRACE(std::string(p.name) + ": " + r.what);
            peer.clear_requests();
            open(p.options(peer.base_url()), nullptr);
            ASSERT_EQ(intake(order_body(p.name)).status, 200);
            ASSERT_EQ(st->emu()->model().dispenser(1).status, 10);
            const std::size_t first = st->emu()->connection_count();
            st->emu()->fault_on("PSET", fault::close_connection(), r.closes);

            ASSERT_EQ(exec(order_body(p.name)).status, 200);
            const auto canceled = reports(p.canceled);
            const auto completed = reports(p.completed);
            EXPECT_EQ(canceled.size(), r.completed ? 0u : 1u);
            EXPECT_EQ(completed.size(), r.completed ? 1u : 0u);
            if (!r.completed && canceled.size() == 1) {
                EXPECT_EQ(json::parse(canceled[0].body)["reason"], "Ошибка пуска ТРК");
            }
            EXPECT_EQ(connections_from(first), r.run);
            // Released or settled: the dispenser no longer waits for this order.
            EXPECT_TRUE(wait_status(1, 3, 3000)) << st->emu()->model().dispenser(1).status;
            EXPECT_EQ(st->record(1).orderTagged, 0);
            TearDown();
        }
    }
}

}  // namespace
