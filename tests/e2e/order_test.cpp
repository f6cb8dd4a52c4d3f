// The main road of a prepaid order through the real programs: the station-controller emulator and the fake
// provider run in the test, the dispenser-state agent follows the emulator's monitoring stream into a
// segment of its own, and flox-azs-server with the PROIL plugin takes the order over HTTP, drives the
// emulator's command port and reports to the provider until the completion.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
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

constexpr char kNode[] = "NODE-E2E-31";
constexpr char kKey[] = "NODEAPI-E2E-77";
constexpr char kProxy[] = "PROXY-E2E-55";
constexpr char kToken[] = "TOK-E2E-19";

using ztest::wait_until;

using ztest::agent_process;
using ztest::segment_remover;

// The server process, stopped by SIGTERM when the object goes (the harness kills what is left).
struct server_guard {
    std::unique_ptr<ztest::server_process> proc;
    ~server_guard() {
        if (proc && proc->running()) proc->stop(SIGTERM, 30);
    }
};

std::string apikey() { return std::string("A1,") + kProxy + "," + kNode + "," + kKey; }

ztest::http_reply post(int port, const std::string& target, const json& body) {
    return ztest::http_post_json(port, target, body);
}

json order_body() {
    return {{"appName", "PROIL"}, {"id", "ID-E2E-1"}, {"orderid", "EXT-E2E-1"}, {"token", kToken}, {"trk", 1},
            {"prodcod", 92},      {"paycod", 11},     {"price", 52.1},          {"vol", 2}};
}

bool has_line(const std::vector<std::string>& lines, const std::string& prefix) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

// The running station of one plugin: emulator, fake provider, agent and server, the plugin's settings under
// `api` in its file, up to a dispenser 1 the plugin's snapshot shows as ready.
struct station {
    zarnik::emu::emulator emu;
    fake_provider::server provider;
    ztest::scratch_dir dir;
    ztest::segment_folder seg;
    std::unique_ptr<segment_remover> remover;
    std::unique_ptr<agent_process> agent;
    server_guard server;
    int port = 0;

    // Fatal failures leave `port` at 0.
    void start(const std::string& lib, const std::string& api, const std::string& mount) {
        emu.model().set_fuel_rate(500);
        emu.model().set_nozzle_delay(std::chrono::milliseconds(100));
        seg = ztest::free_segment_folder(dir.path());
        ASSERT_TRUE(seg.ok()) << "no free segment key under " << dir.path();
        remover = std::make_unique<segment_remover>();
        remover->key = seg.key;
        ASSERT_NO_THROW(agent = std::make_unique<agent_process>(ZARNIK_TRKAGENT_BIN, seg.folder, emu.monitor_port()));

        dir.write("plugin.json", json{{api,
                                       {{"key", kKey},
                                        {"proxykey", kProxy},
                                        {"baseurl", provider.base_url()},
                                        {"trk_start_wait", 30},
                                        {"notify_send_interval", 1},
                                        {"volume_send_interval", 1}}}}
                                     .dump());
        json cfg = ztest::base_config(dir, emu.command_port());
        cfg["flox"]["Id"] = kNode;
        cfg["tmp_path"] = seg.folder;
        cfg["flox"]["modules"] = json::array({{{"plugin", lib}, {"api", api}, {"cf", dir.file("plugin.json")}}});
        server.proc = std::make_unique<ztest::server_process>(dir, cfg);
        server.proc->start();
        ASSERT_TRUE(server.proc->wait_ready()) << server.proc->log();
        const int p = server.proc->port();

        // The order needs a dispenser the server sees as ready, that is the agent's records in the segment.
        json snap;
        const bool ready = wait_until(
            [&] {
                const auto r = ztest::http_get(p, mount + "/ping?apikey=" + apikey() + "&columnId=_ALL_", 10);
                if (r.status != 200) return false;
                snap = json::parse(r.body, nullptr, false);
                return snap.is_object() && snap.contains("columns") && snap["columns"].is_array() &&
                       !snap["columns"].empty() && snap["columns"][0].is_object() &&
                       snap["columns"][0].value("status", "") == "ready";
            },
            30000);
        ASSERT_TRUE(ready) << snap.dump() << "\nagent: " << agent->log() << "\nserver: " << server.proc->log();
        port = p;
    }
};

long first_at(const std::vector<fake_provider::recorded_request>& reqs, const std::string& path) {
    for (std::size_t i = 0; i < reqs.size(); ++i) {
        if (reqs[i].path == path) return static_cast<long>(i);
    }
    return -1L;
}

TEST(E2EOrderRoad, PrepaidOrderFromTheProviderToTheCompletionReport) {
    station s;
    s.start("ProilFlox", "PROIL", "/api/_proil");
    ASSERT_NE(s.port, 0);
    zarnik::emu::emulator& emu = s.emu;
    fake_provider::server& provider = s.provider;
    server_guard& server = s.server;
    const int port = s.port;

    const std::string query = "?apikey=" + apikey();
    const auto a = post(port, "/api/_proil/order" + query, order_body());
    ASSERT_EQ(a.status, 200) << a.body << "\n" << server.proc->log();
    const json r = json::parse(a.body, nullptr, false);
    ASSERT_TRUE(r.is_object()) << a.body;
    EXPECT_EQ(r.value("msg", ""), "Заказ зарегистрирован");
    EXPECT_EQ(r.value("ordStatus", ""), "accepted");
    EXPECT_EQ(r.value("postpay", true), false);
    EXPECT_EQ(r["trannum"], emu.model().dispenser(1).trannum);

    const auto e = post(port, "/api/_proil/order/fueling" + query, order_body());
    ASSERT_EQ(e.status, 200) << e.body << "\n" << server.proc->log();
    const json er = json::parse(e.body, nullptr, false);
    ASSERT_TRUE(er.is_object()) << e.body;
    EXPECT_EQ(er.value("HTTP", 0), 200);
    EXPECT_EQ(er.value("ordStatus", ""), "prepared");

    auto complete_at = [](const std::vector<fake_provider::recorded_request>& reqs) {
        return first_at(reqs, "/orders/cb/complete");
    };
    ASSERT_TRUE(wait_until([&] { return complete_at(provider.requests()) >= 0; }, 60000))
        << "no completion report; provider saw " << provider.request_count() << " requests\n"
        << server.proc->log();

    const auto reqs = provider.requests();
    const long done = complete_at(reqs);
    long volumes_before = 0;
    for (long i = 0; i < static_cast<long>(reqs.size()); ++i) {
        if (reqs[i].path != "/orders/cb/volume") continue;
        EXPECT_LT(i, done) << "a volume report after the completion";
        ++volumes_before;
    }
    EXPECT_GE(volumes_before, 1);
    for (const auto& q : reqs) EXPECT_NE(q.path, "/orders/cb/cancel") << q.body;
    const json b = json::parse(reqs[done].body, nullptr, false);
    ASSERT_TRUE(b.is_object()) << reqs[done].body;
    EXPECT_EQ(b.value("ordStatus", ""), "completed");
    EXPECT_EQ(b.value("id", ""), "ID-E2E-1");
    EXPECT_EQ(b.value("volcompleted", ""), "2.000000");
    EXPECT_EQ(reqs[done].query_param("apikey"), "A1");

    const auto lines = emu.received_all();
    std::string all;
    for (const auto& l : lines) all += l + "\n";
    EXPECT_TRUE(has_line(lines, "@!PWORK;NUM=1;TYP=1;")) << all;
    EXPECT_TRUE(has_line(lines, "@!PSET;NUM=1;PRD=92;PMT=11;TYP=2;VOL=2000;PRS=5210;MNY=10420;")) << all;
    EXPECT_TRUE(has_line(lines, "@!PRNQ;NUM=1;")) << all;

    // The log holds the plugin's lines of this order, so the absence of the keys below means something.
    EXPECT_TRUE(server.proc->wait_log("Статус 'ЗАВЕРШЕНИЕ ЗАКАЗА' Успешно отправлен")) << server.proc->log();
    const std::string log = server.proc->log();
    for (const char* secret : {kKey, kProxy, kNode, kToken}) {
        EXPECT_EQ(ztest::count_of(log, secret), 0) << secret << " in the server log:\n" << log;
    }
}

// The E100 Neo plugin on the same road: E100's replies and words, the callback token in every report and
// the amount at the order's price.
TEST(E2EOrderRoad, E100PrepaidOrderFromTheProviderToTheCompletionReport) {
    station s;
    s.start("E100NeoFlox", "E100NEO", "/api/_e100neo");
    ASSERT_NE(s.port, 0);
    json order = order_body();
    order["appName"] = "E100NEO";
    order["cbAuthToken"] = "CB-E2E-3";
    const std::string query = "?apikey=" + apikey();
    const auto a = post(s.port, "/api/_e100neo/order" + query, order);
    ASSERT_EQ(a.status, 200) << a.body << "\n" << s.server.proc->log();
    const json r = json::parse(a.body, nullptr, false);
    ASSERT_TRUE(r.is_object()) << a.body;
    EXPECT_EQ(r.value("msg", ""), "Заказ зарегистрирован");
    EXPECT_FALSE(r.contains("ordStatus"));
    EXPECT_EQ(r["trannum"], s.emu.model().dispenser(1).trannum);

    const auto e = post(s.port, "/api/_e100neo/order/fueling" + query, order);
    ASSERT_EQ(e.status, 200) << e.body;
    EXPECT_EQ(json::parse(e.body, nullptr, false).value("HTTP", 0), 200);

    ASSERT_TRUE(wait_until([&] { return first_at(s.provider.requests(), "/refueling/cb/complete") >= 0; }, 60000))
        << "no completion report; provider saw " << s.provider.request_count() << " requests\n"
        << s.server.proc->log();
    const auto reqs = s.provider.requests();
    const long done = first_at(reqs, "/refueling/cb/complete");
    const long firstVolume = first_at(reqs, "/refueling/cb/volume");
    EXPECT_GE(firstVolume, 0);
    EXPECT_LT(firstVolume, done);
    EXPECT_EQ(first_at(reqs, "/refueling/cb/canceled"), -1);
    for (const auto& q : reqs) {
        EXPECT_EQ(json::parse(q.body, nullptr, false).value("cbAuthToken", ""), "CB-E2E-3") << q.path;
    }
    const json b = json::parse(reqs[done].body, nullptr, false);
    ASSERT_TRUE(b.is_object()) << reqs[done].body;
    EXPECT_EQ(b.value("ordStatus", ""), "processed");
    EXPECT_EQ(b.value("volcompleted", ""), "2.000000");
    EXPECT_EQ(b.value("sum", ""), "104.200000");
    EXPECT_EQ(reqs[done].query_param("apikey"), "A1");
    EXPECT_TRUE(s.server.proc->wait_log("Статус 'ЗАВЕРШЕНИЕ ЗАКАЗА' Успешно отправлен")) << s.server.proc->log();
    const std::string log = s.server.proc->log();
    for (const char* secret : {kKey, kProxy, kNode, kToken, "CB-E2E-3"}) {
        EXPECT_EQ(ztest::count_of(log, secret), 0) << secret << " in the server log:\n" << log;
    }
}

}  // namespace
