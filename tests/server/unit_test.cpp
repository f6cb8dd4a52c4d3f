// The station replies and the status page as functions of their input: the edge cases that the emulator
// cannot produce (hose products outside the list, repeated dispenser numbers) and escaping.
#include <gtest/gtest.h>

#include "flox-azs-server/station.h"
#include "flox-azs-server/status.h"

namespace {

zarnik::data::acfg_data block() {
    zarnik::data::acfg_data cfg;
    zarnik::data::acfg_prod_data p;
    p.COD = 95;
    p.NAME = "АИ-95";
    p.PRICE = 5390;
    cfg.products.push_back(p);
    p.COD = 92;
    p.NAME = "";
    p.PRICE = 5125;
    cfg.products.push_back(p);
    return cfg;
}

TEST(StationReplies, HosesAndDispenserNumbers) {
    zarnik::data::acfg_data cfg = block();
    zarnik::data::acfg_pump_data pump;
    pump.NUM = 4;
    pump.hoses = {{1, 1, -1}, {2, 2, 2}, {3, 3, 1}};
    cfg.pumps.push_back(pump);
    pump.NUM = 5;
    pump.hoses = {{1, 1, 0}};
    cfg.pumps.push_back(pump);
    pump.NUM = 5;  // the later record replaces the earlier one
    pump.hoses = {{7, 2, 1}};
    cfg.pumps.push_back(pump);

    nlohmann::json j = floxen::station::config_reply(cfg, "K", 1706734799.123);
    nlohmann::json expected = {
        {"4", {{"Fuels", {{{"Tank", 1}, {"Hand", 1}}, {{"Tank", 2}, {"Hand", 2}},
                          {{"Product", 92}, {"Tank", 3}, {"Hand", 3}}}}}},
        {"5", {{"Fuels", {{{"Product", 92}, {"Tank", 2}, {"Hand", 7}}}}}},
    };
    EXPECT_EQ(j["Columns"], expected);
    EXPECT_EQ(j["Id"], "K");
    EXPECT_EQ(j["DateUTC"], "2024-01-31T20:59:59.123Z");
    EXPECT_EQ(j["TimeUTC"], "1706734799.123000");
}

TEST(StationReplies, EmptyBlocks) {
    zarnik::data::acfg_data empty;
    EXPECT_EQ(floxen::station::prices_reply(empty, "K", 1.0), nlohmann::json::array());
    EXPECT_EQ(floxen::station::config_reply(empty, "K", 1.0)["Columns"], nlohmann::json::object());
    EXPECT_NE(floxen::station::prices_reply(block(), "K", 1.0).dump().find("\"Price\":53.9,"), std::string::npos);
}

TEST(StatusPage, PluginRowsAndEscaping) {
    nlohmann::json stat = {{"plugins",
                            {{"loaded", true},
                             {"list",
                              {{{"description", "a<b>&\"'"}, {"api", "X"}, {"ver", "1.0"}, {"loaded", true}},
                               {{"description", 5}, {"api", "<API>"}, {"loaded", false}, {"enabled", false}},
                               {{"description", ""}, {"api", "Y"}},
                               "not an object"}}}}};
    std::string page = floxen::status::render(stat, "1 <day>", true, false, true);
    EXPECT_NE(page.find("<td><span class=\"inf\">1 &lt;day&gt;</span></td>"), std::string::npos);
    EXPECT_NE(page.find("<tr><td><span>a&lt;b&gt;&amp;&quot;&#39;</span></td><td><span>1.0</span></td>"
                        "<td><span class=\"ok\">OK</span></td><td><span class=\"ok\">ON</span></td></tr>"),
              std::string::npos);
    // A description that is a number reads as its text; an empty one stays empty.
    EXPECT_NE(page.find("<tr><td><span>5</span></td><td><span>-</span></td>"
                        "<td><span class=\"err\">ERROR</span></td><td><span class=\"err\">OFF</span></td></tr>"),
              std::string::npos);
    EXPECT_NE(page.find("<tr><td><span></span></td><td><span>-</span></td>"), std::string::npos);
    EXPECT_EQ(page.find("<b>"), std::string::npos);
    EXPECT_NE(page.find("<td><span>Доступ к данным состояния ТРК</span></td><td><span class=\"err\">ERROR"),
              std::string::npos);

    // Plugins row ERROR: the table stays empty even with a list.
    stat["plugins"]["loaded"] = false;
    page = floxen::status::render(stat, "0 secs", true, true, false);
    EXPECT_EQ(page.find("<tr><td><span>a"), std::string::npos);
}

}  // namespace
