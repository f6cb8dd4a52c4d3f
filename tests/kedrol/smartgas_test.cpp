// The SmartGas plugin in-process: its strict settings reads, the failure of a bad postpay_allow, and the
// shared dispenser status service over its own keys and log modules.
#include <gtest/gtest.h>

#include "common/except/Exception.h"
#include "flox-azs-server/plugins/zarnik-flox-smartgas/zarnikSmartGasPay.h"
#include "stand.h"

namespace {

using nlohmann::json;
using floxen::plug::smartgas::zarnikSmartGasPay;
using proiltest::answer;
using proiltest::stand;

// Stands are built around a SmartGas plugin made from JSON settings, and the tests read its typed
// accessors, expect the building itself to throw, or send requests and check answers and logs. In
// the settings table a value of the wrong type quietly gives way to the default; postpay_allow is
// the exception, since a wrong type there stops the plugin from being built. The ping test writes
// the dispenser record first and then asks for its status, and sets a stand with keys against one
// without.
std::unique_ptr<stand> smartgas_stand(json settings, bool server_postpay = true) {
    return proiltest::stand_of<zarnikSmartGasPay>("SMARTGAS", std::move(settings), server_postpay);
}

// The cast is unchecked, so pass only stands made by smartgas_stand. The reference is good only
// while the stand lives.
zarnikSmartGasPay& plugin_of(stand& s) { return static_cast<zarnikSmartGasPay&>(s.base_plugin()); }

TEST(SmartGasSettings, StrictReads) {
    struct row {
        json value;  // SMARTGAS.<key>; discarded: the key is absent
        const char* key;
        bool server_postpay;
        std::function<void(const zarnikSmartGasPay&)> check;
    };
    // A marker of its own is needed because JSON null is a real input in the postpay_allow rows.
    const json absent(json::value_t::discarded);
    // A whole number written as 15.0 is taken as 15, but 2.5 and the text "15" leave the default
    // 5. For expire_timeout 10 is accepted while 5 falls back to 259200, so the lowest accepted
    // value lies between 6 and 10.
    const std::vector<row> rows = {
        {"15", "notify_send_interval", true, [](const zarnikSmartGasPay& p) { EXPECT_EQ(p.notify_timer(), 5); }},
        {2.5, "notify_send_interval", true, [](const zarnikSmartGasPay& p) { EXPECT_EQ(p.notify_timer(), 5); }},
        {15, "notify_send_interval", true, [](const zarnikSmartGasPay& p) { EXPECT_EQ(p.notify_timer(), 15); }},
        {15.0, "notify_send_interval", true, [](const zarnikSmartGasPay& p) { EXPECT_EQ(p.notify_timer(), 15); }},
        {0, "notify_send_interval", true,
         [](const zarnikSmartGasPay& p) {
             // Here 0 is a valid value that switches notification off, not a bad one replaced by
             // 5.
             EXPECT_FALSE(p.notify_enable());
             EXPECT_EQ(p.notify_timer(), 0);
         }},
        {"false", "send_notificattions", true, [](const zarnikSmartGasPay& p) { EXPECT_TRUE(p.notify_enable()); }},
        {"6", "ip_protocol", true, [](const zarnikSmartGasPay& p) { EXPECT_EQ(p.ip_protocol(), 4); }},
        {12345, "key", true, [](const zarnikSmartGasPay& p) { EXPECT_EQ(p.key, ""); }},
        {"K-1", "key", true, [](const zarnikSmartGasPay& p) { EXPECT_STREQ(p.apiKey(), "K-1"); }},
        {absent, "notify_send_interval", true,
         [](const zarnikSmartGasPay& p) {
             // The SMARTGAS object is empty in this row, so every accessor below shows its
             // default.
             EXPECT_EQ(p.notify_timer(), 5);
             EXPECT_EQ(p.start_trk_timeout(), 120);
             EXPECT_EQ(p.volume_timer(), 3);
             EXPECT_TRUE(p.postpay_allow());
             EXPECT_EQ(p.expire_timeout(), 259200);
             EXPECT_EQ(p.send_timeout(), 10);
             EXPECT_EQ(p.recv_timeout(), 10);
         }},
        {5, "expire_timeout", true, [](const zarnikSmartGasPay& p) { EXPECT_EQ(p.expire_timeout(), 259200); }},
        {10, "expire_timeout", true, [](const zarnikSmartGasPay& p) { EXPECT_EQ(p.expire_timeout(), 10); }},
        {"600", "expire_timeout", true, [](const zarnikSmartGasPay& p) { EXPECT_EQ(p.expire_timeout(), 259200); }},
        // postpay_allow: JSON null or absent is the server's rule; a boolean is taken.
        {absent, "postpay_allow", false, [](const zarnikSmartGasPay& p) { EXPECT_FALSE(p.postpay_allow()); }},
        {nullptr, "postpay_allow", true, [](const zarnikSmartGasPay& p) { EXPECT_TRUE(p.postpay_allow()); }},
        {nullptr, "postpay_allow", false, [](const zarnikSmartGasPay& p) { EXPECT_FALSE(p.postpay_allow()); }},
        {false, "postpay_allow", true, [](const zarnikSmartGasPay& p) { EXPECT_FALSE(p.postpay_allow()); }},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.key) + " = " + r.value.dump());
        json settings = {{"SMARTGAS", json::object()}};
        // Null is stored like other values; only the discarded marker leaves the key out, with the
        // SMARTGAS object still present.
        if (!r.value.is_discarded()) settings["SMARTGAS"][r.key] = r.value;
        auto s = smartgas_stand(settings, r.server_postpay);
        r.check(plugin_of(*s));
    }
}

TEST(SmartGasSettings, PostpayAllowOfAnotherTypeFailsConstruction) {
    // A string, a number and an array. Null is not among them because it means the server's rule.
    // Kedrol's reader, by contrast, accepts the text "false" for this setting.
    for (const json& bad : {json("true"), json(1), json::array({true})}) {
        SCOPED_TRACE(bad.dump());
        EXPECT_THROW(smartgas_stand({{"SMARTGAS", {{"postpay_allow", bad}}}}), common::except::Exception);
    }
}

TEST(SmartGasPing, StatusOverItsOwnSettings) {
    auto s = smartgas_stand({{"SMARTGAS", {{"key", proiltest::kKey}, {"proxykey", proiltest::kProxy}}}});
    // The record must be filled before the request, since the answer is built from it: transaction
    // 12 comes back as the text "12" in ExtendedId.
    s->record(1).trkNum = 1;
    s->record(1).status = 7;
    s->record(1).trannum = 12;
    answer a = s->call("GET", "/ping?apikey=" + stand::full_apikey() + "&columnId=1");
    ASSERT_EQ(a.status, 410) << s->logs().all();  // the server's post-payment rule
    EXPECT_EQ(json::parse(a.body)["ExtendedId"], "12");
    EXPECT_TRUE(s->logs().contains("flox/SMARTGAS/ping, info: Получен запрос на получение состояния ТРК '1'"));

    // No keys in the settings: every status request is refused.
    auto bare = smartgas_stand(json::object());
    // The request is the same one the first stand answered, so the refusal comes from the empty
    // settings.
    EXPECT_EQ(bare->call("GET", "/ping?apikey=" + stand::full_apikey() + "&columnId=1").status, 407);

    // Only ping is served below the mount path.
    EXPECT_EQ(s->call("POST", "/order", "{}").status, 404);
    EXPECT_EQ(s->call("GET", "/station").status, 404);
    // The information page is served without an apikey.
    answer page = s->call("GET", "");
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("<p> Плагин : SMARTGAS Версия : 1.0</p>"), std::string::npos);
    EXPECT_NE(page.body.find("<p> Описание : Платежи Моб.приложение Смартгаз</p>"), std::string::npos);
}

}  // namespace
