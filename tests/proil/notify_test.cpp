// The order notifications and the provider transport against the fake provider: URLs with percent-encoded
// values, bodies and headers, attempts with pauses, time-outs, redirects (https only from https), and
// status 200 as the only success; no key or token in any log line.
#include <gtest/gtest.h>

#include <chrono>

#include "fake_provider.h"
#include "flox-azs-server/plugins/shared/providerTransport.h"
#include "flox-azs-server/plugins/zarnik-flox-proil/order.h"
#include "stand.h"

namespace {

using fake_provider::reply;
using fake_provider::server;

// Fields other than status and body keep their defaults; a test that needs a slow answer sets
// `delay` on the result.
reply answer_with(int status, const std::string& body) {
    reply r;
    r.status = status;
    r.body = body;
    return r;
}
using nlohmann::json;
using floxen::plug::proil::order;

// A stand whose plugin posts to `base`.
proiltest::stand_options to(const std::string& base) {
    // Notifications go only to the provider, so no station controller is needed.
    proiltest::stand_options o;
    o.emulator = false;
    o.plugin_settings = {{"PROIL", {{"key", proiltest::kKey}, {"proxykey", proiltest::kProxy}, {"baseurl", base}}}};
    return o;
}

// The space, `&`, `/` and the Cyrillic letter would each break or change the query if sent
// unencoded. The word SECRET marks the value for `expect_clean`.
const std::string kApikey = "SECRET-key &/ы";
const json kBody = {{"id", "o-1"}, {"token", "SECRET-token"}, {"vol", "1.000000"}};

// Finds a leak by the marker word only, so a key or token used in these tests must contain SECRET
// to be noticed.
void expect_clean(const ztest::log_capture& logs) {
    for (const auto& l : logs.lines()) {
        EXPECT_EQ(l.find("SECRET"), std::string::npos) << l;
    }
}

TEST(ProilNotify, VolumeAndMessageUrlsBodiesAndHeaders) {
    server peer;
    proiltest::stand st(to(peer.base_url()));
    order o(st.plugin());
    // The volume is rounded to three decimals and then printed with six: 12.3456 becomes 12.346000
    // in both the URL and the log.
    o._send_volume(kApikey, kBody, 12.3456);
    o._send_message(kApikey, kBody, "Идет отпуск топлива, ждите");
    ASSERT_EQ(peer.request_count(), 2u);
    auto rq = peer.requests();
    EXPECT_EQ(rq[0].method, "POST");
    EXPECT_EQ(rq[0].path, "/orders/cb/volume");
    // The raw query shows the encoding itself: a space is `%20`, not `+`, and the Cyrillic letter
    // becomes its two UTF-8 bytes. The next check decodes it back to the original key.
    EXPECT_EQ(rq[0].query, "apikey=SECRET-key%20%26%2F%D1%8B&litre=12.346000");
    EXPECT_EQ(rq[0].query_param("apikey"), kApikey);
    EXPECT_EQ(rq[0].body, kBody.dump());
    EXPECT_EQ(rq[0].header("Content-Type"), "application/json");
    EXPECT_EQ(rq[0].header("Content-language"), "ru");
    EXPECT_EQ(rq[0].header("Content-Length"), std::to_string(kBody.dump().size()));
    EXPECT_EQ(rq[1].path, "/orders/cb/message");
    EXPECT_EQ(rq[1].query_param("msg"), "Идет отпуск топлива, ждите");
    EXPECT_TRUE(st.logs().contains("flox/PROIL/order/volume, info: Передача статуса 'СЧЕТЧИК НАЛИВА': Объем : 12.346000"));
    EXPECT_TRUE(st.logs().contains("Статус 'СООБЩЕНИЕ ПОЛЬЗОВАТЕЛЮ' Успешно отправлен [HTTP:/200]"));
    EXPECT_TRUE(st.logs().contains("flox/PROIL/order/upstream, debug: Отправка данных :"));
    expect_clean(st.logs());
}

TEST(ProilNotify, OnlyStatus200DeliversAndPausesBetweenAttempts) {
    server peer;
    // 201 and 204 are successes in HTTP but count as failed attempts here, so the sender goes on
    // to the third reply.
    peer.enqueue(answer_with(201, "{}"));
    peer.enqueue(answer_with(204, ""));
    peer.enqueue(answer_with(200, R"({"token":"SECRET-answer","ok":1})"));
    proiltest::stand st(to(peer.base_url()));
    order o(st.plugin());
    // The plan holds the number of attempts, the pause between them in seconds and the time-out of
    // one attempt in seconds. Delivery on the third attempt ends the sending, and the other seven
    // are not made.
    o.cancel_plan = {10, 1, 5};
    const auto t0 = std::chrono::steady_clock::now();
    o._send_canceled(kApikey, kBody, "Нулевой объем отпуска");
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(peer.request_count(), 3u);
    // Only a lower bound is checked, so a slow machine cannot fail the test.
    EXPECT_GE(took, std::chrono::seconds(2));  // two pauses of 1 s
    EXPECT_TRUE(st.logs().contains("Ответ на отправку статуса 'ОТМЕНА ЗАКАЗА': [HTTP/201] [1/10]"));
    EXPECT_TRUE(st.logs().contains("Ответ на отправку статуса 'ОТМЕНА ЗАКАЗА': [HTTP/204] [2/10]"));
    EXPECT_TRUE(st.logs().contains("Статус 'ОТМЕНА ЗАКАЗА' Успешно отправлен [HTTP:/200]"));
    EXPECT_TRUE(st.logs().contains("Причина : 'Нулевой объем отпуска'"));
    // The answer is parsed and printed again with the token masked; `ok` comes first because
    // nlohmann::json sorts object keys.
    EXPECT_TRUE(st.logs().contains("Data : [ {\"ok\":1,\"token\":\"***\"} ]"));
    expect_clean(st.logs());
}

TEST(ProilNotify, LostReportsAndTimeOut) {
    // An empty baseurl names no server: every attempt is 500, then the failure line.
    {
        proiltest::stand st(to(""));
        order o(st.plugin());
        // No pause between the three attempts keeps the test quick.
        o.complete_plan = {3, 0, 1};
        o._send_completed(kApikey, kBody);
        const std::string logs = st.logs().all();
        EXPECT_NE(logs.find("[HTTP/500] [3/3]"), std::string::npos) << logs;
        EXPECT_NE(logs.find("flox/PROIL/order/completed, error: Ошибка передачи статуса 'ЗАВЕРШЕНИЕ ЗАКАЗА' [HTTP:/500]"),
                  std::string::npos);
        // With an empty base the logged URL is just the path, and the key in it is masked.
        EXPECT_NE(logs.find("отправка статуса завершения url = /orders/cb/complete?apikey=***"), std::string::npos);
        expect_clean(st.logs());
    }
    // An answer slower than the time-out is a failed transfer; a body that is not JSON is logged as {}.
    {
        server peer;
        reply slow = answer_with(200, "{}");
        // Three seconds exceed the one-second time-out in `volume_plan`, which libcurl reports as
        // error 28.
        slow.delay = std::chrono::milliseconds(3000);
        peer.enqueue(slow);
        peer.enqueue(answer_with(500, "not json"));
        proiltest::stand st(to(peer.base_url()));
        order o(st.plugin());
        // A single attempt uses up only the slow reply and leaves the queued 500 for
        // `_send_message`. The 500 logged for the volume stands for a failed transfer, while the
        // one for the message is the server's own status.
        o.volume_plan = {1, 0, 1};
        o._send_volume(kApikey, kBody, 1);
        EXPECT_TRUE(st.logs().contains("Ошибка отправки данных : curle_easy_perform() err=28"));
        EXPECT_TRUE(st.logs().contains("Ошибка передачи статуса 'СЧЕТЧИК НАЛИВА' [HTTP:/500]"));
        o._send_message(kApikey, kBody, "x");
        EXPECT_TRUE(st.logs().contains("Data : [ {} ]"));
        EXPECT_TRUE(st.logs().contains("Ошибка передачи статуса 'СООБЩЕНИЕ ПОЛЬЗОВАТЕЛЮ' [HTTP:/500]"));
    }
}

TEST(ProilTransport, RedirectsStayOnHttpsFromHttps) {
    server plain;
    server secure(server::scheme::https);
    proiltest::stand st(to(secure.base_url()));
    floxen::plug::shell::transport_options opts;
    // The test server's certificate has to be given as trusted, or no https request here would
    // succeed.
    opts.ca_pem = secure.certificate_pem();
    st.plugin().set_transport_options(opts);
    order o(st.plugin());
    std::string out;

    // https -> https: followed, the body goes again (307) and the last status decides.
    secure.on("/a", reply::redirect(307, secure.url("/b")));
    secure.on("/b", answer_with(202, R"({"x":1})"));
    // `__upstream_data` returns the final status as it is, here 202; judging that only 200 means
    // delivery is left to the callers that send reports.
    EXPECT_EQ(o.__upstream_data(secure.url("/a?apikey=SECRET-q"), kBody, out, 5), 202);
    EXPECT_EQ(out, R"({"x":1})");
    ASSERT_EQ(secure.request_count(), 2u);
    EXPECT_EQ(secure.requests()[1].body, kBody.dump());

    // https -> http: refused, the key never reaches the plain server.
    secure.on("/c", reply::redirect(302, plain.url("/d")));
    // The refused redirect gives 500, the same value as any failed transfer, not the 302 that was
    // received.
    EXPECT_EQ(o.__upstream_data(secure.url("/c?apikey=SECRET-q"), kBody, out, 5), 500);
    EXPECT_EQ(plain.request_count(), 0u);

    // http -> http is followed.
    plain.on("/e", reply::redirect(307, plain.url("/f")));
    plain.on("/f", answer_with(200, "{}"));
    EXPECT_EQ(o.__upstream_data(plain.url("/e?key=SECRET-q"), kBody, out, 5), 200);
    EXPECT_EQ(plain.request_count(), 2u);

    // Without the trusted certificate the https peer fails verification.
    st.plugin().set_transport_options({});
    // `/b` still answers 202, so the 500 comes from the certificate check. The order object was
    // made before the options changed, which shows that they are read from the plugin at each
    // call.
    EXPECT_EQ(o.__upstream_data(secure.url("/b"), kBody, out, 5), 500);
    // An empty URL has a code of its own, 503, unlike an empty base with a path after it, which
    // gives 500.
    EXPECT_EQ(o.__upstream_data("", kBody, out, 5), 503);
    expect_clean(st.logs());
}

}  // namespace
