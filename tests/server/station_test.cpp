// /station/prices and /station/config of the server process against the station-controller emulator.
#include <gtest/gtest.h>

#include <regex>

#include "emulator.h"
#include "harness.h"
#include "support/loopback.h"

namespace ztest {
namespace {

zarnik::emu::station_config two_products() {
    zarnik::emu::station_config c = zarnik::emu::station_config::defaults();
    c.products.clear();
    zarnik::emu::product a;
    a.num = 1;
    a.name = "АИ-95";
    a.code = 95;
    a.price = 5390;
    zarnik::emu::product b;
    b.num = 2;
    b.code = 92;
    b.price = 5125;
    c.products = {a, b};
    c.dispensers.clear();
    zarnik::emu::dispenser_config d1;
    d1.num = 1;
    d1.hoses = {{1, 3, 0}, {2, 4, 1}};
    zarnik::emu::dispenser_config d2;
    d2.num = 2;
    d2.hoses = {{1, 3, 1}};
    c.dispensers = {d1, d2};
    return c;
}

class StationPages : public ::testing::Test {
protected:
    void SetUp() override {
        zarnik::emu::emulator::options o;
        o.config = two_products();
        ASSERT_GE(zarnikPort.fd, 0);
        o.command_port = static_cast<unsigned short>(zarnikPort.port);
        emu = std::make_unique<zarnik::emu::emulator>(o);
        nlohmann::json cfg = base_config(dir, emu->command_port());
        cfg["flox"]["modules"] = nlohmann::json::array();
        proc = std::make_unique<server_process>(dir, cfg);
        proc->start();
        ASSERT_TRUE(proc->wait_ready()) << proc->log();
    }
    void TearDown() override {
        if (proc && proc->running()) {
            EXPECT_EQ(proc->stop(SIGTERM), 0) << proc->log();
        }
    }
    static void expect_times(const nlohmann::json& o) {
        EXPECT_TRUE(std::regex_match(o.value("Date", ""), std::regex("[0-9]{14}"))) << o.dump();
        EXPECT_TRUE(std::regex_match(o.value("DateUTC", ""),
                                     std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z")))
            << o.dump();
        EXPECT_TRUE(std::regex_match(o.value("TimeUTC", ""), std::regex("[0-9]+\\.[0-9]{6}"))) << o.dump();
        EXPECT_EQ(o.value("Id", ""), "NODE-1");
    }

    scratch_dir dir;
    // Kept while the emulator refuses connections, so that the refused probes meet no other test's server.
    held_port zarnikPort;
    std::unique_ptr<zarnik::emu::emulator> emu;
    std::unique_ptr<server_process> proc;
};

TEST_F(StationPages, PricesFromTheConfigurationBlock) {
    http_reply r = http_get(proc->port(), "/station/prices?key=NODE-1");
    ASSERT_EQ(r.status, 200) << proc->log();
    EXPECT_NE(r.headers.find("application/json"), std::string::npos);
    nlohmann::json j = nlohmann::json::parse(r.body);
    ASSERT_TRUE(j.is_array());
    ASSERT_EQ(j.size(), 2u);
    EXPECT_DOUBLE_EQ(j[0]["Price"].get<double>(), 53.9);
    EXPECT_EQ(j[0]["Product"], 95);
    EXPECT_EQ(j[0]["ProdName"], "АИ-95");
    EXPECT_DOUBLE_EQ(j[1]["Price"].get<double>(), 51.25);
    EXPECT_EQ(j[1]["Product"], 92);
    EXPECT_FALSE(j[1].contains("ProdName"));
    expect_times(j[0]);
}

TEST_F(StationPages, ConfigFromTheConfigurationBlock) {
    http_reply r = http_get(proc->port(), "/station/config?key=NODE-1");
    ASSERT_EQ(r.status, 200) << proc->log();
    nlohmann::json j = nlohmann::json::parse(r.body);
    nlohmann::json expected_columns = {
        {"1", {{"Fuels", {{{"Product", 95}, {"ProdName", "АИ-95"}, {"Tank", 3}, {"Hand", 1}},
                          {{"Product", 92}, {"Tank", 4}, {"Hand", 2}}}}}},
        {"2", {{"Fuels", {{{"Product", 92}, {"Tank", 3}, {"Hand", 1}}}}}},
    };
    EXPECT_EQ(j["Columns"], expected_columns) << j.dump();
    expect_times(j);
}

TEST_F(StationPages, RefusalsCarryNoBody) {
    emu->fault_on("ACFG", zarnik::emu::fault::close_connection(), 1);
    struct {
        const char* target;
        int status;
    } cases[] = {
        {"/station/prices", 407},
        {"/station/prices?key=", 407},
        {"/station/prices?key=node-1", 407},
        {"/station/config?key=WRONG", 407},
        {"/station/config?key=NODE-1", 404},  // the scripted fault: the block is not read
        {"/station/config?key=NODE-1", 200},
    };
    for (const auto& c : cases) {
        http_reply r = http_get(proc->port(), c.target);
        EXPECT_EQ(r.status, c.status) << c.target;
        if (c.status != 200) {
            EXPECT_EQ(r.body, "") << c.target;
        }
    }
    std::string log = proc->log();
    EXPECT_EQ(count_of(log, "Ошибка авторизации AЗС"), 4);
    EXPECT_EQ(count_of(log, "Ошибка получения данных конфигурации"), 1);
    // The key travels in the query: it never reaches a log line.
    EXPECT_EQ(log.find("NODE-1"), std::string::npos);
    EXPECT_EQ(log.find("key="), std::string::npos);
}

TEST_F(StationPages, ZarnikServerUnreachable) {
    // Slow by nature: every connection attempt of the probe and of its availability check.
    emu->refuse_connections(true);
    EXPECT_EQ(http_get(proc->port(), "/station/prices?key=NODE-1", 90).status, 500);
    EXPECT_NE(proc->log().find("Ошибка подключения к серверу Zarnik"), std::string::npos);
}

}  // namespace
}  // namespace ztest
