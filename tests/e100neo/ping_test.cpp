// The E100 Neo plugin object (identity, mount page, settings defaults) and its station snapshot "/ping"
// against the station-controller emulator and a dispenser-state segment that the test fills as the agent
// would: the refusal table, the columns over the state groups, fills offered for post-payment with the
// plugin's rule, and no key in any log line.
#include <gtest/gtest.h>

#include "e100stand.h"

namespace {

using nlohmann::json;
using proiltest::answer;
using proiltest::stand;

// The string stops at the open "columnId=", so a test appends the selector it needs: kAll + "3"
// asks for dispenser 3, kAll + "_ALL_" for every one. The key in it is complete, so a refusal of
// such a request comes from the column check and not from authorisation.
const std::string kAll = "/ping?apikey=" + stand::full_apikey() + "&columnId=";

// Call it last in a test, when the requests that carried keys have already written their log
// lines. The const_cast is there only to reach logs() through a const reference; nothing is
// changed.
void expect_no_keys(const stand& st) {
    std::string line;
    // The helper gets a pointer to line so that a failure can print the log line in question.
    EXPECT_TRUE(proiltest::no_keys_in(const_cast<stand&>(st).logs().lines(), &line)) << line;
}

// Dispensers 1..4: ready, delivering, a fill of 12.345 l awaiting payment, offline.
void fill_states(stand& st) {
    // Each record must carry its own dispenser's number. A record with a foreign number is
    // reported offline whatever its status, as the end of the snapshot test shows.
    for (int n = 1; n <= 4; ++n) st.record(n).trkNum = n;
    st.record(1).status = 3;
    st.record(2).status = 7;
    st.record(3).status = 11;
    // These fields come back in "postpaidOrder": 57 as the text "57", the volume in thousandths of
    // a litre, the amount as "cost" in hundredths. The numbers agree with the configured price of
    // 5690: 12.345 l * 56.90 = 702.43, hence 70243.
    st.record(3).trannum = 57;
    st.record(3).volume = 12345;
    st.record(3).amount = 70243;
    st.record(3).prodCode = 95;
    // This pair allows the fill to be offered. Flags of 2 or a workBusy of 1 withdraw the offer,
    // which the post-payment test checks by changing these two fields.
    st.record(3).stateFlags = 1;
    st.record(3).workBusy = 0;
    st.record(4).status = 13;
}

TEST(E100Plugin, IdentityMountPageAndDefaults) {
    proiltest::stand_options o = e100test::e100_options();
    o.plugin_settings = json::object();  // no "E100NEO" object at all
    // Set to true so that the fallback can be seen: without a setting of its own the plugin must
    // report the server's flag, while a built-in false would fail below.
    o.server_postpay = true;
    stand st(o);
    auto& p = e100test::e100(st);
    EXPECT_STREQ(p.apiName(), "E100NEO");
    EXPECT_STREQ(p.apiDescr(), "Платежи Моб.приложение Топливные карты E100");
    EXPECT_EQ(p.apiVersion(), std::make_pair(1, 0));
    EXPECT_STREQ(p.apiKey(), "");
    EXPECT_TRUE(p.postpay_allow()) << "the server's post-payment flag";
    EXPECT_EQ(p.is_prncheck_manual(), st.server().is_prncheck_manual());
    EXPECT_FALSE(p.is_autocafe_order_allow());
    EXPECT_TRUE(p.notify_enable());
    EXPECT_EQ(p.notify_timer(), 5);
    // This id is the prefix of the log lines that the ping tests search for, so a change here
    // breaks their searches too.
    EXPECT_EQ(p.getLogId("/ping"), "flox/E100NEO/ping");

    answer page = st.call("GET", "");
    EXPECT_EQ(page.status, 200);
    // The page is compared as a whole, line ends included, so a change in the markup or in the
    // version text fails here.
    EXPECT_EQ(page.body,
              "<html>\n<body>\n<div>\n<p> Плагин : E100NEO Версия : 1.0</p>\n"
              "<p> Описание : Платежи Моб.приложение Топливные карты E100</p>\n</div>\n</body>\n</html>\n");
    // None of these four requests carries an apikey. The fixed answers must therefore come before,
    // or without, the key check that makes a plain "/ping" return 407.
    EXPECT_EQ(st.call("GET", "/ping/l3").status, 200);
    EXPECT_EQ(st.call("GET", "/station").status, 412);
    EXPECT_EQ(st.call("GET", "/callback").status, 412);
    EXPECT_EQ(st.call("GET", "/callback/volume").status, 503);

    // Settings read under "E100NEO", with the two fix-ups of the notification pair.
    o.plugin_settings = {{"E100NEO",
                          {{"postpay_allow", false}, {"send_notificattions", false}, {"notify_send_interval", 7},
                           {"ctl_autocafe_allow", true}, {"ctl_prncheck_manual", true}, {"key", "K"}}}};
    // A second stand is built because the first one took its options before they were changed. The
    // server's post-payment flag is still true in o, so the false expected below proves that the
    // plugin's own value wins.
    stand st2(o);
    auto& q = e100test::e100(st2);
    EXPECT_FALSE(q.postpay_allow());
    EXPECT_FALSE(q.notify_enable());
    // An interval of 7 was configured, but with sending switched off the timer must read 0.
    // Reading the two settings independently would give 7.
    EXPECT_EQ(q.notify_timer(), 0);
    EXPECT_TRUE(q.is_autocafe_order_allow());
    EXPECT_TRUE(q.is_prncheck_manual());
    EXPECT_STREQ(q.apiKey(), "K");
}

TEST(E100Ping, Refusals) {
    stand st(e100test::e100_options());
    const std::string proxy = proiltest::kProxy;
    const std::string node = proiltest::kNode;
    const std::string key = proiltest::kKey;
    // The text is searched for in the log only: a refused request returns its status with an empty
    // body.
    struct row {
        std::string target;
        int status;
        const char* text;
    };
    // The rows follow the order of the checks. The apikey is split at commas and pieces two to
    // four are compared: proxy key, node, API key. The rows with an appended "x" show that a
    // matching beginning is not enough. Only with all three right does the column matter: "_all_"
    // in small letters is neither the selector nor a number, while "-1" counts as a number and
    // fails on the range, like 0 and 33.
    const std::vector<row> rows = {
        {"/ping?columnId=_ALL_", 407, "Ошибка авторизации"},
        {"/ping?apikey=,,,&columnId=_ALL_", 407, "Ошибка авторизации (proxy key)"},
        {"/ping?apikey=a," + proxy + "x," + node + "," + key + "&columnId=_ALL_", 407,
         "Ошибка авторизации (proxy key)"},
        {"/ping?apikey=a," + proxy + ",other," + key + "&columnId=_ALL_", 407, "Ошибка авторизации (azs key)"},
        {"/ping?apikey=a," + proxy + "," + node + "&columnId=_ALL_", 407, "Ошибка авторизации (azs api key)"},
        {"/ping?apikey=a," + proxy + "," + node + "," + key + "x&columnId=_ALL_", 407,
         "Ошибка авторизации (azs api key)"},
        {"/ping?apikey=a," + proxy + "," + node + "," + key, 400, "Не задан номер ТРК"},
        {kAll + "_all_", 400, "Неправильно задан номер ТРК"},
        {kAll + "x1", 400, "Неправильно задан номер ТРК"},
        {kAll + "0", 400, "Номер ТРК за пределами допустимого"},
        {kAll + "33", 400, "Номер ТРК за пределами допустимого"},
        {kAll + "-1", 400, "Номер ТРК за пределами допустимого"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.target);
        // The count before the request marks where its own log lines begin, so lines from earlier
        // rows cannot satisfy this one.
        const size_t from = st.logs().count();
        answer a = st.call("GET", r.target);
        EXPECT_EQ(a.status, r.status);
        EXPECT_EQ(a.body, "");
        // The comparison with a one-element vector demands exactly one error line: a second check
        // that also reported a failure would break the test.
        EXPECT_EQ(st.logs().texts_since(from, "flox/E100NEO/ping, error: "), std::vector<std::string>{r.text});
    }
    // The first piece is compared with nothing; pieces after the fourth are ignored.
    EXPECT_EQ(st.call("GET", "/ping?apikey=," + proxy + "," + node + "," + key + ",extra&columnId=_ALL_").status, 200);
    // Digits followed by letters, or a leading zero, pass the checks and match no dispenser.
    for (const char* c : {"3abc", "03"}) {
        answer a = st.call("GET", kAll + c);
        // Stop here on a refusal, because its empty body would make json::parse throw on the next
        // line.
        ASSERT_EQ(a.status, 200) << c;
        EXPECT_EQ(json::parse(a.body)["columns"], json::array()) << c;
    }
    expect_no_keys(st);
}

// The final comma leaves the fourth piece present but empty, equal to the configured empty key.
// Equality must not be enough here: a station without a key setting refuses every such request.
TEST(E100Ping, EmptyKeySettingsRefuseEverything) {
    stand st(e100test::e100_options({{"key", ""}}));
    EXPECT_EQ(st.call("GET", "/ping?apikey=a," + std::string(proiltest::kProxy) + "," + proiltest::kNode +
                                 ",&columnId=_ALL_")
                  .status,
              407);
    EXPECT_TRUE(st.logs().contains("Ошибка авторизации (azs api key)"));
}

TEST(E100Ping, SnapshotOverTheStateGroups) {
    stand st(e100test::e100_options());
    fill_states(st);
    answer a = st.call("GET", kAll + "_ALL_");
    ASSERT_EQ(a.status, 200) << st.logs().all();
    EXPECT_EQ(a.header("Content-Type"), "application/json");
    EXPECT_EQ(a.header("Content-Encoding"), "") << "no headers beyond the content type";
    EXPECT_EQ(a.header("Content-Language"), "");
    json j = json::parse(a.body);
    EXPECT_EQ(j["node"], proiltest::kNode);
    // The time values change with each run, so only their form is checked: the length of one, the
    // closing "Z" and the decimal point of the others.
    EXPECT_EQ(j["date"].get<std::string>().size(), 14u);
    EXPECT_EQ(j["dateUTC"].get<std::string>().back(), 'Z');
    EXPECT_NE(j["timeUTC"].get<std::string>().find('.'), std::string::npos);
    EXPECT_TRUE(j["postpaid"].get<bool>());
    EXPECT_EQ(j["products"]["95"], json::parse(R"({"code":95,"name":"АИ-95","price":5690})"));
    ASSERT_EQ(j["columns"].size(), 4u);
    struct col {
        const char* status;
        const char* mode;
        bool available;
        json ids;
    };
    // Entry k describes dispenser k + 1. "available" does not simply follow the status: a busy
    // dispenser is available when it holds a fill that can be paid, and not while it is
    // delivering.
    const col want[] = {{"ready", "prepaid", true, json::parse("[92,95]")},
                        {"busy", "prepaid", false, json::parse("[92,95,50]")},
                        {"busy", "postpaid", true, json::parse("[95,98]")},
                        {"offline", "prepaid", false, json::parse("[50]")}};
    for (int k = 0; k < 4; ++k) {
        SCOPED_TRACE(k);
        const json& c = j["columns"][k];
        // The same dispenser number appears twice, as text in "id" and as an integer in "number".
        EXPECT_EQ(c["id"], std::to_string(k + 1));
        EXPECT_EQ(c["number"], k + 1);
        EXPECT_EQ(c["status"], want[k].status);
        EXPECT_EQ(c["mode"], want[k].mode);
        EXPECT_EQ(c["available"], want[k].available);
        EXPECT_EQ(c["productIds"], want[k].ids);
        // The order object must be absent for the other dispensers; a null under that name would
        // also count as contained and fail.
        EXPECT_EQ(c.contains("postpaidOrder"), k == 2);
    }
    EXPECT_EQ(j["columns"][2]["postpaidOrder"],
              json::parse(R"({"postpaidId":"57","volume":12345,"cost":70243,"product":{"code":95,"price":5690}})"));

    // One dispenser: nulls before its position; a non-empty POST form field replaces the query value, an
    // empty one does not.
    answer one = st.call("POST", kAll + "_ALL_", "columnId=3", "application/x-www-form-urlencoded");
    ASSERT_EQ(one.status, 200);
    json o = json::parse(one.body);
    // Dispenser 3 alone still gives three entries, so columns[n - 1] is dispenser n for one
    // dispenser as well as for "_ALL_".
    ASSERT_EQ(o["columns"].size(), 3u);
    EXPECT_TRUE(o["columns"][0].is_null());
    EXPECT_TRUE(o["columns"][1].is_null());
    EXPECT_EQ(o["columns"][2]["mode"], "postpaid");
    answer kept = st.call("POST", kAll + "3", "columnId=", "application/x-www-form-urlencoded");
    // Three entries show that the 3 of the query stayed in force; the whole station would give
    // four.
    EXPECT_EQ(json::parse(kept.body)["columns"].size(), 3u);

    // A record that carries another dispenser's number is offline; a state outside the known ones too.
    st.record(1).trkNum = 9;
    EXPECT_EQ(json::parse(st.call("GET", kAll + "1").body)["columns"][0]["status"], "offline");
    // The right number is restored first, so that the next offline result can come only from
    // status 17.
    st.record(1).trkNum = 1;
    st.record(1).status = 17;
    json c1 = json::parse(st.call("GET", kAll + "1").body)["columns"][0];
    EXPECT_EQ(c1["status"], "offline");
    EXPECT_EQ(c1["available"], false);
    expect_no_keys(st);
}

TEST(E100Ping, PostPaidOfferFollowsThePluginsRule) {
    struct row {
        const char* why;
        bool server_postpay;
        json plugin_postpay;  // null: not set (the server's flag)
        int flags, busy, prod;
        bool offered;
        int price;
    };
    // The first three rows vary the settings, the next two the record, each from a state that
    // would be offered. Flags of 2 are non-zero with the lowest bit clear, so the rule has to test
    // that bit and not the whole value. Product 77 is not configured: the fill is still offered,
    // at price 0.
    const std::vector<row> rows = {
        {"server flag as default", true, nullptr, 1, 0, 95, true, 5690},
        {"plugin on, server off", false, true, 1, 0, 95, true, 5690},
        {"plugin off, server on", true, false, 1, 0, 95, false, 0},
        {"another workplace works", true, true, 1, 1, 95, false, 0},
        {"flag bit clear", true, true, 2, 0, 95, false, 0},
        {"product not configured", true, true, 1, 0, 77, true, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.why);
        json extra = json::object();
        // For a null the setting is left out altogether rather than written as null, so that the
        // fallback to the server's flag is what gets tested.
        if (!r.plugin_postpay.is_null()) extra["postpay_allow"] = r.plugin_postpay;
        proiltest::stand_options o = e100test::e100_options(extra);
        o.server_postpay = r.server_postpay;
        stand st(o);
        fill_states(st);
        // These three must come after fill_states, which writes its own values into the same
        // record.
        st.record(3).stateFlags = r.flags;
        st.record(3).workBusy = r.busy;
        st.record(3).prodCode = r.prod;
        answer a = st.call("GET", kAll + "3");
        ASSERT_EQ(a.status, 200);
        const json j = json::parse(a.body);
        const json& c = j["columns"][2];
        // The dispenser stays busy whether or not the fill is offered; only the mode, the
        // availability and the order object change.
        EXPECT_EQ(c["status"], "busy");
        EXPECT_EQ(c["mode"], r.offered ? "postpaid" : "prepaid");
        EXPECT_EQ(c["available"], r.offered);
        ASSERT_EQ(c.contains("postpaidOrder"), r.offered);
        if (r.offered) {
            EXPECT_EQ(c["postpaidOrder"]["product"], json({{"code", r.prod}, {"price", r.price}}));
        }
        // The top-level flag reports the setting alone. It stays true in the rows where another
        // workplace or a clear flag bit withholds the offer.
        EXPECT_EQ(j["postpaid"], r.plugin_postpay.is_null() ? r.server_postpay : r.plugin_postpay.get<bool>());
    }
}

TEST(E100Ping, ConfigurationSegmentAndControllerFaults) {
    {
        stand st(e100test::e100_options());
        // The controller can be reached but drops the connection at the configuration request.
        // This gives 404, while a controller that cannot be reached at all gives 500 in the last
        // block.
        st.emu()->fault_on("ACFG", zarnik::emu::fault::close_connection());
        answer a = st.call("GET", kAll + "_ALL_");
        EXPECT_EQ(a.status, 404);
        EXPECT_EQ(a.body, "");
        EXPECT_TRUE(st.logs().contains("flox/E100NEO/ping, error: Ошибка получения данных конфигурации"));
    }
    {
        proiltest::stand_options o = e100test::e100_options();
        // The shared segment is found through tmp_path, so a folder that does not exist makes the
        // access fail although the emulator is running.
        o.tmp_path = "/nonexistent-e100-folder/tmp";
        stand st(o);
        answer a = st.call("GET", kAll + "_ALL_");
        EXPECT_EQ(a.status, 500);
        EXPECT_EQ(a.body, "");
        EXPECT_TRUE(st.logs().contains("flox/E100NEO/ping, error: Ошибка получения доступа к SharedMem"));
    }
    {
        proiltest::stand_options o = e100test::e100_options();
        o.emulator = false;  // nothing listens at the controller's port
        stand st(o);
        answer a = st.call("GET", kAll + "_ALL_");
        EXPECT_EQ(a.status, 500);
        EXPECT_EQ(a.body, "");
        EXPECT_TRUE(st.logs().contains("flox/E100NEO/ping, error: Ошибка подключения к серверу Zarnik"));
    }
}

}  // namespace
