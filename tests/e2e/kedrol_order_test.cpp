// A whole Kedrol fuelling through the real programs: the station-controller emulator and the fake provider
// run in the test, the dispenser-state agent follows the emulator's monitoring stream into a segment of its
// own, and flox-azs-server with both Kedrol builds takes the orders over HTTP, drives the emulator's
// command port and reports to the provider until the completion.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "emulator.h"
#include "fake_provider.h"
#include "harness.h"
#include "support/shm_key.h"

#ifndef ZARNIK_TRKAGENT_BIN
#error "ZARNIK_TRKAGENT_BIN must name the agent program"
#endif

namespace {

using nlohmann::json;

// The four values differ and are unlikely to occur by chance, so a hit in the server log names
// exactly the value that leaked.
constexpr char kNode[] = "NODE-E2E-KDR";
constexpr char kKey[] = "NODEAPI-E2E-KDR";
constexpr char kProxy[] = "PROXY-E2E-KDR";
constexpr char kToken[] = "TOK-E2E-KDR";

// The pieces are, in order, a free first one, the proxy key, the node and the API key. The first,
// "A1", is the one that comes back as the apikey of the reports.
std::string apikey() { return std::string("A1,") + kProxy + "," + kNode + "," + kKey; }

ztest::http_reply post(int port, const std::string& target, const json& body) {
    return ztest::http_post_json(port, target, body);
}

// Each test gets its own emulator, provider, segment, agent and server. Dispenser changes reach
// the server through the agent and its segment, orders go directly to the command port, and the
// tests check both ends.
class KedrolE2E : public ::testing::Test {
protected:
    void SetUp() override {
        // The model is set up before the agent and the server start, so both work with these
        // values from their first contact.
        emu.model().set_fuel_rate(500);
        emu.model().set_nozzle_delay(std::chrono::milliseconds(100));
        seg = ztest::free_segment_folder(dir.path());
        ASSERT_TRUE(seg.ok()) << "no free segment key under " << dir.path();
        // The key is handed over before the agent starts, so the remover already has it if a later
        // step ends SetUp early.
        remover.key = seg.key;
        ASSERT_NO_THROW(agent = std::make_unique<ztest::agent_process>(ZARNIK_TRKAGENT_BIN, seg.folder,
                                                                       emu.monitor_port()));
        // Both builds get the same settings, each under its own top-level name, so a difference in
        // behaviour cannot come from the configuration.
        const json settings = {{"key", kKey},
                               {"proxykey", kProxy},
                               {"baseurl", provider.base_url()},
                               {"postpay_allow", true},
                               {"trk_start_wait", 30},
                               {"volume_send_interval", 1},
                               {"resend_wait", 1}};
        dir.write("kedrol.json", json{{"KEDROL", settings}}.dump());
        dir.write("kedrol-dummy.json", json{{"KEDROL-DUMMY", settings}}.dump());
        json cfg = ztest::base_config(dir, emu.command_port());
        // The station id has to equal the node piece of apikey().
        cfg["flox"]["Id"] = kNode;
        cfg["flox"]["postpay_allow"] = true;
        // The server must get the same folder as the agent, since the two meet in the segment that
        // belongs to it.
        cfg["tmp_path"] = seg.folder;
        cfg["flox"]["modules"] = json::array({
            {{"plugin", "KedrolFlox"}, {"api", "KEDROL"}, {"cf", dir.file("kedrol.json")}},
            {{"plugin", "KedrolDummyFlox"}, {"api", "KEDROL-DUMMY"}, {"cf", dir.file("kedrol-dummy.json")}},
        });
        server = std::make_unique<ztest::server_process>(dir, cfg);
        server->start();
        ASSERT_TRUE(server->wait_ready()) << server->log();
        port = server->port();
    }
    void TearDown() override {
        // SetUp may have failed before the server was created, hence the null checks. The server
        // is stopped before its log is read, so that lines written during shutdown are searched as
        // well.
        if (server && server->running()) server->stop(SIGTERM, 30);
        if (server) {
            const std::string log = server->log();
            for (const char* secret : {kKey, kProxy, kNode, kToken}) {
                EXPECT_EQ(ztest::count_of(log, secret), 0) << secret << " in the server log";
            }
        }
    }

    // Dispenser n as the server sees it through the agent's segment: free, or holding a fill to pay.
    bool wait_dispenser(const std::string& mount, int n, int http) {
        // The state travels from the emulator through the agent into the segment, so it appears
        // with a delay and has to be polled. The tests wait for 200 for a free dispenser and 411
        // for one that holds an unpaid fill.
        return ztest::wait_until(
            [&] {
                const auto r = ztest::http_get(
                    port, mount + "/ping?apikey=" + apikey() + "&columnId=" + std::to_string(n), 10);
                return r.status == http;
            },
            30000);
    }
    // Volume and price are given in litres and whole currency units; the controller's command
    // carries them as integers, 2 as 2000 and 52.1 as 5210.
    json order_body(const char* api, int trk, double vol) {
        return {{"appName", api}, {"id", "ID-E2E-K"}, {"orderid", "EXT-E2E-K"}, {"token", kToken}, {"trk", trk},
                {"prodcod", 92},  {"paycod", 11},     {"price", 52.1},          {"vol", vol}};
    }
    // The index of the first report to `path`, waiting for it.
    long report_at(const std::string& path) {
        // Stays -1 if no such report arrives within the 60 s limit, so callers must check the
        // result before using it as an index.
        long at = -1;
        ztest::wait_until(
            [&] {
                // Each round takes a fresh list, as reports keep arriving while the test waits.
                const auto reqs = provider.requests();
                for (std::size_t i = 0; i < reqs.size(); ++i) {
                    if (reqs[i].path == path) {
                        at = static_cast<long>(i);
                        return true;
                    }
                }
                return false;
            },
            60000);
        return at;
    }

    // The order of the members matters, because they are destroyed from the last to the first: the
    // server and the agent go before the remover, the scratch folder and the two peers they talk
    // to.
    zarnik::emu::emulator emu;
    fake_provider::server provider;
    ztest::scratch_dir dir;
    ztest::segment_folder seg;
    ztest::segment_remover remover;
    std::unique_ptr<ztest::agent_process> agent;
    std::unique_ptr<ztest::server_process> server;
    int port = 0;
};

TEST_F(KedrolE2E, PrepaidOrderToTheCompletionReport) {
    ASSERT_TRUE(wait_dispenser("/api/_kedrol", 1, 200)) << server->log();
    const std::string q = "?apikey=" + apikey();
    const auto a = post(port, "/api/_kedrol/order" + q, order_body("KEDROL", 1, 2));
    ASSERT_EQ(a.status, 200) << a.body << "\n" << server->log();
    const json r = json::parse(a.body, nullptr, false);
    EXPECT_EQ(r.value("msg", ""), "Заказ зарегистрирован");
    // The number in the answer must be the emulator's own, which shows that the order reached the
    // dispenser and was not merely accepted by the server.
    EXPECT_EQ(r["trannum"], emu.model().dispenser(1).trannum);

    // The first request only registers the order; this second one, with the same body, gives the
    // command to start.
    const auto e = post(port, "/api/_kedrol/order/fueling" + q, order_body("KEDROL", 1, 2));
    ASSERT_EQ(e.status, 200) << e.body;
    EXPECT_EQ(json::parse(e.body, nullptr, false).value("msg", ""), "Команда на запуск/оплату ТРК принята");

    const long done = report_at("/order/completed");
    ASSERT_GE(done, 0) << "no completion report\n" << server->log();
    const auto reqs = provider.requests();
    long volumes = 0;
    // Only reports that came before the completion are counted, so a late volume report cannot
    // satisfy the check.
    for (long i = 0; i < done; ++i) volumes += reqs[i].path == "/order/volume";
    EXPECT_GE(volumes, 1);
    for (const auto& x : reqs) EXPECT_NE(x.path, "/order/canceled") << x.body;
    const json b = json::parse(reqs[done].body, nullptr, false);
    // The volume is sent as text with six decimals, so the comparison is with a string and not
    // with the number 2.
    EXPECT_EQ(b.value("volcompleted", ""), "2.000000");
    EXPECT_EQ(b.value("appName", ""), "KEDROL");
    EXPECT_TRUE(b.contains("TimeTTL"));
    // Only the first piece of the request's key goes back to the provider; the other three must
    // not leave the station.
    EXPECT_EQ(reqs[done].query_param("apikey"), "A1");

    const auto lines = emu.received_all();
    // Traced from the order: 2 l give VOL=2000, 52.1 gives PRS=5210, and 2 * 52.10 = 104.20 gives
    // MNY=10420. PRD and PMT are its prodcod and paycod.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "@!PSET;NUM=1;PRD=92;PMT=11;TYP=2;VOL=2000;PRS=5210;MNY=10420;"),
              lines.end());
    // The server logs the success only after the provider has answered, so the line may appear
    // slightly later than the report seen above and has to be waited for.
    EXPECT_TRUE(server->wait_log("Статус 'ЗАВЕРШЕНИЕ ЗАКАЗА' Успешно отправлен")) << server->log();
}

// The second build under its own mount: a post-paid fill paid at the start of the run.
TEST_F(KedrolE2E, PostPaidFillPaidAtTheStartInTheSecondBuild) {
    // 3000 thousandths of a litre match the 3 litres ordered below, and the returned transaction
    // number ties the order to this fill.
    const int tr = emu.model().fill_unpaid(2, 92, 3000);
    // The order must wait until the fill is visible to the server; sent earlier, it would race
    // with the agent.
    ASSERT_TRUE(wait_dispenser("/api/_kedrol-dummy", 2, 411)) << server->log();
    const std::string q = "?apikey=" + apikey();
    json body = order_body("KEDROL-DUMMY", 2, 3);
    body["trannum"] = std::to_string(tr);
    const auto a = post(port, "/api/_kedrol-dummy/order" + q, body);
    ASSERT_EQ(a.status, 200) << a.body << "\n" << server->log();
    EXPECT_EQ(json::parse(a.body, nullptr, false).value("msg", ""), "Заказ принят (постоплата).");
    // The flag is added only for the second request; the order itself was recognised as post-paid
    // without it.
    body["postpay"] = true;
    ASSERT_EQ(post(port, "/api/_kedrol-dummy/order/fueling" + q, body).status, 200);

    const long done = report_at("/order/completed");
    ASSERT_GE(done, 0) << server->log();
    const json b = json::parse(provider.requests()[done].body, nullptr, false);
    EXPECT_EQ(b.value("appName", ""), "KEDROL-DUMMY");
    EXPECT_EQ(b.value("trannum", ""), std::to_string(tr));
    EXPECT_EQ(b.value("postpay", false), true);
    const auto lines = emu.received_all();
    // A fill that has already been delivered needs no preset: the command names just the dispenser
    // and the payment type, 11 from paycod.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "@!CHPMT;NUM=2;PMT=11;"), lines.end());
    // Once paid, the dispenser must return to status 3, the ready state, and be free for the next
    // customer.
    EXPECT_TRUE(ztest::wait_until([&] { return emu.model().dispenser(2).status == 3; }, 10000));
}

}  // namespace
