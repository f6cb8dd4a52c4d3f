// The E100 Neo order road end to end: intake and execution through the plugin's dispatch, the
// station-controller emulator on its command port, the dispenser-state segment kept current from the
// emulator (the test plays the agent), and the fake provider receiving the reports. Short settings keep
// the waits small; the fixed pauses of the road (1.5 s, 1 s, 0.5 s) stay.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <future>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "e100stand.h"
#include "fake_provider.h"
#include "flox-azs-server/plugins/zarnik-flox-e100neo/order.h"
#include "mirror.h"
#include "road.h"

namespace {

using nlohmann::json;
using zarnik::emu::fault;
using ordertest::has;
using ordertest::names;

constexpr char kId[] = "ID-1";
constexpr char kExt[] = "EXT-1";

// The defaults fit the emulated station: 52.1 is its price for product 92, as the refusal row with
// 52.11 shows. Two litres make 2000 ml, 5210 hundredths a litre and 10420 hundredths in all, the
// figures that later tests expect in PSET and in the reports. The cbAuthToken is there to be found
// again in the answers and reports.
json order_body(int trk = 1, double vol = 2) {
    return {{"appName", "E100NEO"}, {"id", kId},     {"orderid", kExt},        {"token", "TOK-1"},
            {"trk", trk},           {"prodcod", 92}, {"paycod", 11},           {"price", 52.1},
            {"vol", vol},           {"cbAuthToken", "CB-7"}};
}

// Sums and volumes travel in the reports as text with six decimals, so the expected value is
// printed the same way: 104.2 becomes "104.200000". Comparing texts also checks the format, which
// a numeric comparison would miss.
std::string fixed6(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%f", v);
    return buf;
}

std::string query() { return "?apikey=" + proiltest::stand::full_apikey(); }

// No stand is opened by the fixture itself: a test calls start() with its own settings and
// station. Tests that need a fresh stand for each row call TearDown() at the end of the row, and
// gtest calls it once more after the test, so TearDown() must bear being called with the stand
// already closed.
class E100Order : public ordertest::road {
protected:
    void start(json extra = json::object(),
               const std::function<void(zarnik::emu::station_config&)>& tune = nullptr) {
        json p = {{"baseurl", peer.base_url()}, {"volume_send_interval", 1}, {"trk_start_wait", 120}};
        // Members of `extra` replace the defaults of the same name, so {"trk_start_wait", 1}
        // overrides the 120 above. Copying in a loop also accepts a null value, as the
        // cancellation rows with {} settings pass it: its range is empty and the defaults stay,
        // whereas update() would throw on it.
        for (auto it = extra.begin(); it != extra.end(); ++it) p[it.key()] = it.value();
        open(e100test::e100_options(p), tune);
    }

    // The reports that reached "/refueling/cb/<which>".
    std::vector<fake_provider::recorded_request> reports(const std::string& which) {
        return road::reports("/refueling/cb/" + which);
    }
    // Checks both sides of the outcome, one cancellation and no completion, so a run that reported
    // both fails here. ASSERT cannot be used in a function that returns a value; with no report
    // the caller gets a null json and has to cope with it.
    json one_cancel() {
        auto c = reports("canceled");
        EXPECT_EQ(c.size(), 1u);
        EXPECT_TRUE(reports("complete").empty());
        return c.empty() ? json() : json::parse(c[0].body);
    }
    // The controller shows dispenser 1 fuelled with 2.5 l (130.25) under this server's workplace.
    void show_fill_of_2_5_litres() {
        const int wplace = st->server().ctl.get_wplace();
        // The model holds millilitres and hundredths: 2.5 l at 52.10 make 130.25, hence 2500 and
        // 13025. Volume, amount and status change in one update(). The change is made in the
        // emulator's model only, so it reaches the record with the mirror's next copy.
        st->emu()->model().update(1, [wplace](zarnik::emu::dispenser_state& d) {
            d.status = 11;
            d.volume = 2500;
            d.amount = 13025;
            d.state_flags |= 1;
            d.assigned_wplace = wplace;
        });
    }
    json one_completion() {
        auto c = reports("complete");
        EXPECT_EQ(c.size(), 1u);
        EXPECT_TRUE(reports("canceled").empty());
        return c.empty() ? json() : json::parse(c[0].body);
    }
    // True once `n` reports reached "/refueling/cb/<which>", false after `ms` milliseconds.
    bool wait_reports(const std::string& which, std::size_t n, int ms = 10000) {
        // Polls in steps of 10 ms, 1000 turns for the default. The time spent fetching the reports
        // comes on top, so `ms` is a lower bound of the wait. A value below 10 gives no turn at
        // all and returns false even if the reports are there.
        for (int i = 0; i < ms / 10; ++i) {
            if (reports(which).size() >= n) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    // The texts of the execution's log lines at `level`, without their place in the source.
    std::vector<std::string> exec_lines(const std::string& level) {
        return st->logs().texts_since(0, "flox/E100NEO/order/fueling, " + level + ": ");
    }
    // The whole text has to be equal, not a part of it, so an expected line must be spelled out to
    // its end. The search starts from the stand's first line and does not depend on the order of
    // the lines.
    bool logged(const std::string& level, const std::string& text) {
        const auto l = exec_lines(level);
        return std::find(l.begin(), l.end(), text) != l.end();
    }
    // The lines of the run's own connection: of those opened from connection `first` on, the first that
    // begins with the registration every run sends. Another client may connect meanwhile and send nothing
    // (a liveness probe dialling this port), so the run's connection need not be the last one opened.
    std::vector<std::string> run_lines(std::size_t first) {
        for (std::size_t i = first; i < st->emu()->connection_count(); ++i) {
            auto lines = st->emu()->received(i);
            if (!lines.empty() && lines.front().rfind("@!REGM;", 0) == 0) return lines;
        }
        return {};
    }

};

// ---- Intake ---------------------------------------------------------------------------------------------------

TEST_F(E100Order, PrepaidIntakeReservesAndTagsTheRecord) {
    start();
    const auto a = intake(order_body(1, 2));
    ASSERT_EQ(a.status, 200) << a.body;
    const json r = json::parse(a.body);
    EXPECT_EQ(r["msg"], "Заказ зарегистрирован");
    EXPECT_EQ(r["HTTP"], 200);
    EXPECT_EQ(r["postpay"], false);
    EXPECT_EQ(r["stat"], 3);
    EXPECT_FALSE(r.contains("ordStatus"));
    EXPECT_FALSE(r.contains("errStatus"));
    const std::string timeset = r["timeset"];
    // The last seven characters are the fraction: timeset carries whole seconds, written with a
    // zero microsecond part. A text shorter than seven characters would make the start position
    // wrap round, and substr would throw.
    EXPECT_EQ(timeset.substr(timeset.size() - 7), ".000000");
    const int trannum = st->emu()->model().dispenser(1).trannum;
    EXPECT_EQ(r["trannum"], trannum);
    const auto& rec = st->record(1);
    EXPECT_EQ(rec.orderTagState, zarnik::data::CREATED);
    // The third time belongs to post-paid orders, where it equals the first; a prepaid order
    // leaves it at zero.
    EXPECT_EQ(rec.orderTagTime3, 0);
    EXPECT_EQ(rec.trannum, trannum);
    EXPECT_EQ(zarnik::data::field_text(rec.orderTagId), kId);
    EXPECT_EQ(zarnik::data::field_text(rec.orderTagPaySys), "E100NEO");
    EXPECT_EQ(zarnik::data::field_text(rec.orderTagToken), "TOK-1");
    // The full list is compared, so an additional command fails as well as a missing one. The
    // price check comes before the reservation, which is why an order with a wrong price has
    // nothing to give back at the controller.
    EXPECT_EQ(names(lines_with("PWORK")), (std::vector<std::string>{"REGM", "GETPRS", "PWORK"}));
    EXPECT_TRUE(proiltest::no_keys_in(st->logs().lines()));
}

TEST_F(E100Order, GetIsNotRouted) {
    start();
    // The key in the query is the valid one, so the 404 comes from the method and not from the
    // authorisation, which would answer 407.
    EXPECT_EQ(st->call("GET", "/order" + query()).status, 404);
    EXPECT_EQ(st->call("GET", "/order/fueling" + query()).status, 404);
    EXPECT_EQ(st->record(1).orderTagged, 0);
}

// One row of the intake's refusals: what the test does to the body or the station, and the answer.
struct refusal_row {
    const char* what;
    // Runs before the mirror is synchronised, so a change made to the station is in the record
    // when the order is posted. The query string is handed over by reference because one row
    // removes the key from it.
    std::function<void(json&, std::string& q, zarnik::emu::emulator&)> setup;
    int http;
    std::string msg;
    std::string errStatus;
    std::string reasonId;
    std::string cmd;  // expected "cmd" member; empty: not checked
};

TEST_F(E100Order, IntakeRefusals) {
    start();
    using E = zarnik::emu::emulator;
    // Key and value are captured by copy, since the returned function is called long after this
    // one has returned. The key stays a bare pointer, which holds for the string literals used in
    // the rows.
    auto body_set = [](const char* k, json v) { return [k, v](json& b, std::string&, E&) { b[k] = v; }; };
    // A finished fill of 10005 ml waiting for payment on dispenser 1; the order asks for `litres`.
    auto fill_of_10005 = [](json litres) {
        return [litres](json& b, std::string&, E& e) {
            // Naming the fill's own transaction puts the order on the post-paid road, where its
            // volume is compared with the delivered one. An order for 10.01 l stands against
            // 10.005 l and is refused with 400, while the same fill asked for as 10.005 l is
            // accepted in a later test.
            b["trannum"] = std::to_string(e.model().fill_unpaid(1, 92, 10005));
            b["vol"] = litres;
        };
    };
    const std::string keyText = "Ошибка авторизации AЗС";
    const std::string pp = "Режим постоплаты : ";
    const std::vector<refusal_row> rows = {
        {"not JSON", [](json& b, std::string&, E&) { b = "{"; }, 500, "Ошибка обработки принятых данных заказа",
         "badJson", "systemError", ""},
        {"null body", [](json& b, std::string&, E&) { b = nullptr; }, 412, "Отсутствуют данные в заказе", "nullData",
         "systemError", ""},
        {"no apikey", [](json&, std::string& q, E&) { q = ""; }, 407, "", "notAuthorized", "systemError", ""},
        {"no id", [](json& b, std::string&, E&) { b.erase("id"); }, 400, "Номер заказа для авторизации не указан",
         "paramRequired", "systemError", ""},
        {"appName lower case", body_set("appName", "e100neo"), 407,
         "Неверно указана платежная система для авторизации", "notAuthorized", "systemError", ""},
        {"wrong nodeapikey", body_set("nodeapikey", "x"), 407, keyText, "notAuthorized", "systemError", ""},
        {"empty nodekey", body_set("nodekey", ""), 407, keyText, "notAuthorized", "systemError", ""},
        {"wrong proxykey", body_set("proxykey", "x"), 407, keyText, "notAuthorized", "systemError", ""},
        {"no orderid", body_set("orderid", ""), 400, "Номер заказа платежной системы не задан", "paramRequired",
         "systemError", ""},
        {"trk 33", body_set("trk", 33), 400, "Номер ТРК указан не верно", "badValue", "faultyPump", ""},
        {"no product", body_set("prodcod", 0), 400, "Не верно указан или не задан вид топлива", "badValue",
         "faultyPump", ""},
        {"no payment", body_set("paycod", -1), 400, "Не верно указан или не задан вид оплаты", "badValue",
         "faultyPump", ""},
        {"no price", body_set("price", 0), 400, "Не указана цена продукта", "badValue", "faultyPump", ""},
        {"no volume", body_set("vol", 0), 400, "Не указан объем заказа", "badValue", "faultyPump", ""},
        {"price rounds to 0", body_set("price", 0.004), 400,
         "Неверно указаны цена/объем/сумма заказа:Не задана цена продукта", "paramRequired", "fillingNotStarted", ""},
        {"volume rounds to 0", body_set("vol", 0.0004), 400,
         "Неверно указаны цена/объем/сумма заказа:Не задан объем заказа", "paramRequired", "fillingNotStarted", ""},
        // Hundredths of a litre at intake: 4 ml is no volume.
        {"4 ml", body_set("vol", 0.004), 400, "Неверно указаны цена/объем/сумма заказа:Не задан объем заказа",
         "paramRequired", "fillingNotStarted", ""},
        {"wrong price", body_set("price", 52.11), 402, "Цена в заказе не соответствует установленной на АЗС",
         "badValue", "fillingNotStarted", "GETPRS"},
        {"price data refused",
         [](json&, std::string&, E& e) { e.fault_on("GETPRS", fault::refusal(18, "18", "Нет")); }, 402,
         "Неверные данные по продукту или платежной системе", "badValue", "fillingNotStarted", "GETPRS"},
        {"dispenser fuelling", [](json&, std::string&, E& e) { e.model().set_status(1, 7); }, 400,
         "ТРК занята (прием заказа невозможен)", "notAcceptable", "pumpInUse", ""},
        {"autocafe without permission",
         [](json&, std::string&, E& e) { e.model().update(1, [](zarnik::emu::dispenser_state& d) { d.autocafe_flag = 1; }); },
         400, "На ТРК установлен режим запрета оплаты с использованием приложения", "notAcceptable", "pumpInUse", ""},
        {"fill of another client",
         [](json& b, std::string&, E& e) {
             // The fill is there but the order names transaction 0, so the intake has to take it
             // for somebody else's and refuse.
             e.model().fill_unpaid(1, 92, 2000);
             b["trannum"] = "0";
         },
         400, "ТРК занята. Ожидание расчета с др. клиентом", "notAcceptable", "pumpInUse", ""},
        {"post-paid product differs",
         [](json& b, std::string&, E& e) { b["trannum"] = std::to_string(e.model().fill_unpaid(1, 95, 2000)); }, 400,
         pp + "Продукт не соответствует заданому", "badRequest", "faultyPump", ""},
        {"post-paid 10.01 l for 10005 ml", fill_of_10005(10.01), 400,
         pp + "Объем заказа не соответствует объему отпущенного топлива", "badRequest", "faultyPump", ""},
        {"workplace busy with the fill",
         [](json& b, std::string&, E& e) {
             // The order names this very fill, so nothing is wrong with the transaction: the
             // refusal rests on the mark that workplace 99 has set on the dispenser.
             b["trannum"] = std::to_string(e.model().fill_unpaid(1, 92, 2000));
             e.model().update(1, [](zarnik::emu::dispenser_state& d) {
                 d.work_busy = 1;
                 d.work_wplace = 99;
             });
         },
         400, "ТРК занята. (идет расчет с клиентом) [2]", "notAcceptable", "pumpInUse", ""},
        {"registration refused",
         [](json&, std::string&, E& e) { e.fault_on("REGM", fault::refusal(0, "1", "Отказ")); }, 404,
         "Ошибка регистрации рабочего места", "internalError", "fillingNotStarted", "REGM"},
        {"reservation refused",
         [](json&, std::string&, E& e) { e.fault_on("PWORK", fault::refusal(0, "7", "Занято")); }, 406,
         "Не удалось передать заказ на ТРК", "internalError", "fillingNotStarted", "PWORK"},
    };
    // All rows share the one stand opened above. A row must therefore leave nothing behind: the
    // station is reset at its end, and the record is checked to carry no tag before that. An
    // ASSERT inside the loop ends the whole test, not just the row.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        json body = order_body(1, 2);
        std::string q = query();
        row.setup(body, q, *st->emu());
        // A lifted nozzle on the record: only the reservation refusal names it.
        st->emu()->model().update(1, [](zarnik::emu::dispenser_state& d) { d.nozzle = 2; });
        // The intake judges the dispenser by its record, so the changes made by the row and the
        // nozzle must be copied before the order is posted.
        mirror->sync();
        // A body that the row replaced with a JSON string is sent as the bare text: the row "not
        // JSON" posts a single brace. Dumping it would post "{" in quotes, which is valid JSON and
        // would test another refusal.
        const std::string text = body.is_string() ? body.get<std::string>() : body.dump();
        const auto a = st->call("POST", "/order" + q, text);
        EXPECT_EQ(a.status, row.http) << a.body;
        // With exceptions switched off a broken answer gives a discarded value, which is no
        // object. The check below then shows the body, where a thrown parse error would end the
        // test without it.
        const json r = json::parse(a.body, nullptr, false);
        ASSERT_TRUE(r.is_object()) << a.body;
        EXPECT_EQ(r["msg"], row.msg);
        EXPECT_EQ(r.contains("NozzleId"), std::string(row.what) == "reservation refused") << r;
        EXPECT_EQ(r["errStatus"], row.errStatus);
        EXPECT_EQ(r["reasonId"], row.reasonId);
        EXPECT_EQ(r["ordStatus"], "rejected");
        EXPECT_EQ(r["HTTP"], row.http);
        EXPECT_EQ(r["err"].is_number(), true);
        if (!row.cmd.empty()) {
            EXPECT_EQ(r.value("cmd", ""), row.cmd);
        }
        // The answer brings the station's price and not the one ordered: 5210 hundredths against
        // the 52.11 of the request. Product and node go with it, so the price can be corrected for
        // the right station.
        if (std::string(row.what) == "wrong price") {
            EXPECT_EQ(r["action"], "CHPRS");
            EXPECT_EQ(r["prs"], 5210);
            EXPECT_EQ(r["prd"], 92);
            EXPECT_EQ(r["nodeid"], proiltest::kNode);
        }
        EXPECT_EQ(st->record(1).orderTagged, 0);
        reset_station();
    }
    // The error lines name the order; the volume line shows the order's litres as rounded.
    const auto errors = st->logs().texts_since(0, "flox/E100NEO/order, error: ");
    for (const char* line : {"Номер ТРК указан не верно : Заказ 'EXT-1' ('ID-1')",
                             "Ошибка резервирования заказа 'EXT-1' ('ID-1') на ТРК 1 : Заказ 'EXT-1' ('ID-1')"}) {
        EXPECT_TRUE(has(errors, line)) << line;
    }
    // Compared as a prefix only, because the line goes on with a value after RNN that the test
    // does not fix.
    const std::string locked = "ТРК занята. (идет расчет с клиентом) [2] : Заказ 'EXT-1' ('ID-1') RNN '";
    EXPECT_TRUE(std::any_of(errors.begin(), errors.end(), [&](const std::string& l) { return l.rfind(locked, 0) == 0; }));
    EXPECT_TRUE(has(st->logs().texts_since(0, "flox/E100NEO/order, debug: "),
                    "Объем заказа : 10.010000 != Текущий : 10.005000 (л.)"));
}

TEST_F(E100Order, AutocafeDispenserTakesOrdersWhenAllowed) {
    // The same flag without this setting is refused with 400 in the table above, so the setting
    // alone makes the difference here.
    start({{"ctl_autocafe_allow", true}});
    st->emu()->model().update(1, [](zarnik::emu::dispenser_state& d) { d.autocafe_flag = 1; });
    mirror->sync();
    const auto a = intake(order_body());
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(st->record(1).orderTagState, zarnik::data::CREATED);
}

// A provider sending the fill's exact litres must match, also where the fill is no multiple of 10 ml.
TEST_F(E100Order, PostPaidIntakeMatchesTheFillInMillilitres) {
    start();
    const int tr = st->emu()->model().fill_unpaid(1, 92, 10005);
    mirror->sync();
    // At hundredths of a litre 10.005 could only become 10.00 or 10.01, and neither equals the
    // 10005 ml delivered. The match therefore needs the comparison in millilitres, although a
    // prepaid volume is taken in hundredths.
    json body = order_body(1, 10.005);
    body["trannum"] = std::to_string(tr);
    const auto a = intake(body);
    ASSERT_EQ(a.status, 200) << a.body;
    const json r = json::parse(a.body);
    EXPECT_EQ(r["msg"], "Заказ принят (постоплата).");
    EXPECT_EQ(r["postpay"], true);
    EXPECT_EQ(r["cbAuthToken"], "CB-7");
    EXPECT_FALSE(r.contains("ordStatus"));
    EXPECT_EQ(st->record(1).orderTagState, zarnik::data::PAYWAITING);
    EXPECT_TRUE(has(lines_with("WPWRK"), "@!WPWRK;TYP=2;TRK=1;"));
}

TEST_F(E100Order, ReservationWithoutNumericTransactionIsReleased) {
    start();
    // The controller says yes with RES=1 but gives a transaction that is no number. The
    // reservation has to be counted as taken, so the intake must release it before it answers; a
    // plain refusal would leave nothing to release.
    st->emu()->fault_on("PWORK", fault::raw({zarnik::emu::emulator::reply_line("PWORK", "RES=1;TCOD=0;TXT=;VAL=abc;")}));
    const auto a = intake(order_body());
    EXPECT_EQ(a.status, 406) << a.body;
    const json r = json::parse(a.body);
    EXPECT_EQ(r["msg"], "Ошибка подготовки ТРК к пуску");
    EXPECT_EQ(r["HTTP"], 406);
    EXPECT_EQ(r["postpay"], false);
    EXPECT_TRUE(r.contains("stat"));
    // This answer is not built like the other refusals: it has no error words and no rejected
    // state, and since there is no usable transaction it has neither trannum nor timeset.
    for (const char* m : {"err", "errStatus", "ordStatus", "reasonId", "trannum", "timeset"}) {
        EXPECT_FALSE(r.contains(m)) << m;
    }
    // The release is the last thing sent, after the reservation on the same connection.
    EXPECT_EQ(lines_with("PWORK").back(), "@!PWORK;NUM=1;TYP=2;");
    EXPECT_EQ(st->record(1).orderTagged, 0);
}

// The record lock held by someone else for the whole intake: nothing may be reported as accepted, and what
// was taken at the controller is given back.
TEST_F(E100Order, RecordLockNotTakenRefusesAndGivesBackWhatWasTaken) {
    start();
    // The second order is post-paid and on another dispenser, so both kinds of loot are tried: the
    // reservation on dispenser 1 and the payment lock on dispenser 2. Its 3 litres match the 3000
    // ml of the fill, which lets it pass the volume check.
    const int tr = st->emu()->model().fill_unpaid(2, 92, 3000);
    mirror->sync();
    json post = order_body(2, 3);
    post["trannum"] = std::to_string(tr);
    for (const json& body : {order_body(1, 2), post}) {
        const int trk = body["trk"];
        SCOPED_TRACE(trk);
        // The held lock keeps the agent's copy out too: the record shows the payment lock as already ours.
        mirror->pause(true);
        st->record(trk).workWplace = st->server().ctl.get_wplace();
        // The lock word is stored with release order after the workplace, so whoever reads the
        // held lock also sees the workplace written before it. It stays held until the intake has
        // answered, which makes any wait for it run out.
        __atomic_store_n(&st->record(trk).lockWord, zarnik::data::kLockHeld, __ATOMIC_RELEASE);
        const auto a = intake(body);
        // Freed before the mirror goes on, because the copy into this record needs the lock too
        // and sync() follows at once.
        __atomic_store_n(&st->record(trk).lockWord, 0, __ATOMIC_RELEASE);
        mirror->pause(false);
        mirror->sync();
        EXPECT_EQ(a.status, 500) << a.body;
        const json r = json::parse(a.body);
        EXPECT_EQ(r["msg"], "Ошибка получения доступа к SharedMem");
        EXPECT_EQ(r["errStatus"], "internalError");
        EXPECT_EQ(r["reasonId"], "systemError");
        EXPECT_EQ(r["ordStatus"], "rejected");
        EXPECT_EQ(st->record(trk).orderTagged, 0);
    }
    // One give-back for each kind: TYP=2 releases the reservation of dispenser 1, TYP=0 the
    // payment lock of dispenser 2. Status 3 on dispenser 1 afterwards shows that the controller
    // really carried out the release.
    EXPECT_TRUE(has(lines_with("PWORK"), "@!PWORK;NUM=1;TYP=2;"));
    EXPECT_TRUE(has(lines_with("WPWRK"), "@!WPWRK;TYP=0;TRK=2;"));
    EXPECT_EQ(st->emu()->model().dispenser(1).status, 3);
}

// The answers of the intake that are no refusals carry exactly their members; NozzleId only while the record
// shows a nozzle. The stamps: timeset the local time of timesetUTC's whole seconds, timesetUTC with its
// microseconds.
TEST_F(E100Order, IntakeAnswersCarryTheirMembers) {
    start();
    using E = zarnik::emu::emulator;
    struct row {
        const char* what;
        std::function<json(E&)> setup;  // returns the order
        int nozzle;                     // the record's nozzle during the intake
        int http;
        std::string msg;
        // Written in the order in which nlohmann::json walks an object, sorted by character code:
        // capitals first, so HTTP and NozzleId stand before cbAuthToken and msg. The lists are
        // compared as vectors, so a new member has to be inserted at its sorted place.
        std::vector<std::string> members;
    };
    // Accepted with RES=1 but without the VAL member that carries the transaction, the second way
    // for a reservation to lack a number besides a VAL that is no number.
    const std::string noVal = E::reply_line("PWORK", "RES=1;TCOD=0;TXT=;");
    const std::vector<row> rows = {
        {"prepaid", [](E&) { return order_body(1, 2); }, 2, 200, "Заказ зарегистрирован",
         {"HTTP", "NozzleId", "msg", "postpay", "stat", "timeset", "timesetUTC", "trannum"}},
        {"prepaid, nozzle 0", [](E&) { return order_body(1, 2); }, 0, 200, "Заказ зарегистрирован",
         {"HTTP", "msg", "postpay", "stat", "timeset", "timesetUTC", "trannum"}},
        {"post-paid",
         [](E& e) {
             json b = order_body(1, 5);
             b["trannum"] = std::to_string(e.model().fill_unpaid(1, 92, 5000));
             return b;
         },
         2, 200, "Заказ принят (постоплата).", {"HTTP", "NozzleId", "cbAuthToken", "msg", "postpay", "stat"}},
        {"reservation without VAL",
         [noVal](E& e) {
             e.fault_on("PWORK", fault::raw({noVal}));
             return order_body(1, 2);
         },
         2, 406, "Ошибка подготовки ТРК к пуску", {"HTTP", "NozzleId", "msg", "postpay", "stat"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const json body = row.setup(*st->emu());
        // Set after the row's setup and before the sync, so the nozzle is the row's whatever the
        // setup did to the dispenser. Zero stands for no nozzle, and the member is then expected
        // to be missing and not to be 0.
        st->emu()->model().update(1, [&row](zarnik::emu::dispenser_state& d) { d.nozzle = row.nozzle; });
        mirror->sync();
        const auto a = intake(body);
        EXPECT_EQ(a.status, row.http) << a.body;
        const json r = json::parse(a.body);
        std::vector<std::string> members;
        for (auto it = r.begin(); it != r.end(); ++it) members.push_back(it.key());
        EXPECT_EQ(members, row.members) << r;
        EXPECT_EQ(r["msg"], row.msg);
        EXPECT_EQ(r["HTTP"], row.http);
        if (row.nozzle > 0 && r.contains("NozzleId")) {
            EXPECT_EQ(r["NozzleId"], row.nozzle);
        }
        if (r.contains("timesetUTC")) {
            const std::string utc = r["timesetUTC"];
            // Reading the text as a number and printing it with six decimals must give it back
            // unchanged, which proves the format. A double has room for this: near 1.7 billion
            // seconds its steps are about 0.24 microseconds.
            EXPECT_EQ(utc, fixed6(std::stod(utc)));
            EXPECT_NE(utc.substr(utc.size() - 7), ".000000") << utc;
            const double at = std::floor(std::stod(utc));
            EXPECT_NEAR(at, static_cast<double>(std::time(nullptr)), 10);
            // Both stamps have to come from one moment. The fraction is cut off, not rounded: a
            // timesetUTC ending in .900000 belongs to the timeset of the same second and not of
            // the next.
            EXPECT_EQ(r["timeset"], common::_str::tojson_localtime(at, common::_str::SECPREC_USEC, false));
        }
        st->emu()->model().update(1, [](zarnik::emu::dispenser_state& d) { d.status = 3; });
        reset_station();
        // The accepted orders of this table are never executed, and it is the execution that takes
        // the tag off. The tags are cleared by hand, or the next row would meet a record that
        // still belongs to an order.
        for (int n = 1; n <= 2; ++n) st->record(n).orderTagged = 0;
    }
    // The body's one debug line, the keys and tokens masked.
    json masked = order_body(1, 2);
    masked["token"] = "***";
    masked["cbAuthToken"] = "***";
    EXPECT_TRUE(has(st->logs().texts_since(0, "flox/E100NEO/order, debug: "),
                    "Данные запроса [ " + masked.dump() + "... ]"));
}

// The preliminary payment lock of the post-paid intake depends on the driver version alone; receipts at the
// cash desk change only the settlement.
TEST_F(E100Order, PreliminaryLockAtIntakeFollowsTheDriverVersion) {
    struct row {
        const char* what;
        bool manual;
        int driver;
        std::vector<std::string> commands;  // the intake's connection
    };
    const std::vector<row> rows = {
        {"manual receipts, driver 2", true, 2, {"REGM", "GETPRS", "WPWRK"}},
        {"receipts through the controller, driver 2", false, 2, {"REGM", "GETPRS", "WPWRK"}},
        {"manual receipts, driver 1", true, 1, {"REGM", "GETPRS"}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        const int driver = r.driver;
        // The driver version is fixed when the station is opened, so each row needs its own stand.
        // The lambda holds its own copy of the number.
        start({{"ctl_prncheck_manual", r.manual}}, [driver](zarnik::emu::station_config& c) { c.driver_version = driver; });
        json body = order_body(1, 5);
        body["trannum"] = std::to_string(st->emu()->model().fill_unpaid(1, 92, 5000));
        mirror->sync();
        const auto a = intake(body);
        ASSERT_EQ(a.status, 200) << a.body;
        // GETPRS picks out the intake's connection because it is sent in all three rows; WPWRK
        // would find nothing under driver 1.
        const auto lines = lines_with("GETPRS");
        EXPECT_EQ(names(lines), r.commands);
        if (r.driver > 1) {
            EXPECT_TRUE(has(lines, "@!WPWRK;TYP=2;TRK=1;"));
        }
        // The tag does not depend on the lock: under driver 1, where none is taken, the order
        // waits for payment just the same.
        EXPECT_EQ(st->record(1).orderTagState, zarnik::data::PAYWAITING);
        TearDown();
    }
}

// The road is chosen on the dispenser's state as the price check left it, not on the state the record
// checks saw: here it changes while the price request is answered.
TEST_F(E100Order, RoadIsChosenOnTheStateAfterThePriceCheck) {
    expect_road_from_the_state_after_the_price_check([this] { start(); }, order_body);
}

// The tag's times are the moment the tag is written: after the wait for the reserved dispenser, and after
// the preliminary lock and its pause.
TEST_F(E100Order, TagTimesAreTheMomentTheTagIsWritten) {
    const auto name_fill = [](json& b, int tr) { b["trannum"] = std::to_string(tr); };
    for (const wait_row& r : wait_rows()) {
        SCOPED_TRACE(r.what);
        start();
        const auto [a, before] = intake_after_a_wait(order_body(r.trk, 5), r, name_fill);
        ASSERT_EQ(a.status, 200) << a.body;
        const auto& rec = st->record(r.trk);
        // `before` is the clock ahead of the request, and the delayed station makes the intake
        // last at least four seconds. A tag stamped when the request arrived would stay below this
        // bound.
        EXPECT_GE(rec.orderTagTime, before + 4);
        EXPECT_EQ(rec.orderTagTime2, rec.orderTagTime);
        EXPECT_EQ(rec.orderTagTime3, r.postpaid ? rec.orderTagTime : 0);
        if (!r.postpaid) {
            const json j = json::parse(a.body);
            // For a prepaid order the answer and the record must tell the same second: timesetUTC
            // without its fraction is the first tag time.
            EXPECT_EQ(static_cast<long>(std::stod(j["timesetUTC"].get<std::string>())), rec.orderTagTime);
            // The wait's line once, on its first turn.
            const auto debug = st->logs().texts_since(0, "flox/E100NEO/order, debug: ");
            // The wait looks at the dispenser again and again, so the count is the point here: a
            // line written on each turn would give more than one.
            EXPECT_EQ(std::count(debug.begin(), debug.end(),
                                 " Заказ 'EXT-1' ('ID-1'):Ожидание статуса изменения ТРК (текущий статус) : 3"),
                      1);
            EXPECT_TRUE(has(debug, " Заказ 'EXT-1' ('ID-1'): Текущий статус ТРК : S3"));
        }
        TearDown();
    }
}

// ---- Execution -----------------------------------------------------------------------------------------------

TEST_F(E100Order, PrepaidFromIntakeThroughFuellingToCompletion) {
    start();
    ASSERT_EQ(intake(order_body(1, 2)).status, 200);
    const int trannum = st->emu()->model().dispenser(1).trannum;

    // The reports are read below without any waiting, so exec() has to come back only when the run
    // is over. Its answer still speaks of the start alone: the command was accepted, and whether
    // fuel was delivered is told to the provider in the completion.
    const auto e = exec(order_body(1, 2));
    ASSERT_EQ(e.status, 200) << e.body;
    const json er = json::parse(e.body);
    EXPECT_EQ(er, json({{"HTTP", 200}, {"err", 0}, {"msg", "Команда на запуск/оплату ТРК принята"}, {"stat", 10}}));

    const auto lines = lines_with("PSET");
    EXPECT_EQ(names(lines), (std::vector<std::string>{"REGM", "PSET", "WPWRK", "PRNQ"}));
    // The order's values in the controller's units: 2 l are 2000 ml, 52.10 is 5210 and 2 times
    // 52.10 is 10420. TYP=2 goes with the volume order.
    EXPECT_TRUE(has(lines, "@!PSET;NUM=1;PRD=92;PMT=11;TYP=2;VOL=2000;PRS=5210;MNY=10420;"));

    // Volume reports at the interval, never going down, the amount from the order's price.
    const auto vols = reports("volume");
    ASSERT_GE(vols.size(), 1u);
    double last = 0;
    // The sum is worked out from the volume of the same report and rounded to hundredths: 1.234 l
    // times 5210 is 6429.14, rounded 6429, written "64.290000". The number of reports depends on
    // the timing of the delivery, so at least one is required and the rest are checked for order
    // and content. Equal volumes in a row are allowed.
    for (const auto& v : vols) {
        const json b = json::parse(v.body);
        EXPECT_EQ(b["ordStatus"], "filling");
        EXPECT_TRUE(b.contains("NozzleId"));
        EXPECT_EQ(b["cbAuthToken"], "CB-7");
        EXPECT_NE(b.value("message", ""), "Идет отпуск топлива");
        const double litres = std::stod(v.query_param("litre"));
        EXPECT_GE(litres, last);
        EXPECT_EQ(b["sum"], fixed6(std::round(std::stod(b["vol"].get<std::string>()) * 5210) / 100));
        last = litres;
    }
    const json b = one_completion();
    EXPECT_EQ(b["vol"], "2.000000");
    EXPECT_EQ(b["volcompleted"], "2.000000");
    EXPECT_EQ(b["sum"], "104.200000");
    EXPECT_EQ(b["ordStatus"], "processed");
    // A string in the report, while the intake's answer gave the same transaction as a number.
    EXPECT_EQ(b["trannum"], std::to_string(trannum));
    EXPECT_EQ(b["cbAuthToken"], "CB-7");
    EXPECT_EQ(b["appName"], "E100NEO");
    EXPECT_EQ(b["postpay"], false);
    EXPECT_FALSE(b.contains("status"));
    EXPECT_TRUE(b.contains("StationDateEnd") && b.contains("StationDateEndUTC") && b.contains("TimeUTC"));
    // The closing stamp is the station's local time of the whole seconds.
    static const std::regex local_seconds(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.000000)");
    EXPECT_TRUE(std::regex_match(b["StationDateEnd"].get<std::string>(), local_seconds)) << b["StationDateEnd"];
    EXPECT_EQ(reports("complete")[0].query_param("apikey"), "A1");
    // The run's lines name the order by its number and its id.
    EXPECT_TRUE(logged("info", "Начало выполнения заказа : [ Заказ 'EXT-1' ('ID-1') ]"));
    EXPECT_TRUE(logged("info", "Запуск ТРК 1 Заказ 'EXT-1' ('ID-1') Продукт='92' ; Вид оплаты=11 ; Объем=2.000000 ; "
                               "Сумма=104.200000 ; Цена=52.100000"));
    EXPECT_TRUE(logged("warning", "Завершение заправки: объем 2.000000л. cумма 104.200000р. [ Заказ 'EXT-1' ('ID-1') "
                                  "транзакция '" + std::to_string(trannum) + "' ]"));
    // The end of the run takes the tag off and empties the order's id, so the dispenser can take
    // the next order. The checks on the emulator's side show it back in status 3.
    EXPECT_EQ(st->record(1).orderTagged, 0);
    EXPECT_EQ(st->record(1).orderTagId[0], '\0');
    EXPECT_EQ(st->emu()->model().dispenser(1).status, 3);
    EXPECT_TRUE(proiltest::no_keys_in(st->logs().lines()));
}

TEST_F(E100Order, PostPaidFillIsPaidAtTheStart) {
    for (const bool manual : {false, true}) {
        SCOPED_TRACE(manual ? "manual receipts" : "receipts through the controller");
        // The fake provider keeps its requests from one stand to the next. Without clearing them
        // the second turn would find two completions where one_completion() demands exactly one.
        peer.clear_requests();
        start({{"ctl_prncheck_manual", manual}});
        const int tr = st->emu()->model().fill_unpaid(2, 92, 5000);
        mirror->sync();
        json body = order_body(2, 5);
        body["trannum"] = std::to_string(tr);
        ASSERT_EQ(intake(body).status, 200);
        // Added only for the execution: at intake the post-paid road is found from the transaction
        // number, and the same body then serves both requests.
        body["postpay"] = true;
        ASSERT_EQ(exec(body).status, 200);
        std::vector<std::string> all;
        // Intake and execution use separate connections, so the lines of all of them are gathered.
        // Only then can the count below show that no second lock or receipt was sent anywhere.
        for (std::size_t i = 0; i < st->emu()->connection_count(); ++i) {
            for (const auto& l : st->emu()->received(i)) all.push_back(l);
        }
        if (manual) {
            EXPECT_EQ(names(lines_with("CHPMT")), (std::vector<std::string>{"REGM", "CHPMT"}));
            // The intake's preliminary lock is the only payment lock, and no receipt is printed.
            EXPECT_EQ(std::count_if(all.begin(), all.end(),
                                    [](const std::string& l) { return l.rfind("@!WPWRK;", 0) == 0 || l.rfind("@!PRNQ;", 0) == 0; }),
                      1);
            EXPECT_TRUE(has(all, "@!WPWRK;TYP=2;TRK=2;"));
        } else {
            // With receipts through the controller the run takes the lock again on its own
            // connection before it changes the payment kind, and prints the receipt last.
            EXPECT_EQ(names(lines_with("CHPMT")), (std::vector<std::string>{"REGM", "WPWRK", "CHPMT", "PRNQ"}));
        }
        const json b = one_completion();
        EXPECT_EQ(b["postpay"], true);
        EXPECT_EQ(b["trannum"], std::to_string(tr));
        EXPECT_EQ(b["volcompleted"], "5.000000");
        // The delivered 5 l at the order's 52.10 make 260.50.
        EXPECT_EQ(b["sum"], "260.500000");
        EXPECT_EQ(b["ordStatus"], "processed");
        EXPECT_EQ(st->record(2).orderTagged, 0);
        TearDown();
    }
}

// A post-paid fill whose payment kind cannot be changed: the lock intake took is given back whenever the
// driver has payment locks, manual receipts or not, and the order is cancelled without STOP or release.
TEST_F(E100Order, PostPaidFillWhosePaymentKindCannotBeChanged) {
    struct row {
        const char* what;
        bool manual;
        int driver;
        std::vector<std::string> lines;
    };
    // The change of the payment kind is tried five times before the run gives up. The expected
    // lists are built round this block: what comes before it and what must follow.
    const std::vector<std::string> five = {"CHPMT", "CHPMT", "CHPMT", "CHPMT", "CHPMT"};
    // Both parts are taken by value, so `head` can be extended and returned without touching the
    // row it came from.
    auto with = [&five](std::vector<std::string> head, std::vector<std::string> tail) {
        head.insert(head.end(), five.begin(), five.end());
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    const std::vector<row> rows = {
        {"receipts through the controller", false, 2, with({"REGM", "WPWRK"}, {"WPWRK"})},
        {"manual receipts", true, 2, with({"REGM"}, {"WPWRK"})},
        {"driver 1", false, 1, with({"REGM"}, {})},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        peer.clear_requests();
        start({{"ctl_prncheck_manual", r.manual}}, [&r](zarnik::emu::station_config& c) { c.driver_version = r.driver; });
        const int tr = st->emu()->model().fill_unpaid(2, 92, 5000);
        mirror->sync();
        json body = order_body(2, 5);
        body["trannum"] = std::to_string(tr);
        ASSERT_EQ(intake(body).status, 200);
        // Five refusals match the five tries, so none gets through; with four the last try would
        // succeed and the order would be completed. The fault is set after the intake, although
        // the intake sends no CHPMT.
        st->emu()->fault_on("CHPMT", fault::refusal(0, "12", "Нет"), 5);
        body["postpay"] = true;
        const std::size_t first = st->emu()->connection_count();
        ASSERT_EQ(exec(body).status, 200);
        const auto lines = run_lines(first);
        EXPECT_EQ(names(lines), r.lines);
        // The lock to give back may be the one from the intake: with manual receipts the run
        // itself takes none, yet the release is still its last command. back() on an empty list is
        // undefined, hence the guard.
        if (r.driver > 1 && !lines.empty()) {
            EXPECT_EQ(lines.back(), "@!WPWRK;TYP=0;TRK=2;");
        }
        const json b = one_cancel();
        EXPECT_EQ(b.value("reason", ""), "Отмена заказа (Не удалось провести оплату)");
        EXPECT_EQ(st->record(2).orderTagged, 0);
        TearDown();
    }
}

TEST_F(E100Order, ExecutionRefusalsCarryTheirTextAndE100Words) {
    start();
    struct row {
        const char* what;
        std::function<void(json&)> edit;
        int http;
        // The word is spelled reasonid in the answers and reports of the execution, but reasonId
        // in the intake's refusals. The two spellings belong to two interfaces and must not be
        // evened out.
        std::string msg, errStatus, reasonid;
    };
    const std::vector<row> rows = {
        {"no tag on the record", [](json&) {}, 400, "Номер заказа на ТРК указан неверно", "badValue",
         "fillingNotStarted"},
        {"appName lower case", [](json& b) { b["appName"] = "e100neo"; }, 403,
         "Неверно указана платежная система в заказе", "notAcceptable", "fillingNotStarted"},
        {"price rounds to 0", [](json& b) { b["price"] = 0.004; }, 400, "Не верные данные заказа:Не задана цена продукта",
         "paramRequired", "fillingNotStarted"},
        {"trk 33", [](json& b) { b["trk"] = 33; }, 400, "Номер ТРК указан не верно", "badValue", "faultyPump"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        json body = order_body();
        r.edit(body);
        const auto e = exec(body);
        EXPECT_EQ(e.status, r.http);
        const json j = json::parse(e.body);
        // The whole object is compared, so the members are exactly these six. Unlike the intake's
        // refusals, which have a number of their own here, err is 0.
        EXPECT_EQ(j, json({{"HTTP", r.http}, {"err", 0}, {"msg", r.msg}, {"errStatus", r.errStatus},
                           {"reasonid", r.reasonid}, {"ordStatus", "rejected"}}));
    }
    // An execution refused at its checks leaves no trace outside: nothing is told to the provider
    // and no start reaches the controller.
    EXPECT_TRUE(peer.requests().empty());
    EXPECT_TRUE(lines_with("PSET").empty());
    // The error line of a refused execution is its text alone.
    EXPECT_TRUE(logged("error", "Номер ТРК указан не верно"));
    EXPECT_TRUE(st->logs().contains("Данные заказа ( ptr = '' ord = 'ID-1' tr= '"));
    // With the order tagged, another provider's number shows the tag's number in its own form.
    ASSERT_EQ(intake(order_body()).status, 200);
    // Only the provider's number differs while the id is the tagged one, so a match on the id
    // alone is not enough to start the dispenser.
    json other = order_body();
    other["orderid"] = "EXT-2";
    EXPECT_EQ(exec(other).status, 400);
    EXPECT_TRUE(st->logs().contains("Данные заказа ( ptr = 'EXT-1' ord = 'EXT-2' tr = '" +
                                    std::to_string(st->record(1).trannum) + "' )"));
}

// One cancellation road: the stand's settings and station, what happens after intake and during the run,
// and the cancellation it must end in.
struct cancel_row {
    const char* what;
    json settings;
    std::function<void(zarnik::emu::station_config&)> tune;
    std::function<void(zarnik::emu::emulator&)> before;  // after intake, before execution
    std::function<void(zarnik::emu::emulator&)> during;  // while the run goes on
    std::string reason, errStatus, reasonid;
    std::vector<std::string> lines;  // the run connection's commands; empty: not checked
};

TEST_F(E100Order, CancellationRoads) {
    using E = zarnik::emu::emulator;
    // With no flow the dispenser stays in delivery at the same volume, so the run cannot end by
    // itself and the test decides how it ends.
    auto slow = [](zarnik::emu::station_config& c) { c.fuel_rate = 0; };
    auto never_lifted = [](zarnik::emu::station_config& c) { c.nozzle_delay_ms = -1; };
    // Waits until the dispenser really delivers and only then changes it; a change made earlier
    // would be met at the start and lead down another road. A failed ASSERT leaves just this
    // lambda, so the run is still waited for.
    auto when_fuelling = [this](const std::function<void(zarnik::emu::dispenser_state&)>& fn) {
        return [this, fn](E& e) {
            ASSERT_TRUE(wait_status(1, 7));
            e.model().update(1, fn);
        };
    };
    // The reason, errStatus and reasonid of a row belong together, as the provider gets all three.
    // Two rows never lift the nozzle and differ in the settings: with trk_start_wait 1 the start
    // time-out ends the run, with 0 it is the idle bound of 2 that does. The row with five
    // refusals uses up all tries and then expects STOP, TSTBD and the release.
    const std::vector<cancel_row> rows = {
        {"registration refused", {}, nullptr,
         [](E& e) { e.fault_on("REGM", fault::refusal(0, "1", "Отказ")); }, nullptr,
         "Ошибка подключения к ТРК (регистрация р.м.)", "internalError", "systemError", {"REGM"}},
        {"dispenser switched off", {}, nullptr, [](E& e) { e.model().set_status(1, 13); }, nullptr, "ТРК выключена",
         "notAcceptable", "faultyPump", {}},
        {"start refused five times", {}, nullptr,
         [](E& e) { e.fault_on("PSET", fault::refusal(0, "12", "ТРК не готова"), 5); }, nullptr,
         "Ошибка пуска ТРК (ТРК не готова)", "unknown", "unknown",
         {"REGM", "PSET", "PSET", "PSET", "PSET", "PSET", "STOP", "TSTBD", "PWORK"}},
        {"start time-out", {{"trk_start_wait", 1}}, never_lifted, nullptr, nullptr,
         "Отмена заказа по таймауту пуска ТРК", "timeout", "fillingTimedOut", {}},
        {"reset during delivery", {}, slow, nullptr,
         [this](E& e) {
             ASSERT_TRUE(wait_status(1, 7));
             e.model().stop(1);
         },
         "Произошел сброс ТРК в исходное состояние", "interupted", "fillingNotStarted", {}},
        {"zero volume", {}, slow, nullptr, when_fuelling([](zarnik::emu::dispenser_state& d) {
             d.status = 11;
             d.volume = 0;
             d.amount = 0;
             d.state_flags |= 1;
         }),
         "Нулевой объем отпуска. (отмена заказа)", "notStarted", "fillingNotStarted", {}},
        {"idle bound", {{"trk_start_wait", 0}, {"trk_idle_timeout", 2}}, never_lifted, nullptr, nullptr,
         "Отмена заказа: состояние ТРК не менялось дольше допустимого времени", "timeout", "fillingTimedOut", {}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        peer.clear_requests();
        start(r.settings, r.tune);
        ASSERT_EQ(intake(order_body()).status, 200);
        // Faults are set only now because the intake registers and talks to the controller too: a
        // refused REGM set earlier would be used up there and the order would not be taken at all.
        if (r.before) r.before(*st->emu());
        // A dispenser switched off by the row must be in the record before the run looks at it.
        mirror->sync();
        const std::size_t first = st->emu()->connection_count();
        // The execution blocks until the run is over, so it goes to another thread; otherwise
        // nothing could be done to the station in the meantime.
        auto run = exec_async(order_body());
        if (r.during) r.during(*st->emu());
        const auto e = run.get();
        ASSERT_EQ(e.status, 200);
        const json b = one_cancel();
        EXPECT_EQ(b["reason"], r.reason);
        EXPECT_EQ(b["errStatus"], r.errStatus);
        EXPECT_EQ(b["reasonid"], r.reasonid);
        EXPECT_EQ(b["ordStatus"], "rejected");
        EXPECT_EQ(b["cbAuthToken"], "CB-7");
        EXPECT_TRUE(b.contains("StationDateEnd") && b.contains("TimeUTC"));
        if (!r.lines.empty()) {
            EXPECT_EQ(names(run_lines(first)), r.lines);
        }
        if (std::string(r.what) == "registration refused") {
            // The answer's own HTTP member says 500 while the status of the response, asserted
            // above for all rows, is 200. Both have to stay as they are.
            EXPECT_EQ(json::parse(e.body)["HTTP"], 500);
            EXPECT_TRUE(logged("error", "Ошибка подключения к ТРК (регистрация р.м.)"));
            EXPECT_TRUE(logged("info", "Передача статуса ОТМЕНЫ ЗАКАЗА : Причина : Ошибка подключения к ТРК "
                                       "(регистрация р.м.) Заказ 'EXT-1' ('ID-1')"));
        }
        // The controller's own text goes into the reason in brackets, and this road repeats the
        // reason in `message`.
        if (std::string(r.what) == "start refused five times") {
            EXPECT_EQ(b["message"], r.reason);
            EXPECT_TRUE(b.contains("NozzleId"));
        }
        EXPECT_EQ(st->record(1).orderTagged, 0);
        TearDown();
    }
}

// One road through the cancellation after following: the driver version, what the station does while the
// run goes on, the final report and the run connection's commands.
struct after_loop_row {
    const char* what;
    int driver;
    std::function<void(zarnik::emu::emulator&)> before;  // after intake, before execution
    std::function<void()> during;
    bool reset;        // the road: a reset during delivery (else the start time-out with a fill found)
    std::string kind;  // "complete" or "canceled"
    std::vector<std::string> lines;
};

TEST_F(E100Order, AfterLoopRoads) {
    using E = zarnik::emu::emulator;
    // The number of refusals decides how many STOP lines the run sends: two refusals lead to a
    // third, accepted try, and five use up all the tries, after which the release is sent all the
    // same.
    auto stop_refused = [](int times) {
        return [times](E& e) { e.fault_on("STOP", fault::refusal(0, "12", "Нет"), times); };
    };
    // The time-out's STOP is answered but not carried out, and the dispenser turns out to hold 2.5 l.
    auto stop_answered_only = [](E& e) {
        e.fault_on("STOP", fault::raw({E::reply_line("STOP", "RES=1;TCOD=0;TXT=;")}));
    };
    // The fill is shown only after STOP has arrived. Shown sooner, the follow loop itself would
    // meet the finished fill and the road after the loop would not be tested.
    auto fill_found = [this] {
        ASSERT_TRUE(wait_line("@!STOP;"));
        show_fill_of_2_5_litres();
    };
    const std::vector<std::string> reset_head = {"REGM", "PSET"};
    // Every run in this table registers and starts the dispenser first, so the rows give only what
    // follows.
    auto with = [&](std::vector<std::string> tail) {
        std::vector<std::string> l = reset_head;
        l.insert(l.end(), tail.begin(), tail.end());
        return l;
    };
    const std::vector<after_loop_row> rows = {
        {"reset, STOP accepted at once", 2, nullptr, nullptr, true, "canceled", with({"STOP", "PWORK"})},
        {"reset, STOP refused twice", 2, stop_refused(2), nullptr, true, "canceled",
         with({"STOP", "STOP", "STOP", "PWORK"})},
        {"reset, STOP refused five times, driver 1", 1, stop_refused(5), nullptr, true, "canceled",
         with({"STOP", "STOP", "STOP", "STOP", "STOP", "PWORK"})},
        // A fuelled dispenser under an old driver is settled although TSTBD is refused.
        {"fill found, driver 1, TSTBD refused", 1, stop_answered_only,
         [&] {
             // The fault is set once the first TSTBD has been seen, so that it falls on the second
             // of the two in the expected list. The fill must be there before that, as its
             // settlement is what the refusal could spoil.
             fill_found();
             ASSERT_TRUE(wait_line("@!TSTBD;"));
             st->emu()->fault_on("TSTBD", fault::refusal(0, "12", "Нет"));
         },
         false, "complete", with({"STOP", "TSTBD", "TSTBD", "PRNQ"})},
        {"fill found, driver 2", 2, stop_answered_only, fill_found, false, "complete",
         with({"STOP", "TSTBD", "TSTBD", "WPWRK", "PRNQ"})},
        // The payment lock the controller granted reaches the segment 250 ms later: still counted.
        {"fill found, driver 2, lock mirrored late", 2, stop_answered_only,
         [&] {
             // The fill must be in the segment before the copying stops, or the run would find
             // nothing to settle. From then on the lock exists only at the controller.
             fill_found();
             mirror->sync();
             mirror->pause(true);
             // Kept and asserted later: an ASSERT at this point would leave with the mirror still
             // paused, and the run would go on with a record that no longer changes.
             const bool locked = wait_line("@!WPWRK;");
             std::this_thread::sleep_for(std::chrono::milliseconds(250));
             mirror->pause(false);
             ASSERT_TRUE(locked);
         },
         false, "complete", with({"STOP", "TSTBD", "TSTBD", "WPWRK", "PRNQ"})},
    };
    // value() throws on a null json, which is what the two helpers return when the report is
    // missing. An empty object gives the defaults, so the row fails with readable differences and
    // the table goes on.
    auto as_object = [](const json& j) { return j.is_object() ? j : json::object(); };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        peer.clear_requests();
        // The two kinds of row need opposite stations. A reset needs a delivery that has begun and
        // does not end, so the flow is zero and the start wait stays at 120; a time-out needs a
        // nozzle that is not lifted and a wait of 1.
        start(r.reset ? json::object() : json{{"trk_start_wait", 1}}, [&r](zarnik::emu::station_config& c) {
            c.driver_version = r.driver;
            if (r.reset) {
                c.fuel_rate = 0;
            } else {
                c.nozzle_delay_ms = -1;
            }
        });
        ASSERT_EQ(intake(order_body()).status, 200);
        if (r.before) r.before(*st->emu());
        mirror->sync();
        const std::size_t first = st->emu()->connection_count();
        auto run = exec_async(order_body());
        if (r.reset) {
            // The reset counts as one during delivery only if delivery has begun, so status 7 is
            // awaited before the dispenser is stopped.
            ASSERT_TRUE(wait_status(1, 7));
            st->emu()->model().stop(1);
        }
        if (r.during) r.during();
        ASSERT_EQ(run.get().status, 200);
        EXPECT_EQ(names(run_lines(first)), r.lines);
        if (r.kind == "complete") {
            const json b = as_object(one_completion());
            EXPECT_EQ(b.value("vol", ""), "2.500000");
            EXPECT_EQ(b.value("ordStatus", ""), "processed");
        } else {
            const json b = as_object(one_cancel());
            EXPECT_EQ(b.value("reason", ""), "Произошел сброс ТРК в исходное состояние");
            // The two defaults differ on purpose: with equal ones a report lacking both members
            // would pass as equal.
            EXPECT_EQ(b.value("message", ""), b.value("reason", "-"));
        }
        EXPECT_EQ(st->record(1).orderTagged, 0);
        TearDown();
    }
}

// A set has no order, so the expected names can be collected step by step as the row requires,
// unlike the sorted lists of the intake test.
std::set<std::string> members(const json& j) {
    std::set<std::string> out;
    for (auto it = j.begin(); it != j.end(); ++it) out.insert(it.key());
    return out;
}

// One dispenser state at the start of the run and the reports it leads to: the message before following
// (none when `first` is empty) and the first report of the follow loop.
struct start_state_row {
    const char* what;
    int status;
    // The first message and the loop's report may give different states for the same dispenser
    // status: 14 is reported as filling at first and as pumpReady from the loop.
    std::string first, first_state;
    std::string loop_report;  // "message" or "volume"
    std::string loop_state;
};

TEST_F(E100Order, ReportsCarryTheirMembersAndTheStateTheStartGives) {
    const std::vector<start_state_row> rows = {
        {"ready", 4, "ТРК готова к пуску (ожидание снятия пистолета)", "pumpReady", "message", "pumpReady"},
        {"stopped", 14, "ТРК остановлена, для окончания заправки требуется повесить пистолет", "filling", "message",
         "pumpReady"},
        {"paused", 8, "Пауза в отпуске топлива (возможно продолжение)", "filling", "volume", "filling"},
        {"fuel delivered", 9, "Заправка окончена, получение данных от ТРК", "filling", "volume", "filling"},
        // A finished fill the order does not name ("17" against the record's 18) is followed, not paid.
        {"post-paid fill not the order's", 11, "", "", "message", "pumpReady"},
    };
    // The members that every report repeats from the order or the settings. The order's
    // transaction is not among them: it is reported only when the order named one, as in the row
    // with status 11.
    const std::set<std::string> base = {"id",       "orderid",    "appName",     "apikey", "proxykey",
                                        "nodekey",  "nodeapikey", "cbAuthToken", "postpay"};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        peer.clear_requests();
        start();
        ASSERT_EQ(intake(order_body()).status, 200);
        // The test plays the agent from here: the segment shows what the row says.
        mirror->pause(true);
        // The reference points into the segment of the stand just opened, so it has to be taken
        // anew after each start(). The mirror is paused before the first write, or its next copy
        // would put the emulator's values back.
        auto& rec = st->record(1);
        rec.nozzle = 2;
        rec.volume = 0;
        rec.trannum = 18;
        rec.prodCode = 92;
        rec.status = r.status;
        json body = order_body();
        // The record holds 18, so the finished fill is not the one this order may settle. Without
        // a number of its own in the body the row could not show the difference.
        if (r.status == 11) body["trannum"] = "17";
        auto run = exec_async(body);
        std::set<std::string> expected = base;
        if (r.status == 11) expected.insert("trannum");
        expected.insert({"message", "ordStatus", "NozzleId"});
        // How many messages were sent before following. It serves as the index of the loop's first
        // message: 1 after an opening message, 0 without one.
        std::size_t messages = 0;
        if (!r.first.empty()) {
            // EXPECT with a size check, not ASSERT: leaving the test here would skip the change to
            // status 3 that ends the run, and the mirror would stay paused.
            EXPECT_TRUE(wait_reports("message", 1));
            const auto m = reports("message");
            if (!m.empty()) {
                const json j = json::parse(m[0].body);
                EXPECT_EQ(members(j), expected) << j;
                EXPECT_EQ(j["message"], r.first);
                EXPECT_EQ(j["ordStatus"], r.first_state);
                EXPECT_EQ(j["NozzleId"], 2);
            }
            messages = 1;
        } else {
            // Looks every 5 ms for up to about 10 s. The short step matters, since the status must
            // be changed within the 1.5 s that begin with this line.
            for (int i = 0; i < 2000 && !st->logs().contains("ТРК ожидает оплату"); ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            rec.status = 4;  // before the loop's 1.5 s on status 11 are over
            EXPECT_TRUE(st->logs().contains("ТРК ожидает оплату: (ПОСТОПЛАТА) : [ Заказ 'EXT-1' ('ID-1') ]"));
        }
        if (r.loop_report == "message") {
            EXPECT_TRUE(wait_reports("message", messages + 1));
            const auto m = reports("message");
            if (m.size() > messages) {
                const json j = json::parse(m[messages].body);
                EXPECT_EQ(members(j), expected) << j;
                EXPECT_EQ(j["ordStatus"], r.loop_state);
            }
        } else {
            EXPECT_TRUE(wait_reports("volume", 1));
            const auto v = reports("volume");
            if (!v.empty()) {
                const json j = json::parse(v[0].body);
                // A volume report has the members of a message and these two in addition, so the
                // set already built is extended.
                expected.insert({"vol", "sum"});
                EXPECT_EQ(members(j), expected) << j;
                EXPECT_EQ(j["ordStatus"], r.loop_state);
            }
        }
        rec.status = 3;  // the reset ends the run
        ASSERT_EQ(run.get().status, 200);
        // The mirror is let go only after the run has ended; before that its copy would overwrite
        // the status by which the test steers the run.
        mirror->pause(false);
        EXPECT_EQ(one_cancel()["reason"], "Произошел сброс ТРК в исходное состояние");
        TearDown();
    }
}

// The start time-out stops the dispenser, and then the fill turns out to be there after all: it is settled.
TEST_F(E100Order, CancellationAfterTheLoopSettlesAFinishedFill) {
    start({{"trk_start_wait", 1}}, [](zarnik::emu::station_config& c) { c.nozzle_delay_ms = -1; });
    ASSERT_EQ(intake(order_body()).status, 200);
    auto run = exec_async(order_body());
    // Waits up to about 10 s for the STOP of the time-out. If it does not come the test goes on,
    // and the expectations on the completion decide.
    for (int i = 0; i < 1000 && lines_with("STOP").empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    show_fill_of_2_5_litres();
    ASSERT_EQ(run.get().status, 200);
    const json b = one_completion();
    EXPECT_EQ(b["vol"], "2.500000");
    EXPECT_EQ(b["sum"], "130.250000");
    EXPECT_EQ(b["ordStatus"], "processed");
    // The receipt is looked for on the connection that carried the STOP: the run settles the fill
    // there instead of opening another. The amount is that of the fill found, 2.5 l, and not of
    // the 2 l ordered.
    EXPECT_TRUE(has(lines_with("STOP"), "@!PRNQ;NUM=1;TYP=5;"));
    EXPECT_EQ(st->record(1).orderTagged, 0);
}

TEST_F(E100Order, TwoOrdersOnTwoDispensersAtOnce) {
    start();
    // Identity, product and price all differ from the first order, so a value that slips from one
    // run into the other shows up in the reports.
    json one = order_body(1, 2);
    json three = order_body(3, 3);
    three["id"] = "ID-3";
    three["orderid"] = "EXT-3";
    three["prodcod"] = 95;
    three["price"] = 56.9;
    ASSERT_EQ(intake(one).status, 200);
    ASSERT_EQ(intake(three).status, 200);
    auto& plugin = e100test::e100(*st);
    // One handler object for each request on the same plugin, so anything the two runs share goes
    // through the plugin, the segment and the controller.
    floxen::plug::e100neo::order a(plugin);
    floxen::plug::e100neo::order b(plugin);
    // launch::async forces a thread of its own; the default policy may put the call off until
    // get(), and the runs would then follow one another. The references captured stay valid
    // because both results are fetched before the test ends.
    auto ra = std::async(std::launch::async, [&] { return ordertest::call_on(a, "/fueling", query(), one); });
    auto rb = std::async(std::launch::async, [&] { return ordertest::call_on(b, "/fueling", query(), three); });
    EXPECT_EQ(ra.get().status, 200);
    EXPECT_EQ(rb.get().status, 200);
    const auto done = reports("complete");
    ASSERT_EQ(done.size(), 2u);
    // The longer delivery need not finish last, so the completions are told apart by id and not by
    // their place in the list. Three litres at 56.90 make 170.70.
    std::map<std::string, json> byId;
    for (const auto& d : done) {
        const json j = json::parse(d.body);
        byId[j["id"]] = j;
    }
    EXPECT_EQ(byId["ID-1"]["volcompleted"], "2.000000");
    EXPECT_EQ(byId["ID-3"]["volcompleted"], "3.000000");
    EXPECT_EQ(byId["ID-3"]["sum"], "170.700000");
    EXPECT_EQ(st->record(1).orderTagged, 0);
    EXPECT_EQ(st->record(3).orderTagged, 0);
    EXPECT_TRUE(reports("canceled").empty());
}

}  // namespace
