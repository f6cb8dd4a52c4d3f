// "/callback/auth" and "/callback/canceled" of the E100 Neo plugin against the emulator, the real agent and
// the fake provider: every provider post goes through the plugin's callback POST helper (its two headers,
// its log lines), the token lands in the record under the E100 Neo payment system, a not-started order is
// released and reported cancelled; no key or token in any log line.
#include <gtest/gtest.h>

#include "e100stand.h"
#include "flox-azs-server/plugins/zarnik-flox-e100neo/callbacks.h"
#include "rig.h"

namespace {

using nlohmann::json;
using zarnik::data::field_text;

cbtest::rig_options e100_rig() {
    cbtest::rig_options o;
    o.make_plugin = e100test::e100_factory();
    o.settings_root = "E100NEO";
    return o;
}

// The cast inside e100() throws std::bad_cast when the rig holds another plugin, so the rig has to
// come from e100_rig(). The callback is built on that plugin, so the rig must outlive it; both
// tests declare the rig first, which destroys it last.
std::unique_ptr<floxen::plug::e100neo::callback> make_callback(cbtest::rig& r) {
    auto cb = std::make_unique<floxen::plug::e100neo::callback>(e100test::e100(r.st()));
    cbtest::rig::shorten(*cb);
    return cb;
}

const char* const kAnswerLine = "flox/E100NEO/callback/upstream, debug: Получен ответ на передачу данных : [HTTP/200]";

// A failed ASSERT leaves only this function, so the calling test goes on. An index still at
// headers.size() means the header was not found: with both missing the last comparison is size <
// size and fails too, while a missing Content-Type alone is left to the value check above the
// loop.
void expect_helper_headers(const fake_provider::recorded_request& rq) {
    ASSERT_GE(rq.headers.size(), 2u);
    EXPECT_EQ(rq.header("Content-language"), "ru");
    EXPECT_EQ(rq.header("Content-Type"), "application/json");
    std::size_t lang = rq.headers.size(), type = rq.headers.size();
    for (std::size_t i = 0; i < rq.headers.size(); ++i) {
        if (rq.headers[i].name == "Content-language") lang = i;
        if (rq.headers[i].name == "Content-Type") type = i;
    }
    EXPECT_LT(lang, type) << "Content-language goes first";
}

TEST(E100Callback, AuthTokenRequestThroughTheCallbackHelper) {
    cbtest::rig r(e100_rig());
    auto cb = make_callback(r);
    fake_provider::reply tok;
    tok.body = R"({"token":"tok-SECRET-9"})";
    // Queued before the call because the provider is asked while /auth is still being answered:
    // the record already holds the token when the call returns.
    r.provider().enqueue(tok);

    const json body = cbtest::keyed_body(
        {{"id", "ord-1"}, {"orderid", "ext-1"}, {"trk", 1}, {"prodcod", 95}, {"price", 56.9}}, "E100NEO");
    proiltest::answer a = cbtest::call(*cb, "POST", "/auth" + cbtest::apikey_query(), body.dump());
    EXPECT_EQ(a.status, 200) << a.body << r.logs().all();

    ASSERT_EQ(r.provider().request_count(), 1u);
    const auto rq = r.provider().requests()[0];
    EXPECT_EQ(rq.path, "/order/auth");
    EXPECT_EQ(rq.query_param("apikey"), "A1");
    EXPECT_EQ(json::parse(rq.body)["appName"], "E100NEO");
    expect_helper_headers(rq);
    EXPECT_EQ(field_text(r.record(1).orderTagToken), "tok-SECRET-9");
    EXPECT_EQ(field_text(r.record(1).orderTagPaySys), "E100NEO");
    EXPECT_EQ(r.record(1).orderTagState, zarnik::data::AUTH);
    EXPECT_TRUE(r.logs().contains("flox/E100NEO/callback/upstream, debug: Отправка данных :"));
    EXPECT_TRUE(r.logs().contains(kAnswerLine));

    // A refusal in E100's name: the appName must be this plugin's.
    const json proilBody = cbtest::keyed_body({{"id", "ord-2"}, {"orderid", "ext-2"}, {"trk", 1}});
    EXPECT_EQ(cbtest::call(*cb, "POST", "/auth" + cbtest::apikey_query(), proilBody.dump()).status, 407);
    EXPECT_TRUE(r.logs().contains("flox/E100NEO/callback/auth, error: "));

    // Scanned after both requests, so that the lines of the accepted and of the refused one are
    // covered.
    for (const auto& l : r.logs().lines()) {
        EXPECT_EQ(l.find("tok-SECRET-9"), std::string::npos) << l;
    }
    EXPECT_TRUE(proiltest::no_keys_in(r.logs().lines()));
}

TEST(E100Callback, CanceledOrderIsReleasedAndReportedThroughTheCallbackHelper) {
    cbtest::rig r(e100_rig());
    auto rep = r.emu().model().reserve(1, 95, 1, r.st().server().ctl.get_wplace());
    ASSERT_EQ(rep.res, 1);
    const int tran = r.emu().model().dispenser(1).trannum;
    // The real agent copies the reservation into the record in its own time. Status and
    // transaction number are awaited together, because the tag and the cancellation must meet the
    // record of this very reservation; a request sent sooner could find the state from before it.
    ASSERT_TRUE(cbtest::wait_for([&] { return r.record(1).status == 10 && r.record(1).trannum == tran; }));
    r.tag(1, "o1", "ext-o1", zarnik::data::CREATED);
    auto cb = make_callback(r);

    const json body = cbtest::keyed_body(
        {{"id", "o1"}, {"orderid", "ext-o1"}, {"trk", 1}, {"trannum", std::to_string(tran)}}, "E100NEO");
    proiltest::answer a = cbtest::call(*cb, "POST", "/canceled" + cbtest::apikey_query(), body.dump());
    EXPECT_EQ(a.status, 200) << a.body << r.logs().all();
    // nlohmann::json keeps members sorted by name, so the expected dump reads id, msg, orderId
    // whatever the order written here, and comparing whole texts also rules out extra members.
    EXPECT_EQ(a.body, json({{"id", "o1"}, {"msg", "Принят запрос на ОТМЕНУ ЗАКАЗА"}, {"orderId", "ext-o1"}}).dump());
    EXPECT_EQ(r.record(1).orderTagged, 0);
    EXPECT_EQ(field_text(r.record(1).orderTagId), "");

    ASSERT_EQ(r.provider().request_count(), 1u);
    const auto rq = r.provider().requests()[0];
    EXPECT_EQ(rq.path, "/order/canceled");
    EXPECT_EQ(rq.query_param("apikey"), "A1");
    const json sent = json::parse(rq.body);
    EXPECT_EQ(sent.value("appName", ""), "E100NEO");
    // The number has to arrive as a string: value() with a string default throws a type error on a
    // JSON number.
    EXPECT_EQ(sent.value("trannum", ""), std::to_string(tran));
    expect_helper_headers(rq);
    EXPECT_TRUE(r.logs().contains(kAnswerLine));
    EXPECT_TRUE(r.logs().contains("Статус 'ОТМЕНА ЗАКАЗА' Успешно отправлен [HTTP:/200]"));
    EXPECT_TRUE(proiltest::no_keys_in(r.logs().lines()));
}

}  // namespace
