// The E100 Neo order reports and the order POST helper against the fake provider: path and query of each
// report (every value percent-encoded, the API key too), the body with "cbAuthToken" put in or replaced,
// the single request header, the fixed attempts, pauses and time-outs with the provider refusing and then
// accepting, a lost report; and no key or token in any log line.
#include <gtest/gtest.h>

#include <chrono>

#include "e100stand.h"
#include "fake_provider.h"
#include "flox-azs-server/plugins/zarnik-flox-e100neo/order.h"

namespace {

using fake_provider::reply;
using fake_provider::server;
using floxen::plug::e100neo::order;
using nlohmann::json;

// The delay keeps its default here; the time-out test sets it afterwards on the reply it gets
// back.
reply answer_with(int status, const std::string& body) {
    reply r;
    r.status = status;
    r.body = body;
    return r;
}

// Reports go to the provider only, so the station-controller emulator is switched off. The options
// are returned by value, and a test can add settings before it builds its stand.
proiltest::stand_options to(const std::string& base) {
    proiltest::stand_options o = e100test::e100_options({{"baseurl", base}});
    o.emulator = false;
    return o;
}

// The key holds characters that would damage a query if sent raw: "&" would end the parameter and
// "#" the whole query. The Cyrillic letter and the newline cover bytes outside printable ASCII.
const std::string kApikey = "SECRET-key &#/ы\n";
// Traced by character: space gives %20, "&" %26, "#" %23, "/" %2F, the two UTF-8 bytes of "ы"
// %D1%8B and the newline %0A; letters and "-" stay as they are.
const std::string kEncoded = "SECRET-key%20%26%23%2F%D1%8B%0A";
// Every confidential value in these tests begins with the same word, so that expect_clean can find
// them all with one search. A new one must begin with it too, or a leak would go unnoticed.
const std::string kToken = "SECRET-token-1";
const json kBody = {{"id", "o-1"}, {"apikey", "SECRET-body-key"}, {"ordStatus", "filling"}};

// Percent-encoding leaves the beginning of kApikey unchanged, so this search also catches a key
// logged in its encoded form.
void expect_clean(const ztest::log_capture& logs) {
    for (const auto& l : logs.lines()) {
        EXPECT_EQ(l.find("SECRET"), std::string::npos) << l;
    }
}

TEST(E100Reports, PathsQueriesBodiesAndTheOneHeader) {
    // The provider is created first because the settings need its address, and it is destroyed
    // last, after the stand that sends to it.
    server peer;
    proiltest::stand st(to(peer.base_url()));
    order o(e100test::e100(st));
    // The volume is rounded to three decimals and then printed with six: 12.3456 becomes
    // "12.346000".
    o._send_volume(kApikey, kToken, kBody, 12.3456);
    o._send_message(kApikey, kToken, kBody, "Идет отпуск топлива, ждите");
    o._send_message(kApikey, "", kBody, "");
    // A copy with a token already in it: the report must overwrite that value, not keep it or add
    // a second one.
    json withOld = kBody;
    withOld["cbAuthToken"] = "SECRET-old";
    o._send_completed(kApikey, kToken, withOld);
    o._send_canceled("plain-KEY_1.~", "", kBody, "Нулевой объем отпуска");

    // This must stop the test on a mismatch, since the loop below indexes the requests by row.
    ASSERT_EQ(peer.request_count(), 5u);
    const auto rq = peer.requests();
    struct row {
        const char* path;
        std::string query;
        json body;
    };
    json tokened = kBody;
    tokened["cbAuthToken"] = kToken;
    const std::vector<row> rows = {
        {"/refueling/cb/volume", "apikey=" + kEncoded + "&litre=12.346000", tokened},
        {"/refueling/cb/message", "apikey=" + kEncoded + "&msg=" +
                                      "%D0%98%D0%B4%D0%B5%D1%82%20%D0%BE%D1%82%D0%BF%D1%83%D1%81%D0%BA%20"
                                      "%D1%82%D0%BE%D0%BF%D0%BB%D0%B8%D0%B2%D0%B0%2C%20%D0%B6%D0%B4%D0%B8%D1%82%D0%B5",
         tokened},
        {"/refueling/cb/message", "apikey=" + kEncoded, kBody},  // no token: the body as built; no "&msg="
        {"/refueling/cb/complete", "apikey=" + kEncoded, tokened},  // the old token replaced
        {"/refueling/cb/canceled", "apikey=plain-KEY_1.~", kBody},  // plain characters unchanged
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(rq[i].method, "POST");
        EXPECT_EQ(rq[i].path, rows[i].path);
        EXPECT_EQ(rq[i].query, rows[i].query);
        // The bodies can be compared as text because nlohmann::json keeps object keys sorted, so
        // the moment at which the token was put in does not show.
        EXPECT_EQ(rq[i].body, rows[i].body.dump());
        EXPECT_EQ(rq[i].header("Content-Type"), "application/json");
        EXPECT_FALSE(rq[i].has_header("Content-language")) << "one header only on order reports";
    }
    // The loop compared the raw query; this reads the parameter decoded and closes the round trip,
    // newline included.
    EXPECT_EQ(rq[0].query_param("apikey"), kApikey) << "the key arrives intact";
    EXPECT_EQ(rq[1].query_param("msg"), "Идет отпуск топлива, ждите");

    const auto& logs = st.logs();
    // The key is masked in the logged URL although it was sent in full. The "[1/1]" comes from the
    // volume plan, which allows a single attempt.
    EXPECT_TRUE(logs.contains("flox/E100NEO/order/volume, info: Передача статуса 'СЧЕТЧИК НАЛИВА': Объем : 12.346000"
                              " [URL='" + peer.base_url() + "/refueling/cb/volume?apikey=***&litre=12.346000'] [1/1]"));
    EXPECT_TRUE(logs.contains("Передача статуса 'СООБЩЕНИЕ ПОЛЬЗОВАТЕЛЮ': Идет отпуск топлива, ждите :"));
    EXPECT_TRUE(logs.contains("flox/E100NEO/order/completed, debug: отправка статуса завершения url = "));
    EXPECT_TRUE(logs.contains("flox/E100NEO/order/completed, info: Попытка передачи статуса 'ЗАВЕРШЕНИЕ ЗАКАЗА' [1]"));
    EXPECT_TRUE(logs.contains("flox/E100NEO/order/cancel, info: Попытка передачи статуса 'ОТМЕНА ЗАКАЗА' [1]"));
    EXPECT_TRUE(logs.contains("Причина : 'Нулевой объем отпуска'"));
    EXPECT_TRUE(logs.contains("flox/E100NEO/order/upstream, debug: Получен ответ на передачу данных :[HTTP/200]"));
    // Only the value is masked, and the field name stays, so the log still shows that a token was
    // sent.
    EXPECT_TRUE(logs.contains("\"cbAuthToken\":\"***\""));
    EXPECT_TRUE(logs.contains("Статус 'ЗАВЕРШЕНИЕ ЗАКАЗА' Успешно отправлен [HTTP:/200]"));
    expect_clean(logs);
}

TEST(E100Reports, FixedPlansAttemptsAndPauses) {
    {
        server peer;
        proiltest::stand st(to(peer.base_url()));
        order o(e100test::e100(st));
        struct plan_row {
            order::attempt_plan got;
            int attempts, pause, timeout;
        };
        // The numbers are attempts, then the pause and the time-out in seconds. Cancel and
        // completion reports are repeated up to ten times; volume and message reports get one
        // attempt, hence no pause.
        for (const auto& p : std::vector<plan_row>{{o.cancel_plan, 10, 5, 10},
                                                   {o.volume_plan, 1, 0, 5},
                                                   {o.message_plan, 1, 0, 5},
                                                   {o.complete_plan, 10, 5, 10}}) {
            EXPECT_EQ(p.got.attempts, p.attempts);
            EXPECT_EQ(p.got.pause, p.pause);
            EXPECT_EQ(p.got.timeout, p.timeout);
        }
        // The settings that read like report times change nothing.
        proiltest::stand_options so = to(peer.base_url());
        // The keys are added beside "baseurl" in the plugin's object, so they do reach the plugin
        // and are ignored there.
        so.plugin_settings["E100NEO"].update(
            {{"send_cancel_attempts", 1}, {"send_complete_timeout", 0}, {"send_vol_timeout", 0}});
        proiltest::stand st2(so);
        order o2(e100test::e100(st2));
        EXPECT_EQ(o2.cancel_plan.attempts, 10);
        EXPECT_EQ(o2.complete_plan.timeout, 10);
        EXPECT_EQ(o2.volume_plan.timeout, 5);

        // The real plan: refused once, accepted at the second attempt after one pause of 5 s.
        peer.enqueue(answer_with(500, "not json"));
        peer.enqueue(answer_with(200, R"({"token":"SECRET-answer","ok":1})"));
        const auto t0 = std::chrono::steady_clock::now();
        o._send_canceled(kApikey, kToken, kBody, "r");
        // Only a lower bound is checked, so a slow machine cannot fail the test. The pause is
        // real, and this test therefore takes at least five seconds.
        EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
        EXPECT_EQ(peer.request_count(), 2u);
        EXPECT_TRUE(st.logs().contains("Ответ на отправку статуса 'ОТМЕНА ЗАКАЗА': [HTTP/500] [1/10]"));
        EXPECT_TRUE(st.logs().contains("Ответ на отправку статуса 'ОТМЕНА ЗАКАЗА': [HTTP/200] [2/10]"));
        // The answer is logged after parsing, with sorted keys: "ok" comes before "token" although
        // the provider sent them the other way round, and the token's value is masked.
        EXPECT_TRUE(st.logs().contains("Data : [ {\"ok\":1,\"token\":\"***\"} ]"));
        expect_clean(st.logs());
    }
    {
        // Refused twice, accepted at the third: three attempts, nothing after the success.
        server peer;
        // A 201 counts as a refusal just like the 404 after it; the report is repeated until a 200
        // arrives.
        peer.enqueue(answer_with(201, "{}"));
        peer.enqueue(answer_with(404, ""));
        peer.enqueue(answer_with(200, "null"));
        proiltest::stand st(to(peer.base_url()));
        order o(e100test::e100(st));
        // The plan can be replaced on the object. The pause of 0 spares the waits, while the limit
        // of 10 stays well above the three attempts needed, so stopping at the third is due to the
        // success.
        o.complete_plan = {10, 0, 5};
        o._send_completed(kApikey, kToken, kBody);
        EXPECT_EQ(peer.request_count(), 3u);
        const std::string all = st.logs().all();
        EXPECT_NE(all.find("[HTTP/200] [3/10]"), std::string::npos);
        EXPECT_EQ(all.find("[4/10]"), std::string::npos);
        EXPECT_NE(all.find("Статус 'ЗАВЕРШЕНИЕ ЗАКАЗА' Успешно отправлен [HTTP:/200]"), std::string::npos);
    }
}

TEST(E100Reports, LostReportsAndTheHelpersEdges) {
    // An empty baseurl leaves only the path: every attempt fails with 500, then the failure line.
    {
        proiltest::stand st(to(""));
        order o(e100test::e100(st));
        // Three attempts without a pause let the test reach the failure line quickly.
        o.cancel_plan = {3, 0, 1};
        o._send_canceled(kApikey, kToken, kBody, "r");
        const std::string logs = st.logs().all();
        EXPECT_NE(logs.find("[HTTP/500] [3/3]"), std::string::npos) << logs;
        EXPECT_NE(logs.find("flox/E100NEO/order/cancel, error: Ошибка передачи статуса 'ОТМЕНА ЗАКАЗА' [HTTP:/500]"),
                  std::string::npos);
        // Given a value beforehand so that the call with an empty address can be seen to leave the
        // output alone while returning 503.
        std::string out = "kept";
        EXPECT_EQ(o.__upstream_data("", kToken, kBody, out, 5), 503);
        EXPECT_EQ(out, "kept");
        expect_clean(st.logs());
    }
    // An answer slower than the fixed 5 s of a volume report is a failed transfer.
    {
        server peer;
        reply slow = answer_with(200, "{}");
        // The delay must stay clearly above the 5 s limit of the volume plan, or the answer would
        // arrive in time and count as a success.
        slow.delay = std::chrono::milliseconds(6500);
        peer.enqueue(slow);
        proiltest::stand st(to(peer.base_url()));
        order o(e100test::e100(st));
        o._send_volume(kApikey, kToken, kBody, 1);
        // 28 is libcurl's code for an operation that timed out. No HTTP status exists in that
        // case, and the report is logged as failed with 500.
        EXPECT_TRUE(st.logs().contains("Ошибка отправки данных : curle_easy_perform() err=28"));
        EXPECT_TRUE(st.logs().contains("Ошибка передачи статуса 'СЧЕТЧИК НАЛИВА' [HTTP:/500]"));
        expect_clean(st.logs());
    }
}

}  // namespace
