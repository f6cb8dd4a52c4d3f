// The real flox-azs-server with PROIL, both Kedrol builds and SmartGas loaded at once from its plugin list,
// against the station-controller emulator and the real dispenser-state agent following its monitoring
// stream into a segment of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <thread>

#include "emulator.h"
#include "harness.h"
#include "support/loopback.h"
#include "support/shm_key.h"

#ifndef SAMPLE_PLUGIN_SETTINGS
#error "SAMPLE_PLUGIN_SETTINGS must name etc/plugins"
#endif
#ifndef ZARNIK_TRKAGENT_BIN
#error "ZARNIK_TRKAGENT_BIN must name the agent program"
#endif

namespace {

using nlohmann::json;

constexpr char kNode[] = "NODE-KDR-4";
constexpr char kProxy[] = "PROXY-KDR-8";
constexpr char kKey[] = "KEY-KDR-15";
constexpr char kDummyKey[] = "KEY-DUMMY-16";
constexpr char kSmartKey[] = "KEY-SG-23";

using ztest::wait_until;

std::string apikey(const char* key) { return std::string("A,") + kProxy + "," + kNode + "," + key; }

zarnik::emu::emulator::options on_port(const ztest::held_port& p) {
    zarnik::emu::emulator::options o;
    o.command_port = static_cast<unsigned short>(p.port);
    return o;
}

class KedrolProcess : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_GE(zarnikPort.fd, 0);
        seg = ztest::free_segment_folder(dir.path());
        ASSERT_TRUE(seg.ok()) << "no free segment key under " << dir.path();
        remover.key = seg.key;
        ASSERT_NO_THROW(agent = std::make_unique<ztest::agent_process>(ZARNIK_TRKAGENT_BIN, seg.folder,
                                                                       emu.monitor_port()));
        dir.write("proil.json", json{{"PROIL", {{"key", kKey}, {"proxykey", kProxy}}}}.dump());
        dir.write("kedrol.json", json{{"KEDROL", {{"key", kKey}, {"proxykey", kProxy}}}}.dump());
        // The dummy build reads only its own root: the "KEDROL" object of its file is not its.
        dir.write("kedrol-dummy.json", json{{"KEDROL", {{"key", kKey}, {"proxykey", kProxy}}},
                                            {"KEDROL-DUMMY", {{"key", kDummyKey}, {"proxykey", kProxy}}}}
                                           .dump());
        dir.write("smartgas.json",
                  json{{"SMARTGAS", {{"key", kSmartKey}, {"proxykey", kProxy}, {"postpay_allow", true}}}}.dump());
    }
    // With the test's settings files, or the samples of etc/plugins.
    void start(bool samples = false) {
        auto cf = [&](const std::string& name) {
            return samples ? std::string(SAMPLE_PLUGIN_SETTINGS) + "/" + name : dir.file(name);
        };
        json cfg = ztest::base_config(dir, emu.command_port());
        cfg["flox"]["Id"] = kNode;
        cfg["tmp_path"] = seg.folder;
        cfg["flox"]["modules"] = json::array({
            {{"plugin", "ProilFlox"}, {"api", "PROIL"}, {"cf", cf("proil.json")}},
            {{"plugin", "KedrolFlox"}, {"api", "KEDROL"}, {"cf", cf("kedrol.json")}},
            {{"plugin", "KedrolDummyFlox"}, {"api", "KEDROL-DUMMY"}, {"cf", cf("kedrol-dummy.json")}},
            {{"plugin", "SmartGasFlox"}, {"api", "SMARTGAS"}, {"cf", cf("smartgas.json")}},
        });
        proc = std::make_unique<ztest::server_process>(dir, cfg);
        proc->start();
        ASSERT_TRUE(proc->wait_ready()) << proc->log();
        port = proc->port();
        // The server builds its application object, and so loads its plugins, for the first request.
        ztest::http_get(port, "/status");
    }
    void TearDown() override {
        if (proc && proc->running()) {
            EXPECT_EQ(proc->stop(SIGTERM), 0) << proc->log();
        }
        if (proc) {
            for (const char* k : {kKey, kDummyKey, kSmartKey, kProxy}) { EXPECT_EQ(ztest::count_of(proc->log(), k), 0) << k; }
        }
    }
    int get(const std::string& target) { return ztest::http_get(port, target, 30).status; }
    // The answer of a status request once the agent has reported dispenser 1.
    ztest::http_reply status_once_reported(const std::string& mount, const char* key) {
        ztest::http_reply r;
        wait_until(
            [&] {
                r = ztest::http_get(port, mount + "/ping?apikey=" + apikey(key) + "&columnId=1", 10);
                return r.status != 404 && r.status != 0;
            },
            20000);
        return r;
    }

    ztest::scratch_dir dir;
    // The emulator's command port stays the test's while the emulator refuses connections: the server's
    // probes are to be refused there, not taken by a server another test has started on that port meanwhile.
    ztest::held_port zarnikPort;
    zarnik::emu::emulator emu{on_port(zarnikPort)};
    ztest::segment_folder seg;
    ztest::segment_remover remover;
    std::unique_ptr<ztest::agent_process> agent;
    std::unique_ptr<ztest::server_process> proc;
    int port = 0;
};

TEST_F(KedrolProcess, AllFourPluginsServeAtTheirMounts) {
    start();
    for (const char* line : {"Подключение сервиса : PROIL версия 1.0", "Подключение сервиса : KEDROL версия 1.0",
                             "Подключение сервиса : KEDROL-DUMMY версия 1.0 (Платежи Моб.приложение Кедрол (подставной))",
                             "Подключение сервиса : SMARTGAS версия 1.0"}) {
        EXPECT_TRUE(proc->wait_log(line)) << line << "\n" << proc->log();
    }
    const ztest::http_reply status = ztest::http_get(port, "/status");
    EXPECT_NE(status.body.find("<td><span>Платежи Моб.приложение Кедрол (подставной)</span></td><td><span>1.0</span></td>"
                               "<td><span class=\"ok\">OK</span></td>"),
              std::string::npos)
        << status.body;
    EXPECT_NE(status.body.find("Платежи Моб.приложение Смартгаз"), std::string::npos);

    const ztest::http_reply dummyPage = ztest::http_get(port, "/api/_kedrol-dummy");
    EXPECT_EQ(dummyPage.status, 200);
    EXPECT_NE(dummyPage.body.find("<p> Плагин : KEDROL-DUMMY Версия : 1.0</p>"), std::string::npos);

    // Each build with its own keys at its own mount.
    const ztest::http_reply k = status_once_reported("/api/_kedrol", kKey);
    ASSERT_EQ(k.status, 200) << k.body << proc->log();
    EXPECT_EQ(json::parse(k.body)["Status"], "Free");
    EXPECT_EQ(get("/api/_kedrol-dummy/ping?apikey=" + apikey(kDummyKey) + "&columnId=_ALL_"), 201);
    EXPECT_EQ(get("/api/_kedrol-dummy/ping?apikey=" + apikey(kKey) + "&columnId=1"), 407);
    EXPECT_TRUE(proc->wait_log("flox/KEDROL-DUMMY/ping, error: Ошибка авторизации (azs api key)")) << proc->log();
    EXPECT_EQ(get("/api/_smartgas/ping?apikey=" + apikey(kSmartKey) + "&columnId=1"), 200);
    EXPECT_EQ(get("/api/_proil/ping?apikey=" + apikey(kKey) + "&columnId=_ALL_"), 200);

    // The lock set through one plugin is the dispenser's: the other plugins see it too.
    EXPECT_EQ(get("/api/_kedrol/ping?apikey=" + apikey(kKey) + "&columnId=1&__lock=setLock"), 406);
    const ztest::http_reply sg = ztest::http_get(port, "/api/_smartgas/ping?apikey=" + apikey(kSmartKey) + "&columnId=1");
    EXPECT_EQ(sg.status, 406);
    EXPECT_EQ(json::parse(sg.body)["blocked"], 1);
    EXPECT_EQ(get("/api/_kedrol-dummy/ping?apikey=" + apikey(kDummyKey) + "&columnId=1&__lock=resetLock"), 200);

    // The station data of the dummy build answers to its own API name.
    const std::string body = R"({"appName":"KEDROL-DUMMY"})";
    const std::string req = "POST /api/_kedrol-dummy/station/prices?apikey=" + apikey(kDummyKey) +
                            " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    const ztest::http_reply prices = ztest::http_exchange(port, req);
    EXPECT_EQ(prices.status, 200) << proc->log();
    EXPECT_NE(prices.headers.find("application/json; charset=utf-8"), std::string::npos) << prices.headers;
}

TEST_F(KedrolProcess, LivenessFollowsTheAgentAndTheZarnikServer) {
    start();
    const std::vector<std::string> mounts = {"/api/_kedrol", "/api/_kedrol-dummy", "/api/_smartgas"};
    // All well once the agent has stamped its heartbeat.
    for (const auto& m : mounts) {
        EXPECT_TRUE(wait_until([&] { return get(m + "/ping/l3") == 200; }, 20000)) << m << proc->log();
    }
    // The agent stopped: its heartbeat goes to 0.
    agent.reset();
    for (const auto& m : mounts) { EXPECT_EQ(get(m + "/ping/l3"), 417) << m; }
    EXPECT_TRUE(proc->wait_log("flox/SMARTGAS/ping/l3, error: Aгент cостояния ТРК не активен")) << proc->log();
    // The Zarnik server unreachable.
    emu.refuse_connections(true);
    EXPECT_EQ(get("/api/_kedrol/ping/l3"), 417);
    EXPECT_TRUE(proc->wait_log("flox/KEDROL/ping/l3, error: Ошибка подключения к серверу Zarnik")) << proc->log();
}

TEST_F(KedrolProcess, SampleSettingsLoadAndRefuseWithoutKeys) {
    start(true);
    for (const char* api : {"KEDROL", "KEDROL-DUMMY", "SMARTGAS"}) {
        EXPECT_TRUE(proc->wait_log(std::string("Подключение сервиса : ") + api + " версия 1.0")) << api << proc->log();
    }
    // The samples leave key and proxykey empty: every keyed request is refused; the liveness check has none.
    for (const std::string m : {"/api/_kedrol", "/api/_kedrol-dummy", "/api/_smartgas"}) {
        EXPECT_EQ(get(m), 200) << m;
        EXPECT_EQ(get(m + "/ping?apikey=a,," + kNode + ",&columnId=1"), 407) << m;
        EXPECT_TRUE(wait_until([&] { return get(m + "/ping/l3") == 200; }, 20000)) << m << proc->log();
    }
}

TEST_F(KedrolProcess, BadSmartGasSettingLeavesOnlyThatPluginOut) {
    dir.write("smartgas.json", json{{"SMARTGAS", {{"key", kSmartKey}, {"proxykey", kProxy}, {"postpay_allow", "true"}}}}.dump());
    start();
    EXPECT_TRUE(proc->wait_log("Ошибка загрузки плагина : ")) << proc->log();
    EXPECT_NE(proc->log().find("SMARTGAS.postpay_allow"), std::string::npos) << proc->log();
    EXPECT_EQ(get("/api/_smartgas"), 404);
    EXPECT_EQ(get("/api/_kedrol"), 200);
    EXPECT_EQ(get("/api/_kedrol-dummy"), 200);
    EXPECT_EQ(get("/api/_proil"), 200);
    EXPECT_TRUE(proc->running());
}

}  // namespace
