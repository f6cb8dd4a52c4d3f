// "/callback/prices" and "/callback/station": the bare-status answers and refusals, the documents pushed to
// the provider with the presented keys, attempts until a 200, a configuration that cannot be read, and an
// empty station. No agent: the pushes never touch the dispenser-state segment.
#include <gtest/gtest.h>

#include <algorithm>

#include "rig.h"

namespace {

using nlohmann::json;

cbtest::rig_options no_agent() {
    cbtest::rig_options o;
    o.with_agent = false;
    return o;
}

TEST(ProilCallbackPush, AnswersAndRefusals) {
    cbtest::rig r(no_agent());
    auto cb = r.make_callback();
    const json ok = cbtest::keyed_body(json::object());
    json wrongProxy = ok;
    wrongProxy["proxykey"] = "P-other";
    json keysInBody = ok;
    keysInBody["proxykey"] = proiltest::kProxy;
    keysInBody["nodekey"] = proiltest::kNode;
    keysInBody["nodeapikey"] = proiltest::kKey;
    struct row {
        const char* what;
        const char* method;
        std::string target;
        std::string body;
        int status;
        std::string line;  // "" when accepted
    };
    const std::string q = cbtest::apikey_query();
    const std::vector<row> rows = {
        {"GET", "GET", "/prices" + q, "", 412, "Отсутствуют данные запроса на получение конфигурации [HTTP/412]"},
        {"empty body", "POST", "/station" + q, "", 500, "Ошибка обработки принятых данных запроса [HTTP/500]"},
        {"no appName", "POST", "/prices" + q, "{}", 407, "Неверно указана платежная система для авторизации [HTTP/407]"},
        {"wrong proxykey", "POST", "/station" + q, wrongProxy.dump(), 407, "Ошибка авторизации AЗС [HTTP/407]"},
        {"keys in the body only", "POST", "/prices", keysInBody.dump(), 200, ""},
        {"no apikey piece", "POST",
         std::string("/station?apikey=,") + proiltest::kProxy + "," + proiltest::kNode + "," + proiltest::kKey,
         ok.dump(), 200, ""},
    };
    std::size_t pushes = 0;
    for (const row& w : rows) {
        SCOPED_TRACE(w.what);
        proiltest::answer a = cbtest::call(*cb, w.method, w.target, w.body);
        EXPECT_EQ(a.status, w.status);
        EXPECT_EQ(a.body, "");
        if (w.line.empty()) {
            ++pushes;
        } else {
            EXPECT_TRUE(r.logs().contains("error: " + w.line)) << r.logs().all();
        }
        EXPECT_EQ(r.provider().request_count(), pushes);
    }
    EXPECT_TRUE(proiltest::no_keys_in(r.logs().lines()));
}

TEST(ProilCallbackPush, DocumentsGoToTheProviderWithThePresentedKeys) {
    cbtest::rig r(no_agent());
    auto cb = r.make_callback();
    const std::string body = cbtest::keyed_body(json::object()).dump();
    EXPECT_EQ(cbtest::call(*cb, "POST", "/prices" + cbtest::apikey_query(), body).status, 200);
    EXPECT_EQ(cbtest::call(*cb, "POST", "/station" + cbtest::apikey_query(), body).status, 200);
    ASSERT_EQ(r.provider().request_count(), 2u);
    const auto rq = r.provider().requests();

    const std::string keyList = std::string(proiltest::kProxy) + "," + proiltest::kNode + "," + proiltest::kKey;
    EXPECT_EQ(rq[0].path, "/callback/prices");
    EXPECT_EQ(rq[0].query, "key=" + keyList);
    const json prices = json::parse(rq[0].body);
    ASSERT_TRUE(prices.is_array());
    ASSERT_EQ(prices.size(), 4u);
    EXPECT_EQ(prices[1]["Product"], 95);
    EXPECT_EQ(prices[1]["ProdName"], "АИ-95");
    EXPECT_DOUBLE_EQ(prices[1]["Price"].get<double>(), 56.9);
    EXPECT_EQ(prices[1]["Id"], proiltest::kNode);
    for (const char* m : {"Date", "DateUTC", "TimeUTC"}) EXPECT_TRUE(prices[0].contains(m)) << m;

    EXPECT_EQ(rq[1].path, "/callback/station");
    EXPECT_EQ(rq[1].query, "key=" + keyList);
    const json cfg = json::parse(rq[1].body);
    ASSERT_EQ(cfg["Columns"].size(), 4u);
    const json& fuels = cfg["Columns"]["2"]["Fuels"];
    ASSERT_EQ(fuels.size(), 3u);
    EXPECT_EQ(fuels[2]["Product"], 50);
    EXPECT_EQ(fuels[2]["ProdName"], "ДТ");
    EXPECT_EQ(fuels[2]["Tank"], 4);
    EXPECT_FALSE(fuels[2].contains("Hand"));
    EXPECT_EQ(cfg["Id"], proiltest::kNode);

    const auto lines = r.emu().received_all();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "@!ACFG"), 2);
    EXPECT_TRUE(r.logs().contains("flox/PROIL/callback/prices, info: Данные по ценам на АЗС успешно отправлены [HTTP:/200]"));
    EXPECT_TRUE(r.logs().contains("flox/PROIL/callback/config, info: Конфигурация АЗС успешно отправлена [HTTP:/200]"));
    EXPECT_TRUE(proiltest::no_keys_in(r.logs().lines()));
}

TEST(ProilCallbackPush, AProviderThatNeverAcceptsGetsFiveAttempts) {
    cbtest::rig r(no_agent());
    auto cb = r.make_callback();  // 5 attempts, 1 s apart
    fake_provider::reply fail;
    fail.status = 500;
    fail.body = "not json";
    r.provider().set_default(fail);
    EXPECT_EQ(cbtest::call(*cb, "POST", "/prices" + cbtest::apikey_query(), cbtest::keyed_body(json::object()).dump())
                  .status,
              200);
    EXPECT_EQ(r.provider().request_count(), 5u);
    EXPECT_TRUE(r.logs().contains("Передача данных по ценам на АЗС: [URL='"));
    EXPECT_TRUE(r.logs().contains("Ответ на отправку данных по ценам на АЗС: [HTTP/500] [5/5]"));
    EXPECT_TRUE(r.logs().contains("debug: Data : [ {} ]"));
    EXPECT_TRUE(r.logs().contains("error: Ошибка передачи данных по ценам на АЗС: [HTTP:/500]"));
}

TEST(ProilCallbackPush, NoConfigurationNoPushAndAnEmptyStation) {
    {
        cbtest::rig r(no_agent());
        auto cb = r.make_callback();
        r.emu().fault_on("ACFG", zarnik::emu::fault::close_connection());
        EXPECT_EQ(
            cbtest::call(*cb, "POST", "/station" + cbtest::apikey_query(), cbtest::keyed_body(json::object()).dump())
                .status,
            200);
        EXPECT_EQ(r.provider().request_count(), 0u);
        EXPECT_TRUE(r.logs().contains("flox/PROIL/callback/config, error: Ошибка получения данных конфигурации"));
    }
    cbtest::rig_options o = no_agent();
    o.station.products.clear();
    o.station.dispensers.clear();
    o.station.tanks.clear();
    cbtest::rig r(o);
    auto cb = r.make_callback();
    const std::string body = cbtest::keyed_body(json::object()).dump();
    cbtest::call(*cb, "POST", "/prices" + cbtest::apikey_query(), body);
    cbtest::call(*cb, "POST", "/station" + cbtest::apikey_query(), body);
    ASSERT_EQ(r.provider().request_count(), 2u);
    EXPECT_EQ(r.provider().requests()[0].body, "[]");
    EXPECT_EQ(json::parse(r.provider().requests()[1].body)["Columns"], json::object());
}

}  // namespace
