// "/callback/auth" and the routes of "/callback": the request and dispenser checks with their refusals, the
// token request to the provider after the answer, the token written into the dispenser record (tag AUTH),
// the provider's refusals and a slow provider leaving the record alone, and the token never in a log line.
#include <gtest/gtest.h>

#include "rig.h"

namespace {

using nlohmann::json;
using zarnik::data::field_text;

fake_provider::reply answer_with(int status, const std::string& body, int delay_ms = 0) {
    fake_provider::reply r;
    r.status = status;
    r.body = body;
    r.delay = std::chrono::milliseconds(delay_ms);
    return r;
}

json auth_body(const json& trk) {
    return cbtest::keyed_body({{"id", "ord-1"}, {"orderid", "ext-1"}, {"trk", trk}, {"prodcod", 95}, {"price", 56.9}});
}

void expect_refusal(const proiltest::answer& a, int status, const std::string& msg) {
    EXPECT_EQ(a.status, status);
    EXPECT_EQ(a.body, json({{"err", status}, {"msg", msg}}).dump());
}

TEST(ProilCallbackRoutes, BarePathTailsAndBodies) {
    cbtest::rig_options o;
    o.with_agent = false;
    cbtest::rig r(o);
    struct row {
        const char* method;
        std::string target;
        std::string body;
        int status;
        std::string answer;  // "*": not compared
    };
    const json noBody = {{"err", 412}, {"msg", "Отсутствуют данные запроса авторизации"}};
    const json badBody = {{"err", 500}, {"msg", "Ошибка обработки принятых данных запроса"}};
    const std::vector<row> rows = {
        {"POST", "/callback", "", 412, ""},
        {"GET", "/callback", "", 412, ""},
        {"GET", "/callback/", "", 404, "*"},
        {"POST", "/callback/authx", "", 404, "*"},
        {"GET", "/callback/auth/1", "", 404, "*"},
        {"GET", "/callback/volume", "", 503, ""},
        {"POST", "/callback/volume", "{}", 503, ""},
        {"GET", "/callback/auth", "", 412, noBody.dump()},
        {"GET", "/callback/canceled", "", 412, noBody.dump()},
        {"POST", "/callback/auth", "", 500, badBody.dump()},
        {"POST", "/callback/auth", "{\"id\":", 500, badBody.dump()},
        {"POST", "/callback/auth", "null", 412, noBody.dump()},
        {"POST", "/callback/canceled", "[] x", 500, badBody.dump()},
        {"GET", "/callback/prices", "", 412, ""},
        {"GET", "/callback/station", "", 412, ""},
    };
    for (const row& w : rows) {
        SCOPED_TRACE(std::string(w.method) + " " + w.target + " " + w.body);
        proiltest::answer a = r.st().call(w.method, w.target, w.body);
        EXPECT_EQ(a.status, w.status);
        if (w.answer != "*") {
            EXPECT_EQ(a.body, w.answer);
        }
    }
    const proiltest::answer a = r.st().call("GET", "/callback/auth");
    EXPECT_EQ(a.header("Content-Language"), "ru");
    EXPECT_EQ(a.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.st().call("GET", "/callback/canceled").header("Content-Type"), "application/json");
    EXPECT_EQ(r.provider().request_count(), 0u);
}

TEST(ProilCallbackAuth, RefusalsOfTheRequestAndTheDispenser) {
    cbtest::rig r;
    r.emu().model().set_status(3, zarnik::emu::st_busy);
    const int tran = r.emu().model().fill_unpaid(2, 95, 12500);
    ASSERT_TRUE(r.wait_status(3, 10));
    ASSERT_TRUE(r.wait_status(2, 11));
    auto cb = r.make_callback();

    struct row {
        const char* what;
        json body;
        bool query_keys;
        int status;
        std::string msg;
    };
    auto with = [](json b, const std::string& k, json v) {
        if (v.is_null()) {
            b.erase(k);
        } else {
            b[k] = v;
        }
        return b;
    };
    const json ok = auth_body(1);
    const std::string mismatch = "Ошибка авторизации AЗС";
    const std::vector<row> rows = {
        {"no keys at all", ok, false, 407, "Ошибка подключения к АЗС (не прошла проверка авторизации)"},
        {"no id", with(ok, "id", nullptr), true, 400, "Номер заказа для авторизации не указан"},
        {"appName in lower case", with(ok, "appName", "proil"), true, 407,
         "Неверно указана платежная система для авторизации"},
        {"wrong nodeapikey", with(ok, "nodeapikey", "other"), true, 407, mismatch},
        {"wrong nodekey", with(ok, "nodekey", "other"), true, 407, mismatch},
        {"empty proxykey", with(ok, "proxykey", ""), true, 407, mismatch},
        {"no orderid", with(ok, "orderid", nullptr), true, 400, "Номер заказа платежной системы не задан"},
        {"no trk", with(ok, "trk", nullptr), true, 400, "Не указан номер ТРК для заказа"},
        {"no price", with(ok, "price", nullptr), true, 400, "Не указана цена продукта"},
        {"negative price", with(ok, "price", -56.9), true, 400, "Не указана цена продукта"},
        {"trk of letters", with(ok, "trk", "x1"), true, 400, "Номер ТРК задан не верно"},
        {"trk 0", with(ok, "trk", "0"), true, 500, "Ошибка получения данных из SharedMem"},
        {"trk -1", with(ok, "trk", -1), true, 500, "Ошибка получения данных из SharedMem"},
        {"trk 33", with(ok, "trk", 33), true, 500, "Ошибка получения данных из SharedMem"},
        {"price off by a little", with(ok, "price", 56.90001), true, 402, "Цена в заказе не соответствует цене продукта"},
        {"unknown product", with(ok, "prodcod", 77), true, 402, "Цена в заказе не соответствует цене продукта"},
        {"dispenser busy", with(ok, "trk", 3), true, 400, "АЗС не готова принять заказ. ТРК занята"},
        {"unpaid fill, no trannum", with(ok, "trk", 2), true, 400, "АЗС не готова принять заказ. ТРК занята"},
        {"unpaid fill, other trannum", with(with(ok, "trk", 2), "trannum", std::to_string(tran + 1)), true, 400,
         "АЗС не готова принять заказ. ТРК занята"},
    };
    for (const row& w : rows) {
        SCOPED_TRACE(w.what);
        const std::string target = std::string("/auth") + (w.query_keys ? cbtest::apikey_query() : "");
        proiltest::answer a = cbtest::call(*cb, "POST", target, w.body.dump());
        expect_refusal(a, w.status, w.msg);
        EXPECT_TRUE(r.logs().contains("flox/PROIL/callback/auth, error: " + w.msg)) << r.logs().all();
    }
    EXPECT_EQ(r.provider().request_count(), 0u) << "no token is asked for a refused request";
    EXPECT_EQ(field_text(r.record(1).orderTagId), "");
    EXPECT_TRUE(proiltest::no_keys_in(r.logs().lines()));
}

TEST(ProilCallbackAuth, TokenGoesIntoTheRecordAndNeverIntoTheLog) {
    cbtest::rig r;
    auto cb = r.make_callback();
    r.provider().enqueue(answer_with(200, R"({"token":"tok-SECRET-9","ttl":60})"));
    r.emu().clear_received();

    proiltest::answer a = cbtest::call(*cb, "POST", "/auth" + cbtest::apikey_query(), auth_body("1a").dump());
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, json({{"msg", "АЗС Запросила авторизацию. Ожидайте подтверждения."}}).dump());

    ASSERT_EQ(r.provider().request_count(), 1u);
    const auto rq = r.provider().requests()[0];
    EXPECT_EQ(rq.path, "/order/auth");
    EXPECT_EQ(rq.query_param("apikey"), "A1");
    EXPECT_EQ(rq.body, json({{"appName", "PROIL"},
                             {"id", "ord-1"},
                             {"nodeapikey", proiltest::kKey},
                             {"nodekey", proiltest::kNode},
                             {"proxykey", proiltest::kProxy}})
                           .dump());
    const auto& rec = r.record(1);
    EXPECT_EQ(field_text(rec.orderTagToken), "tok-SECRET-9");
    EXPECT_EQ(field_text(rec.orderTagId), "ord-1");
    EXPECT_EQ(field_text(rec.orderTagExtId), "ext-1");
    EXPECT_EQ(field_text(rec.orderTagPaySys), "PROIL");
    EXPECT_EQ(rec.orderTagState, zarnik::data::AUTH);
    EXPECT_EQ(rec.orderTagged, 0) << "the tag flag is left as it was";
    EXPECT_EQ(rec.lockWord, 0);
    const auto lines = r.emu().received_all();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "@!APRS"), lines.end());
    EXPECT_TRUE(r.logs().contains("АЗС прошла успешную авторизацию. Выдан токен заказа"));
    EXPECT_TRUE(r.logs().contains("Ответ на получение токена заказа : [HTTP/200] [1/1]"));

    // A fill waiting for payment is authorised with its transaction number; a numeric token is kept as text.
    const int tran = r.emu().model().fill_unpaid(2, 95, 12500);
    ASSERT_TRUE(r.wait_status(2, 11));
    ASSERT_TRUE(cbtest::wait_for([&] { return r.record(2).trannum == tran; }));
    r.provider().enqueue(answer_with(200, R"({"token":12345})"));
    json body = auth_body(2);
    body["trannum"] = std::to_string(tran);
    body["id"] = "ord-2";
    a = cbtest::call(*cb, "POST", "/auth" + cbtest::apikey_query(), body.dump());
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(field_text(r.record(2).orderTagToken), "12345");
    EXPECT_EQ(field_text(r.record(2).orderTagId), "ord-2");

    for (const auto& l : r.logs().lines()) {
        EXPECT_EQ(l.find("tok-SECRET-9"), std::string::npos) << l;
    }
    EXPECT_TRUE(proiltest::no_keys_in(r.logs().lines()));
}

TEST(ProilCallbackAuth, ProviderRefusalsAndASlowProviderLeaveTheRecordAlone) {
    cbtest::rig r;
    auto cb = r.make_callback();  // token request time-out 2 s
    r.tag(1, "old-id", "old-ext", zarnik::data::CREATED);
    struct row {
        const char* what;
        fake_provider::reply reply;
        std::string line;
    };
    const std::vector<row> rows = {
        {"refused", answer_with(403, R"({"token":"t-1"})"), "Ошибка получения токена авторизации заказа : err = 403"},
        {"no body", answer_with(200, ""), "Ошибка получения токена авторизации заказа : err = 200"},
        {"no token", answer_with(200, "{}"), "Ошибка выдачи токена авторизации заказа"},
        {"empty token", answer_with(200, R"({"token":""})"), "Ошибка выдачи токена авторизации заказа"},
        {"not JSON", answer_with(200, "token=t-2"), "Ошибка выдачи токена авторизации заказа"},
        {"slow provider", answer_with(200, R"({"token":"t-3"})", 3500),
         "Ошибка получения токена авторизации заказа : err = 500"},
    };
    for (const row& w : rows) {
        SCOPED_TRACE(w.what);
        r.provider().enqueue(w.reply);
        const std::size_t before = r.logs().lines().size();
        proiltest::answer a = cbtest::call(*cb, "POST", "/auth" + cbtest::apikey_query(), auth_body(1).dump());
        EXPECT_EQ(a.status, 200) << "the requester already has its answer";
        const auto lines = r.logs().lines();
        bool found = false;
        for (std::size_t i = before; i < lines.size(); ++i) {
            found = found || lines[i].find("error: " + w.line) != std::string::npos;
            EXPECT_EQ(lines[i].find("Выдан токен заказа"), std::string::npos) << lines[i];
        }
        EXPECT_TRUE(found) << w.line;
        EXPECT_EQ(field_text(r.record(1).orderTagId), "old-id");
        EXPECT_EQ(field_text(r.record(1).orderTagToken), "");
        EXPECT_EQ(r.record(1).orderTagState, zarnik::data::CREATED);
    }
}

TEST(ProilCallbackAuth, ATokenThatCannotBeStoredIsNoSuccess) {
    cbtest::rig r;
    auto cb = r.make_callback();
    r.provider().enqueue(answer_with(200, R"({"token":"t-9"})"));
    auto& rec = r.record(4);
    __atomic_store_n(&rec.lockWord, zarnik::data::kLockHeld, __ATOMIC_SEQ_CST);  // another writer holds it
    proiltest::answer a = cbtest::call(*cb, "POST", "/auth" + cbtest::apikey_query(),
                                       cbtest::keyed_body({{"id", "ord-4"}, {"orderid", "ext-4"}, {"trk", 4},
                                                           {"prodcod", 50}, {"price", 68.9}})
                                           .dump());
    __atomic_store_n(&rec.lockWord, 0, __ATOMIC_SEQ_CST);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(r.provider().request_count(), 1u);
    EXPECT_EQ(field_text(rec.orderTagToken), "");
    EXPECT_TRUE(r.logs().contains("error: Ошибка записи токена заказа в данные ТРК 4")) << r.logs().all();
    EXPECT_FALSE(r.logs().contains("Выдан токен заказа"));
}

}  // namespace
