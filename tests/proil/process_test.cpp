// The real flox-azs-server loading libProilFlox from its plugin list: with the sample settings file of etc/
// and with a settings file that holds the keys, against the station-controller emulator.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>

#include "emulator.h"
#include "harness.h"

#ifndef PROIL_SAMPLE_SETTINGS
#error "PROIL_SAMPLE_SETTINGS must name etc/plugins/proil.json"
#endif

namespace {

using nlohmann::json;

class ProilProcess : public ::testing::Test {
protected:
    void start(const std::string& cf) {
        json cfg = ztest::base_config(dir, emu.command_port());
        cfg["flox"]["modules"] = json::array({{{"plugin", "ProilFlox"}, {"api", "PROIL"}, {"cf", cf}}});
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

TEST_F(ProilProcess, SampleSettingsLoadAndRefuseWithoutKeys) {
    start(PROIL_SAMPLE_SETTINGS);
    // The server builds its application object, and so loads its plugins, for the first request.
    ztest::http_reply page = ztest::http_get(proc->port(), "/api/_proil");
    EXPECT_TRUE(proc->wait_log("Подключение сервиса : PROIL версия 1.0")) << proc->log();
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("<p> Плагин : PROIL Версия : 1.0</p>"), std::string::npos);
    // The sample file leaves proxykey empty: every snapshot request is refused.
    EXPECT_EQ(ztest::http_get(proc->port(), "/api/_proil/ping?apikey=a,,NODE-1&columnId=_ALL_").status, 407);
    EXPECT_EQ(ztest::http_get(proc->port(), "/api/_proil/ping/l3").status, 200);
}

TEST_F(ProilProcess, SnapshotThroughTheServer) {
    dir.write("proil.json", R"({"PROIL": {"key": "K-1", "proxykey": "P-1", "baseurl": "http://127.0.0.1:1"}})");
    start(dir.file("proil.json"));
    ztest::http_reply r = ztest::http_get(proc->port(), "/api/_proil/ping?apikey=a,P-1,NODE-1&columnId=_ALL_");
    ASSERT_EQ(r.status, 200) << proc->log();
    json j = json::parse(r.body);
    EXPECT_EQ(j["node"], "NODE-1");
    EXPECT_EQ(j["columns"].size(), 4u);
    EXPECT_EQ(ztest::http_get(proc->port(), "/api/_proil/station").status, 412);
    EXPECT_EQ(ztest::count_of(proc->log(), "P-1"), 0) << proc->log();
}

}  // namespace
