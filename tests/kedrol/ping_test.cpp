// The dispenser status and lock service and the liveness check of the Kedrol plugin, in-process against the
// station-controller emulator and a dispenser-state segment that the test fills as the agent would.
#include <gtest/gtest.h>

#include <ctime>
#include <set>

#include "flox-azs-server/liveness.h"
#include "flox-azs-server/plugins/zarnik-flox-kedrol/zarnikKedrolPay.h"
#include "stand.h"

namespace {

using nlohmann::json;
using proiltest::answer;
using proiltest::stand;
using proiltest::stand_options;

stand_options kedrol_options(bool postpay) {
    stand_options o;
    o.settings_root = "KEDROL";
    o.plugin_settings = {{"KEDROL",
                          {{"key", proiltest::kKey}, {"proxykey", proiltest::kProxy}, {"postpay_allow", postpay}}}};
    return o;
}

std::unique_ptr<stand> kedrol_stand(stand_options o) {
    return std::make_unique<stand>(std::move(o), proiltest::factory_of<floxen::plug::kedrol::zarnikKedrolPay>());
}

const std::string kQuery = "/ping?apikey=" + stand::full_apikey() + "&columnId=";

std::set<std::string> members(const json& o) {
    std::set<std::string> m;
    for (auto it = o.begin(); it != o.end(); ++it) m.insert(it.key());
    return m;
}

class KedrolPing : public ::testing::Test {
protected:
    void TearDown() override {
        for (auto* s : {st.get(), pp.get()}) {
            std::string line;
            EXPECT_TRUE(proiltest::no_keys_in(s->logs().lines(), &line)) << line;
        }
    }
    // Without and with post-payment.
    std::unique_ptr<stand> st = kedrol_stand(kedrol_options(false));
    std::unique_ptr<stand> pp = kedrol_stand(kedrol_options(true));
};

TEST_F(KedrolPing, StatusObjectOfEveryStateGroup) {
    struct row {
        int status;
        bool postpay;
        int autocafe, e2, block, autostart, trannum;
        int code;
        std::set<std::string> keys;
        const char* statusWord;  // null: no "Status" member
        const char* description;  // null: the state's own text
    };
    const std::set<std::string> base = {"Description", "HTTP", "Status", "statusId"};
    const std::set<std::string> busy = {"Description", "HTTP", "statusId"};
    const std::set<std::string> filled = {"Description", "ExtendedId", "HTTP", "Litre", "Sum", "prodcod", "statusId"};
    const char* ban = "На ТРК установлен режим запрета оплаты с использованием приложения";
    const char* blocked = "На ТРК установлена временная блокировка для приема заказов";
    const std::vector<row> rows = {
        {0, false, 0, 0, 0, 0, 0, 406, base, "Off", "Нет связи с контроллером управления ТРК"},
        {1, false, 0, 0, 0, 0, 0, 406, base, "Off", nullptr},
        {12, true, 0, 0, 0, 0, 0, 406, base, "Off", nullptr},
        {13, false, 0, 0, 0, 0, 0, 406, base, "Off", nullptr},
        {16, false, 0, 0, 0, 0, 0, 406, base, "Off", "ТРК заблокирована"},
        {3, false, 0, 0, 0, 0, 0, 200, base, "Free", "Исходное состояние ТРК, пистолет повешен"},
        {15, true, 0, 0, 0, 0, 0, 200, base, "Free", nullptr},
        {2, false, 0, 0, 0, 0, 0, 200, {"Description", "HTTP", "Status", "prodcod", "statusId"},
         "TakenRefuelingNozzle", nullptr},
        {7, false, 0, 0, 0, 0, 57, 409, busy, nullptr, "Идет отпуск топлива"},
        {7, true, 0, 0, 0, 0, 57, 410, filled, nullptr, nullptr},
        {4, true, 0, 0, 0, 0, 0, 410, {"Description", "HTTP", "Litre", "Sum", "prodcod", "statusId"}, nullptr, nullptr},
        {10, true, 0, 0, 0, 0, 57, 410, filled, nullptr, nullptr},
        {14, false, 0, 0, 0, 0, 57, 409, busy, nullptr, nullptr},
        {11, true, 0, 0, 0, 0, 57, 411, filled, nullptr, "ТРК в исходном состоянии, требуется расчет с клиентом"},
        {11, false, 0, 0, 0, 0, 57, 409, busy, nullptr, nullptr},
        {20, false, 0, 0, 0, 0, 0, 404, {"Description", "statusId"}, nullptr, "Статус ТРК неизвестен"},
        // The application-payment ban wins over the block; e2Flag 1 lifts the ban.
        {3, false, 1, 0, 1, 0, 0, 406, {"Description", "HTTP", "Status", "autocafe", "statusId"}, "Blocked", ban},
        {7, true, 1, 0, 0, 0, 57, 406, {"Description", "HTTP", "Status", "autocafe", "statusId"}, "Blocked", ban},
        {3, false, 1, 1, 0, 0, 0, 200, base, "Free", nullptr},
        {3, false, 0, 0, 1, 0, 0, 406, {"Description", "HTTP", "Status", "blocked", "statusId"}, "Blocked", blocked},
        {7, true, 0, 0, 1, 0, 57, 406, {"Description", "HTTP", "Status", "blocked", "statusId"}, "Blocked", blocked},
        {3, false, 0, 0, 0, 2, 0, 200, {"Description", "HTTP", "Status", "autostart", "statusId"}, "Free", nullptr},
    };
    for (const row& r : rows) {
        SCOPED_TRACE("state " + std::to_string(r.status) + (r.postpay ? " postpay" : "") + " autocafe " +
                     std::to_string(r.autocafe) + " e2 " + std::to_string(r.e2) + " block " + std::to_string(r.block));
        stand& s = r.postpay ? *pp : *st;
        auto& rec = s.record(5);
        rec.trkNum = 5;
        rec.status = r.status;
        rec.autocafeFlag = r.autocafe;
        rec.e2Flag = r.e2;
        rec.orderBlock = r.block;
        rec.autostartFlag = r.autostart;
        rec.trannum = r.trannum;
        rec.prodCode = 95;
        rec.volume = 12345;
        rec.amount = 70243;
        answer a = s.call("GET", kQuery + "5");
        ASSERT_EQ(a.status, r.code) << a.body << s.logs().all();
        EXPECT_EQ(a.header("Content-Type"), "application/json");
        EXPECT_EQ(a.header("Content-Encoding"), "utf-8");
        EXPECT_EQ(a.header("Content-Language"), "ru");
        const json o = json::parse(a.body);
        EXPECT_EQ(members(o), r.keys) << a.body;
        EXPECT_EQ(o["statusId"], r.status);
        if (o.contains("HTTP")) { EXPECT_EQ(o["HTTP"], r.code); }
        if (r.statusWord) { EXPECT_EQ(o.value("Status", ""), r.statusWord); }
        if (r.description) { EXPECT_EQ(o["Description"], r.description); }
        if (o.contains("Litre")) {
            EXPECT_DOUBLE_EQ(o["Litre"].get<double>(), 12.345);
            EXPECT_DOUBLE_EQ(o["Sum"].get<double>(), 702.43);
        }
        if (o.contains("prodcod")) { EXPECT_EQ(o["prodcod"], 95); }
        if (o.contains("ExtendedId")) { EXPECT_EQ(o["ExtendedId"], "57"); }
        if (o.contains("autocafe")) { EXPECT_EQ(o["autocafe"], 1); }
        if (o.contains("blocked")) { EXPECT_EQ(o["blocked"], 1); }
        if (o.contains("autostart")) { EXPECT_EQ(o["autostart"], 2); }
    }
}

TEST_F(KedrolPing, AllDispensers) {
    // A fresh segment: no dispenser was ever reported.
    answer none = st->call("GET", kQuery + "_ALL_");
    EXPECT_EQ(none.status, 404);
    EXPECT_EQ(none.body, "{}");

    for (int n = 1; n <= 4; ++n) {
        st->record(n).trkNum = n;
        st->record(n).status = 3;
    }
    st->record(2).status = 20;  // an unknown state is still a status object
    st->record(3).trkNum = 9;   // another dispenser's number: left out, with an error line
    answer a = st->call("GET", kQuery + "_ALL_");
    ASSERT_EQ(a.status, 201) << st->logs().all();
    const json j = json::parse(a.body);
    EXPECT_EQ(members(j), (std::set<std::string>{"1", "2", "4"}));
    EXPECT_EQ(j["1"]["Status"], "Free");
    EXPECT_EQ(j["2"], json::parse(R"({"Description":"Статус ТРК неизвестен","statusId":20})"));
    EXPECT_TRUE(st->logs().contains("flox/KEDROL/ping, error: Номер ТРК не соответствует заданному [9/3]"));

    // A lock request for every dispenser is only logged.
    answer l = st->call("GET", kQuery + "_ALL_&__lock=setLock");
    EXPECT_EQ(l.status, 201);
    EXPECT_TRUE(st->logs().contains("Получена команда на блокировку ТРК '_ALL_'"));
    for (int n = 1; n <= 4; ++n) { EXPECT_EQ(st->record(n).orderBlock, 0); }
}

TEST_F(KedrolPing, SetAndResetLock) {
    st->record(2).trkNum = 2;
    st->record(2).status = 3;
    answer set = st->call("GET", kQuery + "2&__lock=setLock");
    EXPECT_EQ(set.status, 406);
    EXPECT_EQ(st->record(2).orderBlock, 1);
    const json j = json::parse(set.body);
    EXPECT_EQ(j["Status"], "Blocked");
    EXPECT_EQ(j["blocked"], 1);
    EXPECT_EQ(j["HTTP"], 406);
    EXPECT_TRUE(st->logs().contains("flox/KEDROL/ping, info: Получена команда на блокировку ТРК '2'"));
    EXPECT_EQ(st->record(2).lockWord, 0);

    // Capitals are not a lock word: nothing is logged or written.
    answer caps = st->call("GET", kQuery + "2&__lock=RESETLOCK");
    EXPECT_EQ(caps.status, 406);
    EXPECT_FALSE(st->logs().contains("разблокировку"));

    // A POST form field replaces the query value; an empty one does not.
    answer reset = st->call("POST", kQuery + "2&__lock=setLock", "__lock=resetLock&columnId=",
                            "application/x-www-form-urlencoded");
    EXPECT_EQ(reset.status, 200) << reset.body;
    EXPECT_EQ(st->record(2).orderBlock, 0);
    EXPECT_EQ(json::parse(reset.body)["Status"], "Free");
    EXPECT_TRUE(st->logs().contains("Получена команда на разблокировку ТРК '2'"));
}

TEST_F(KedrolPing, LockNotTakenIsLoggedAndChangesNothing) {
    st->record(3).trkNum = 3;
    st->record(3).status = 3;
    st->record(3).lockWord = zarnik::data::kLockHeld;  // held by someone else for good
    answer a = st->call("GET", kQuery + "3&__lock=setLock");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(json::parse(a.body)["Status"], "Free");
    EXPECT_EQ(st->record(3).orderBlock, 0);
    EXPECT_EQ(st->record(3).lockWord, zarnik::data::kLockHeld);
    EXPECT_TRUE(st->logs().contains("flox/KEDROL/ping, warning: "));
}

TEST_F(KedrolPing, Refusals) {
    st->record(1).trkNum = 1;
    st->record(1).status = 3;
    st->record(6).trkNum = 7;
    st->record(6).status = 3;
    const std::string p = proiltest::kProxy, n = proiltest::kNode, k = proiltest::kKey;
    struct row {
        std::string target;
        int status;
        std::string text;
    };
    const std::vector<row> rows = {
        {"/ping?columnId=1", 407, "Ошибка авторизации"},
        {"/ping?apikey=," + p + "," + n + "," + k + "&columnId=1", 407, "Ошибка авторизации"},
        {"/ping?apikey=a,x," + n + "," + k + "&columnId=1", 407, "Ошибка авторизации (proxy key)"},
        {"/ping?apikey=a," + p + ",x," + k + "&columnId=1", 407, "Ошибка авторизации (azs key)"},
        {"/ping?apikey=a," + p + "," + n + "&columnId=1", 407, "Ошибка авторизации (azs api key)"},
        {"/ping?apikey=a," + p + "," + n + "," + k + "x&columnId=1", 407, "Ошибка авторизации (azs api key)"},
        {kQuery, 400, "Не задан номер ТРК"},
        {kQuery + "_all_", 400, "Неправильно задан номер ТРК"},
        {kQuery + "x1", 400, "Неправильно задан номер ТРК"},
        {kQuery + "0", 400, "Номер ТРК за пределами допустимого"},
        {kQuery + "33", 400, "Номер ТРК за пределами допустимого"},
        {kQuery + "6", 400, "Номер ТРК не соответствует заданному [7/6]"},
        {kQuery + "8", 400, "Номер ТРК не соответствует заданному [0/8]"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.target);
        const size_t from = st->logs().count();
        answer a = st->call("GET", r.target);
        EXPECT_EQ(a.status, r.status);
        EXPECT_EQ(a.body, "");
        EXPECT_EQ(a.header("Content-Language"), "ru");
        EXPECT_EQ(st->logs().texts_since(from, "flox/KEDROL/ping, error: "), std::vector<std::string>{r.text});
    }
    // A record that was never reported (its number matches but no state came): 404.
    st->record(9).trkNum = 9;
    answer never = st->call("GET", kQuery + "9");
    EXPECT_EQ(never.status, 404);
    EXPECT_TRUE(st->logs().contains("flox/KEDROL/ping, error: Ошибка получения статуса ТРК"));
}

TEST(KedrolPingFaults, SegmentNotAttachable) {
    stand_options o = kedrol_options(false);
    o.tmp_path = "/nonexistent-kedrol-folder/tmp";
    auto s = kedrol_stand(o);
    answer a = s->call("GET", kQuery + "1");
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(a.body, "");
    EXPECT_TRUE(s->logs().contains("flox/KEDROL/ping, error: Ошибка получения доступа к SharedMem"));
    answer l3 = s->call("GET", "/ping/l3");
    EXPECT_EQ(l3.status, 417);
    EXPECT_TRUE(s->logs().contains("flox/KEDROL/ping/l3, error: Ошибка получения доступа к SharedMem"));
}

TEST(KedrolLiveness, Heartbeat) {
    struct row {
        long long age;  // seconds since the heartbeat; < 0: no heartbeat (0)
        bool alive;
    };
    for (const row& r : std::vector<row>{{-1, false}, {0, true}, {120, true}, {121, false}, {86400, false}}) {
        const long long now = 1700000000;
        EXPECT_EQ(floxen::agent_alive(r.age < 0 ? 0 : now - r.age, now), r.alive) << r.age;
    }

    auto s = kedrol_stand(kedrol_options(false));
    struct step {
        long long beat;  // agentTime written into the header
        int status;
        const char* text;
    };
    const long long now = static_cast<long long>(std::time(nullptr));
    for (const step& t : std::vector<step>{{0, 417, "Aгент cостояния ТРК не активен"},
                                           {now - 600, 417, "Aгент cостояния ТРК не активен"},
                                           {now, 200, nullptr}}) {
        s->header().agentTime = t.beat;
        answer a = s->call("GET", "/ping/l3");
        EXPECT_EQ(a.status, t.status) << t.beat;
        EXPECT_EQ(a.body, "");
        if (t.text) { EXPECT_TRUE(s->logs().contains(std::string("flox/KEDROL/ping/l3, error: ") + t.text)); }
    }
    EXPECT_TRUE(s->logs().contains("flox/KEDROL/ping/l3, info: Получен запрос на проверку доступности сервиса"));

    // The Zarnik server down: refused before the segment is looked at.
    s->emu()->refuse_connections(true);
    answer down = s->call("GET", "/ping/l3");
    EXPECT_EQ(down.status, 417);
    EXPECT_TRUE(s->logs().contains("flox/KEDROL/ping/l3, error: Ошибка подключения к серверу Zarnik"));
}

}  // namespace
