// /ping, /station/prices and /station/config of the PROIL plugin against the station-controller emulator and
// a dispenser-state segment that the test fills as the agent would; no key reaches any log line.
#include <gtest/gtest.h>

#include "stand.h"

namespace {

using nlohmann::json;
using proiltest::answer;
using proiltest::stand;

// The string stops right after `columnId=`, so each request appends its own value: `_ALL_`, a
// number, or something malformed. Despite the name it selects no dispenser by itself.
const std::string kAll = "/ping?apikey=" + stand::full_apikey() + "&columnId=";

// Each test gets a new `st`, so segment records, emulator faults and log lines never carry over
// from one test to the next.
class ProilPing : public ::testing::Test {
protected:
    // gtest runs this even when an `ASSERT_` has ended the test body early, so the log check
    // covers failed tests too. `line` is there to name the offending log line in the failure
    // message.
    void TearDown() override {
        std::string line;
        EXPECT_TRUE(proiltest::no_keys_in(st.logs().lines(), &line)) << line;
    }
    stand st;
};

// The rows follow the order of the checks: keys first, then the dispenser number. A request
// without `columnId` but with a missing third key therefore gets 407, and 400 appears only once
// both keys match.
TEST_F(ProilPing, Refusals) {
    struct row {
        std::string target;
        int status;
        const char* text;
    };
    const std::string node = proiltest::kNode;
    const std::string proxy = proiltest::kProxy;
    // `apikey` is a comma-separated list in which the second piece is compared with the proxy key
    // and the third with the station's key. The match is exact: the proxy key with an `x` added is
    // refused. `_ALL_` is case-sensitive, so `_all_` counts as a malformed number, while 0 and 33
    // are well formed but out of range.
    const std::vector<row> rows = {
        {"/ping?columnId=_ALL_", 407, "Ошибка авторизации"},
        {"/ping?apikey=,,&columnId=_ALL_", 407, "Ошибка авторизации (proxy key)"},
        {"/ping?apikey=a," + proxy + "x," + node + "&columnId=_ALL_", 407, "Ошибка авторизации (proxy key)"},
        {"/ping?apikey=a," + proxy + ",other&columnId=_ALL_", 407, "Ошибка авторизации (azs key)"},
        {"/ping?apikey=a," + proxy, 407, "Ошибка авторизации (azs key)"},
        {"/ping?apikey=a," + proxy + "," + node, 400, "Не задан номер ТРК"},
        {kAll + "_all_", 400, "Неправильно задан номер ТРК"},
        {kAll + "x1", 400, "Неправильно задан номер ТРК"},
        {kAll + "0", 400, "Номер ТРК за пределами допустимого"},
        {kAll + "33", 400, "Номер ТРК за пределами допустимого"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.target);
        answer a = st.call("GET", r.target);
        EXPECT_EQ(a.status, r.status);
        // The client learns only the status code; the reason for the refusal is found in the log
        // alone.
        EXPECT_EQ(a.body, "");
        EXPECT_EQ(a.header("Content-Encoding"), "utf-8");
        EXPECT_EQ(a.header("Content-Language"), "ru");
        EXPECT_TRUE(st.logs().contains(std::string("flox/PROIL/ping, error: ") + r.text));
    }
    // Three pieces with any first piece: accepted; the fourth plays no part.
    EXPECT_EQ(st.call("GET", "/ping?apikey=zz," + proxy + "," + node + "&columnId=_ALL_").status, 200);
}

TEST_F(ProilPing, SnapshotOfAllAndOneDispenser) {
    // A record must carry its own dispenser's number to be believed; the last step of this test
    // shows what a mismatch does.
    for (int n = 1; n <= 4; ++n) st.record(n).trkNum = n;
    st.record(1).status = 3;
    st.record(2).status = 7;
    // The numbers fit together: 12345 thousandths of a litre at 5690 per litre make 12345 * 5690 /
    // 1000 = 70243.05, stored as 70243. The reply must repeat volume and amount as they stand
    // here, without rescaling.
    st.record(3).status = 11;  // a fill waiting for payment
    st.record(3).trannum = 57;
    st.record(3).volume = 12345;
    st.record(3).amount = 70243;
    st.record(3).prodCode = 95;
    st.record(3).stateFlags = 1;
    st.record(3).workBusy = 0;
    st.record(4).status = 13;

    answer a = st.call("GET", kAll + "_ALL_");
    ASSERT_EQ(a.status, 200) << st.logs().all();
    EXPECT_EQ(a.header("Content-Type"), "application/json");
    EXPECT_EQ(a.header("Content-Encoding"), "utf-8");
    json j = json::parse(a.body);
    EXPECT_EQ(j["node"], proiltest::kNode);
    EXPECT_TRUE(j["postpaid"].get<bool>());
    EXPECT_EQ(j["products"]["95"], json::parse(R"({"code":95,"name":"АИ-95","price":5690})"));
    ASSERT_EQ(j["columns"].size(), 4u);
    // The four states set above map in order: 3 is ready, 7 is busy, 11 is busy too although its
    // fill is over and only unpaid, and 13 is offline.
    const char* statuses[] = {"ready", "busy", "busy", "offline"};
    const json ids[] = {json::parse("[92,95]"), json::parse("[92,95,50]"), json::parse("[95,98]"),
                        json::parse("[50]")};
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(j["columns"][k]["status"], statuses[k]) << k;
        EXPECT_EQ(j["columns"][k]["productIds"], ids[k]) << k;
        EXPECT_EQ(j["columns"][k]["id"], std::to_string(k + 1));
        EXPECT_EQ(j["columns"][k]["number"], k + 1);
    }
    const json& po = j["columns"][2]["postpaidOrder"];
    // The id is derived from the station key, the fill's `trannum` and the dispenser number,
    // joined by `&`. Repeated pings about the same unpaid fill thus give the same id.
    EXPECT_EQ(po["postpaidId"], proiltest::independent_v3(std::string(proiltest::kNode) + "&57&3"));
    EXPECT_EQ(po["rnn"], "57");
    EXPECT_EQ(po["volume"], 12345);
    EXPECT_EQ(po["cost"], 70243);
    EXPECT_EQ(po["product"], json::parse(R"({"code":95,"price":5690})"));
    // Being busy is not enough for a postpaid order. Dispenser 2 has status 7 and no unpaid fill,
    // and the key is then absent rather than null.
    EXPECT_FALSE(j["columns"][1].contains("postpaidOrder"));

    // One dispenser: nulls stand before its position; a POST form field replaces the query value.
    answer one = st.call("POST", kAll + "_ALL_", "columnId=3", "application/x-www-form-urlencoded");
    ASSERT_EQ(one.status, 200);
    json o = json::parse(one.body);
    // The array ends at the requested dispenser, so index = number - 1 holds here as it does in
    // the full snapshot.
    ASSERT_EQ(o["columns"].size(), 3u);
    EXPECT_TRUE(o["columns"][0].is_null());
    EXPECT_TRUE(o["columns"][1].is_null());
    EXPECT_EQ(o["columns"][2]["number"], 3);
    // A leading zero is not read as dispenser 3: the reply is still JSON, but its `columns` array
    // is empty.
    EXPECT_EQ(json::parse(st.call("GET", kAll + "03").body)["columns"], json::array());

    // A record that carries another dispenser's number is offline.
    st.record(1).trkNum = 9;
    // The status is still 3, which gave "ready" above, so the wrong number alone turns the
    // dispenser offline.
    EXPECT_EQ(json::parse(st.call("GET", kAll + "1").body)["columns"][0]["status"], "offline");
}

TEST_F(ProilPing, ConfigurationBlockNotRead) {
    // The controller accepts the connection and drops it at this command. That gives 404, whereas
    // a controller that cannot be reached at all gives 500.
    st.emu()->fault_on("ACFG", zarnik::emu::fault::close_connection());
    answer a = st.call("GET", kAll + "_ALL_");
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(a.body, "");
    EXPECT_TRUE(st.logs().contains("Ошибка получения данных конфигурации"));
}

// These cases need stand options that are set before the stand is built, so they make their own
// stands instead of using the fixture.
TEST(ProilPingFaults, SegmentAndZarnikServer) {
    {
        proiltest::stand_options o;
        o.tmp_path = "/nonexistent-proil-folder/tmp";
        stand st(o);
        answer a = st.call("GET", kAll + "_ALL_");
        EXPECT_EQ(a.status, 500);
        EXPECT_TRUE(st.logs().contains("Ошибка получения доступа к SharedMem"));
    }
    {
        proiltest::stand_options o;
        o.emulator = false;  // nothing listens at the controller's port
        stand st(o);
        answer a = st.call("GET", kAll + "_ALL_");
        EXPECT_EQ(a.status, 500);
        EXPECT_EQ(a.header("Content-Language"), "ru");
        EXPECT_TRUE(st.logs().contains("Ошибка подключения к серверу Zarnik"));
    }
}

// Inherits the stand and the key check after each test; only the suite name differs.
class ProilStation : public ProilPing {};

TEST_F(ProilStation, PricesAndConfiguration) {
    const std::string q = "?apikey=" + stand::full_apikey();
    answer p = st.call("POST", "/station/prices" + q, R"({"appName":"PROIL"})");
    ASSERT_EQ(p.status, 200) << st.logs().all();
    EXPECT_EQ(p.header("Content-Type"), "application/json");
    json prices = json::parse(p.body);
    ASSERT_EQ(prices.size(), 4u);
    // This endpoint gives the price as a fraction, 52.1, while `/ping` gives whole numbers such as
    // 5690.
    EXPECT_DOUBLE_EQ(prices[0]["Price"].get<double>(), 52.1);
    EXPECT_EQ(prices[0]["Product"], 92);
    EXPECT_EQ(prices[0]["ProdName"], "АИ-92");
    EXPECT_EQ(prices[0]["Id"], proiltest::kNode);
    // First and last row must carry the same time, so one reading of the clock serves the whole
    // list.
    EXPECT_EQ(prices[0]["TimeUTC"], prices[3]["TimeUTC"]);

    // Here the keys travel in the JSON body and the URL has none, the second accepted way to
    // authorise. The request data is logged at debug level, so the check in `TearDown` also covers
    // keys taken from a body.
    json body = {{"appName", "PROIL"},
                 {"apikey", "A"},
                 {"proxykey", proiltest::kProxy},
                 {"nodekey", proiltest::kNode},
                 {"nodeapikey", proiltest::kKey}};
    answer c = st.call("POST", "/station/config", body.dump());
    ASSERT_EQ(c.status, 200);
    json cfg = json::parse(c.body);
    EXPECT_EQ(cfg["Columns"]["2"]["Fuels"],
              json::parse(R"([{"ProdName":"АИ-92","Product":92,"Tank":1},{"ProdName":"АИ-95","Product":95,"Tank":2},
                              {"ProdName":"ДТ","Product":50,"Tank":4}])"));
    EXPECT_EQ(cfg["Id"], proiltest::kNode);
    EXPECT_TRUE(st.logs().contains("flox/PROIL/station/config, debug: Данные запроса [ "));
    EXPECT_TRUE(st.logs().contains("flox/PROIL/station/prices, info: Запрос на получение цен на топливо"));
}

TEST_F(ProilStation, Refusals) {
    const std::string q = "?apikey=" + stand::full_apikey();
    struct row {
        const char* method;
        std::string target;
        std::string body;
        int status;
        const char* text;
    };
    // An empty POST body fails to parse and gives 500, while the text `null` parses but holds no
    // data and gives 412, as a GET does. `appName` is case-sensitive. A wrong `nodekey` in the
    // body is refused even though the query carries valid keys.
    const std::vector<row> rows = {
        {"GET", "/station/prices" + q, "", 412, "Отсутствуют данные запроса на получение конфигурации"},
        {"POST", "/station/prices" + q, "", 500, "Ошибка обработки принятых данных запроса"},
        {"POST", "/station/config" + q, "{\"appName\":", 500, "Ошибка обработки принятых данных запроса"},
        {"POST", "/station/config" + q, "null", 412, "Отсутствуют данные запроса на получение конфигурации"},
        {"POST", "/station/prices" + q, R"({"appName":"proil"})", 407,
         "Неверно указана платежная система для авторизации"},
        {"POST", "/station/prices" + q, R"({"appName":"PROIL","nodekey":"x"})", 407, "Ошибка авторизации AЗС"},
        {"POST", "/station/prices", R"({"appName":"PROIL"})", 407, "Ошибка авторизации AЗС"},
    };
    // Taken before the loop, so that only connections opened by the refused requests could change
    // the count.
    const size_t before = st.emu()->connection_count();
    for (const row& r : rows) {
        SCOPED_TRACE(r.target + " " + r.body);
        answer a = st.call(r.method, r.target, r.body);
        EXPECT_EQ(a.status, r.status);
        EXPECT_EQ(a.body, "");
        EXPECT_EQ(a.header("Content-Type"), "");
        EXPECT_TRUE(st.logs().contains(std::string(", error: ") + r.text));
    }
    EXPECT_EQ(st.emu()->connection_count(), before);  // a refused request opens no controller connection

    // Set after the count was compared, because this request passes the checks and does reach the
    // controller. Prices depend on the same command as the configuration in `/ping`, and losing it
    // gives 404 here as well.
    st.emu()->fault_on("ACFG", zarnik::emu::fault::close_connection());
    answer a = st.call("POST", "/station/prices" + q, R"({"appName":"PROIL"})");
    EXPECT_EQ(a.status, 404);
    EXPECT_TRUE(st.logs().contains("Ошибка получения данных по ценам"));
}

}  // namespace
