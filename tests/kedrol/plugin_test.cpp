// The Kedrol plugin object and its station data, in-process against the station-controller emulator: the
// settings as read, the information page, and the price and configuration documents with Kedrol's headers
// and texts.
#include <gtest/gtest.h>

#include <functional>

#include "flox-azs-server/plugins/zarnik-flox-kedrol/zarnikKedrolPay.h"
#include "stand.h"

namespace {

using nlohmann::json;
using proiltest::answer;
using proiltest::stand;

// Each test builds an in-process stand around a Kedrol plugin made from JSON settings, then reads
// the plugin's accessors or sends requests through call() and checks status, headers, body and log
// lines. The settings table makes one stand per row, so no value carries over. The station tests
// get a fresh stand each, with both keys set, and end with a search of the log for leaked keys. In
// the refusals, the connection count is compared before the controller faults are set, because
// those later requests do reach the controller.
std::unique_ptr<stand> kedrol_stand(json settings, bool server_postpay = true) {
    return proiltest::stand_of<floxen::plug::kedrol::zarnikKedrolPay>("KEDROL", std::move(settings), server_postpay);
}

TEST(KedrolPlugin, SettingsAsRead) {
    struct row {
        json settings;
        // A separate input, because postpay_allow falls back on the server's flag when the
        // settings don't give it.
        bool server_postpay;
        std::function<void(const floxen::plug::shell::pluginBase&)> check;
    };
    using P = const floxen::plug::shell::pluginBase&;
    const std::vector<row> rows = {
        // No "KEDROL" object: every default, postpay_allow the server's.
        {json::object(), true,
         [](P p) {
             EXPECT_TRUE(p.postpay_allow());
             EXPECT_EQ(p.key, "");
             EXPECT_EQ(p.proxykey, "");
             EXPECT_EQ(p.baseurl, "");
             EXPECT_TRUE(p.notify_enable());
             EXPECT_EQ(p.notify_timer(), 5);
             EXPECT_EQ(p.expire_attempts(), 0);
             EXPECT_TRUE(p.batch_wait_incr());
             EXPECT_EQ(p.batch_wait(), 120);
             EXPECT_EQ(p.batch_wait_max(), 1200);
             EXPECT_EQ(p.batch_wait_step(), 300);
             EXPECT_EQ(p.expire_timeout(), 259200);
         }},
        {json::object(), false, [](P p) { EXPECT_FALSE(p.postpay_allow()); }},
        {{{"KEDROL", {{"notify_send_interval", 0}}}}, true,
         [](P p) {
             // An interval of 0 switches notification off by itself: send_notificattions is not
             // set in this row.
             EXPECT_FALSE(p.notify_enable());
             EXPECT_EQ(p.notify_timer(), 0);
             EXPECT_EQ(p.send_msg_timeout(), 0);
         }},
        {{{"KEDROL", {{"send_notificattions", false}, {"notify_send_interval", 7}}}}, true,
         [](P p) {
             // With sending switched off the timer reads 0 although the interval is 7, while
             // send_msg_timeout still gives the configured 7. The two accessors are not
             // interchangeable.
             EXPECT_EQ(p.notify_timer(), 0);
             EXPECT_EQ(p.send_msg_timeout(), 7);
         }},
        {{{"KEDROL", {{"send_timeout", 20}, {"expire_attempts", -3}, {"resend_incr_wait", false}}}}, true,
         [](P p) {
             // One send_timeout feeds both the completion and the cancellation timeout.
             EXPECT_EQ(p.send_complete_timeout(), 20);
             EXPECT_EQ(p.send_cancel_timeout(), 20);
             // A negative count is kept as given, not raised to the default 0.
             EXPECT_EQ(p.expire_attempts(), -3);
             EXPECT_FALSE(p.batch_wait_incr());
         }},
        // Numbers given as text are taken (the lenient readers).
        {{{"KEDROL", {{"resend_wait", "30"}, {"postpay_allow", "false"}, {"expire_timeout", "600"}}}}, true,
         [](P p) {
             EXPECT_EQ(p.batch_wait(), 30);
             // The server's flag is true here, so false can only come from the text "false".
             EXPECT_FALSE(p.postpay_allow());
             EXPECT_EQ(p.expire_timeout(), 600);
         }},
        // The second build's root is not this build's.
        {{{"KEDROL-DUMMY", {{"key", "K"}, {"resend_wait", 30}}}}, true,
         [](P p) {
             // The other root holds values unlike the defaults ("K" and 30), so reading it by
             // mistake would show in both checks.
             EXPECT_EQ(p.key, "");
             EXPECT_EQ(p.batch_wait(), 120);
         }},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].settings.dump());
        // The stand has to stay alive while the row's check uses the plugin reference taken from
        // it.
        auto s = kedrol_stand(rows[i].settings, rows[i].server_postpay);
        rows[i].check(s->base_plugin());
    }
}

TEST(KedrolPlugin, IdentityAndMountPage) {
    auto s = kedrol_stand(json::object());
    auto& p = s->base_plugin();
    EXPECT_STREQ(p.apiName(), "KEDROL");
    EXPECT_STREQ(p.apiDescr(), "Платежи Моб.приложение Кедрол");
    EXPECT_EQ(p.apiVersion(), std::make_pair(1, 0));
    // The log module is "flox/", the API name and the path; the station tests search the log for
    // this same prefix.
    EXPECT_EQ(p.getLogId("/order/fueling"), "flox/KEDROL/order/fueling");
    answer a = s->call("GET", "");
    EXPECT_EQ(a.status, 200);
    EXPECT_NE(a.body.find("<p> Плагин : KEDROL Версия : 1.0</p>"), std::string::npos);
    EXPECT_NE(a.body.find("<p> Описание : Платежи Моб.приложение Кедрол</p>"), std::string::npos);
    // Kedrol answers 412 here, where the SmartGas plugin answers 404 for the same path.
    EXPECT_EQ(s->call("GET", "/station").status, 412);
    EXPECT_EQ(s->call("GET", "/callback").status, 412);
}

class KedrolStation : public ::testing::Test {
protected:
    // Runs even when an ASSERT has ended the test body early, so the search for keys covers failed
    // requests as well as answered ones.
    void TearDown() override {
        std::string line;
        EXPECT_TRUE(proiltest::no_keys_in(st->logs().lines(), &line)) << line;
    }
    std::unique_ptr<stand> st =
        kedrol_stand({{"KEDROL", {{"key", proiltest::kKey}, {"proxykey", proiltest::kProxy}}}});
    const std::string q = "?apikey=" + stand::full_apikey();
};

TEST_F(KedrolStation, PricesAndConfiguration) {
    answer p = st->call("POST", "/station/prices" + q, R"({"appName":"KEDROL"})");
    ASSERT_EQ(p.status, 200) << st->logs().all();
    EXPECT_EQ(p.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(p.header("Content-Language"), "ru");
    const json prices = json::parse(p.body);
    // Fatal on purpose: the document is const, and indexing a const nlohmann array past its end is
    // undefined.
    ASSERT_EQ(prices.size(), 4u);
    EXPECT_DOUBLE_EQ(prices[0]["Price"].get<double>(), 52.1);
    EXPECT_EQ(prices[0]["Product"], 92);
    EXPECT_EQ(prices[0]["ProdName"], "АИ-92");
    EXPECT_EQ(prices[0]["Id"], proiltest::kNode);
    // These follow the clock, so only their type can be checked.
    for (const char* m : {"Date", "DateUTC", "TimeUTC"}) { EXPECT_TRUE(prices[0][m].is_string()) << m; }
    EXPECT_TRUE(st->logs().contains("flox/KEDROL/station/prices, info: Запрос на получение цен на топливо"));

    // Keys in the body only.
    const json body = {{"appName", "KEDROL"},
                       {"proxykey", proiltest::kProxy},
                       {"nodekey", proiltest::kNode},
                       {"nodeapikey", proiltest::kKey}};
    answer c = st->call("POST", "/station/config", body.dump());
    ASSERT_EQ(c.status, 200) << st->logs().all();
    EXPECT_EQ(c.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(c.header("Content-Language"), "ru");
    const json cfg = json::parse(c.body);
    // Compares the whole array: the order of the fuels counts, the order of keys inside an object
    // does not.
    EXPECT_EQ(cfg["Columns"]["2"]["Fuels"],
              json::parse(R"([{"ProdName":"АИ-92","Product":92,"Tank":1},{"ProdName":"АИ-95","Product":95,"Tank":2},
                              {"ProdName":"ДТ","Product":50,"Tank":4}])"));
    EXPECT_EQ(cfg["Id"], proiltest::kNode);
    EXPECT_TRUE(st->logs().contains("flox/KEDROL/station/config, info: Принят запрос на получение конфигурации АЗС"));
    // The body just sent carries both keys and its data is logged here, which gives the key search
    // in TearDown something to catch. The text stops at the bracket so that the rest of the entry
    // is not fixed by the test.
    EXPECT_TRUE(st->logs().contains("flox/KEDROL/station/config, debug: Данные запроса [ "));
}

TEST_F(KedrolStation, Refusals) {
    struct row {
        const char* method;
        std::string target;
        std::string body;
        int status;
        const char* text;
    };
    // An empty POST body is a processing error (500), while the valid JSON null counts as no data
    // (412), as a GET does. The API name must match exactly, case included. An empty nodekey in
    // the body is refused although the query carries full keys, so the body's value wins over the
    // query's.
    const std::vector<row> rows = {
        {"GET", "/station/prices" + q, "", 412, "Отсутствуют данные запроса на получение конфигурации"},
        {"POST", "/station/config" + q, "", 500, "Ошибка обработки принятых данных запроса"},
        {"POST", "/station/config" + q, "null", 412, "Отсутствуют данные запроса на получение конфигурации"},
        {"POST", "/station/prices" + q, R"({"appName":"kedrol"})", 407,
         "Неверно указана платежная система для авторизации"},
        {"POST", "/station/prices" + q, R"({"appName":"KEDROL-DUMMY"})", 407,
         "Неверно указана платежная система для авторизации"},
        {"POST", "/station/prices" + q, R"({"appName":"KEDROL","nodekey":""})", 407, "Ошибка авторизации AЗС"},
        {"POST", "/station/config", R"({"appName":"KEDROL"})", 407, "Ошибка авторизации AЗС"},
    };
    // A baseline instead of zero, so that connections opened while the stand was built don't
    // matter.
    const size_t before = st->emu()->connection_count();
    for (const row& r : rows) {
        SCOPED_TRACE(r.target + " " + r.body);
        answer a = st->call(r.method, r.target, r.body);
        EXPECT_EQ(a.status, r.status);
        // The caller gets only the status; the reason goes to the log.
        EXPECT_EQ(a.body, "");
        EXPECT_TRUE(st->logs().contains(std::string(", error: ") + r.text));
    }
    EXPECT_EQ(st->emu()->connection_count(), before);  // a refused request opens no controller connection

    // An unreadable configuration block: one text for both pages.
    for (const char* page : {"/station/prices", "/station/config"}) {
        // Set again for each page, so that both requests meet a controller that closes the link
        // instead of answering ACFG.
        st->emu()->fault_on("ACFG", zarnik::emu::fault::close_connection());
        answer a = st->call("POST", page + q, R"({"appName":"KEDROL"})");
        EXPECT_EQ(a.status, 404) << page;
        EXPECT_EQ(a.body, "");
    }
    int refusals = 0;
    // Each matching line adds 1. Counting shows that both pages logged the text, where contains()
    // would be satisfied by one.
    for (const auto& l : st->logs().lines()) refusals += l.find("error: Ошибка получения данных конфигурации") != std::string::npos;
    EXPECT_EQ(refusals, 2);
    EXPECT_FALSE(st->logs().contains("Ошибка получения данных по ценам"));
}

}  // namespace
