// The real flox-azs-server loading libE100NeoFlox next to libProilFlox from its plugin list, against the
// station-controller emulator: with the sample settings file of etc/, and with settings that hold the keys.
#include <gtest/gtest.h>

#include <csignal>
#include <memory>

#include "emulator.h"
#include "harness.h"

#ifndef E100_SAMPLE_SETTINGS
#error "E100_SAMPLE_SETTINGS must name etc/plugins/e100neo.json"
#endif

namespace {

using nlohmann::json;

class E100Process : public ::testing::Test {
protected:
    void start(const std::string& e100_cf) {
        dir.write("proil.json", R"({"PROIL": {"key": "K-P", "proxykey": "P-P"}})");
        json cfg = ztest::base_config(dir, emu.command_port());
        cfg["flox"]["modules"] =
            json::array({{{"plugin", "ProilFlox"}, {"api", "PROIL"}, {"cf", dir.file("proil.json")}},
                         {{"plugin", "E100NeoFlox"}, {"api", "E100NEO"}, {"cf", e100_cf}}});
        proc = std::make_unique<ztest::server_process>(dir, cfg);
        proc->start();
        ASSERT_TRUE(proc->wait_ready()) << proc->log();
    }
    void TearDown() override {
        if (proc && proc->running()) {
            EXPECT_EQ(proc->stop(SIGTERM), 0) << proc->log();
        }
    }
    ztest::scratch_dir dir;
    zarnik::emu::emulator emu;
    std::unique_ptr<ztest::server_process> proc;
};

TEST_F(E100Process, SampleSettingsLoadNextToProilAndRefuseWithoutKeys) {
    start(E100_SAMPLE_SETTINGS);
    // The server builds its application object, and so loads its plugins, for the first request.
    ztest::http_reply page = ztest::http_get(proc->port(), "/api/_e100neo");
    EXPECT_TRUE(proc->wait_log("Подключение сервиса : E100NEO версия 1.0")) << proc->log();
    EXPECT_TRUE(proc->wait_log("Подключение сервиса : PROIL версия 1.0")) << proc->log();
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("<p> Плагин : E100NEO Версия : 1.0</p>"), std::string::npos);
    EXPECT_NE(ztest::http_get(proc->port(), "/api/_proil").body.find("<p> Плагин : PROIL Версия : 1.0</p>"),
              std::string::npos);
    // The sample file leaves the keys empty: every snapshot request is refused.
    EXPECT_EQ(ztest::http_get(proc->port(), "/api/_e100neo/ping?apikey=a,,NODE-1,&columnId=_ALL_").status, 407);
    EXPECT_EQ(ztest::http_get(proc->port(), "/api/_e100neo/ping/l3").status, 200);
}

TEST_F(E100Process, BothPluginsAnswerTheirOwnKeys) {
    dir.write("e100neo.json", R"({"E100NEO": {"key": "K-E", "proxykey": "P-E", "baseurl": "http://127.0.0.1:1"}})");
    start(dir.file("e100neo.json"));
    ztest::http_reply r = ztest::http_get(proc->port(), "/api/_e100neo/ping?apikey=a,P-E,NODE-1,K-E&columnId=_ALL_");
    ASSERT_EQ(r.status, 200) << proc->log();
    json j = json::parse(r.body);
    EXPECT_EQ(j["node"], "NODE-1");
    ASSERT_EQ(j["columns"].size(), 4u);
    EXPECT_TRUE(j["columns"][0].contains("available"));
    // Each plugin takes only its own keys.
    EXPECT_EQ(ztest::http_get(proc->port(), "/api/_e100neo/ping?apikey=a,P-P,NODE-1,K-P&columnId=_ALL_").status, 407);
    EXPECT_EQ(ztest::http_get(proc->port(), "/api/_proil/ping?apikey=a,P-P,NODE-1&columnId=_ALL_").status, 200);
    EXPECT_EQ(ztest::http_get(proc->port(), "/api/_e100neo/station").status, 412);
    EXPECT_EQ(ztest::http_get(proc->port(), "/api/_e100neo/callback/volume").status, 503);
    EXPECT_EQ(ztest::count_of(proc->log(), "K-E"), 0) << proc->log();
    EXPECT_EQ(ztest::count_of(proc->log(), "P-E"), 0) << proc->log();
}

}  // namespace
