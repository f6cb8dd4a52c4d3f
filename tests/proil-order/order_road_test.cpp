// The order road of the PROIL plugin end to end: intake and execution through the plugin's dispatch, the
// station-controller emulator on its command port, the dispenser-state segment kept current from the
// emulator (the test plays the agent), and the fake provider receiving the reports. Short settings keep
// the waits small; the fixed pauses of the road (1.5 s, 1 s, 0.5 s) stay.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <future>
#include <thread>

#include "fake_provider.h"
#include "flox-azs-server/plugins/zarnik-flox-proil/order.h"
#include "mirror.h"
#include "road.h"
#include "stand.h"

namespace {

using nlohmann::json;
using zarnik::emu::fault;
using ordertest::names;

// Intake and execution must name the same order, so both take the identity from these constants
// unless a test overrides it.
constexpr char kId[] = "ID-1";
constexpr char kExt[] = "EXT-1";

// Price is per litre and volume in litres. The controller gets whole numbers instead: 52.1 becomes
// PRS=5210 and 2 litres become VOL=2000.
json order_body(int trk = 1, double vol = 2) {
    return {{"appName", "PROIL"}, {"id", kId},     {"orderid", kExt},  {"token", "TOK-1"}, {"trk", trk},
            {"prodcod", 92},      {"paycod", 11}, {"price", 52.1},    {"vol", vol}};
}

std::string query() { return "?apikey=" + proiltest::stand::full_apikey(); }

// Fixture over the shared order road: start() opens a station with the real PROIL plugin and short
// settings, and one_cancel() checks how a failed run was reported.
class OrderRoad : public ordertest::road {
protected:
    // Opens the stand with the default settings below, then lets the members of extra replace or
    // extend them. Passing {"trk_start_wait", 1}, for example, overrides the 120 given here, which
    // is long enough to keep the start time-out away from tests that are not about it. tune may
    // change the station configuration, such as the fuel rate, before the emulator starts.
    void start(json extra = json::object(),
               const std::function<void(zarnik::emu::station_config&)>& tune = nullptr) {
        proiltest::stand_options o;
        json p = {{"key", proiltest::kKey},
                  {"proxykey", proiltest::kProxy},
                  {"baseurl", peer.base_url()},
                  {"volume_send_interval", 1},
                  {"trk_start_wait", 120}};
        for (auto it = extra.begin(); it != extra.end(); ++it) p[it.key()] = it.value();
        o.plugin_settings = {{"PROIL", p}};
        o.make_plugin = proiltest::factory_of<floxen::plug::proil::zarnikProilPay>();
        open(o, tune);
    }

    // Returns the body of the only cancel report and checks that no completion was reported beside
    // it. The checks are EXPECT because ASSERT cannot leave a function that returns a value; with
    // no report at all the result is a null json, so c[0] is not touched.
    json one_cancel() {
        auto c = reports("/orders/cb/cancel");
        EXPECT_EQ(c.size(), 1u);
        EXPECT_TRUE(reports("/orders/cb/complete").empty());
        return c.empty() ? json() : json::parse(c[0].body);
    }
};

TEST_F(OrderRoad, PrepaidFromIntakeThroughFuellingToCompletion) {
    start();
    const auto a = intake(order_body(1, 2));
    ASSERT_EQ(a.status, 200) << a.body;
    const json r = json::parse(a.body);
    EXPECT_EQ(r["msg"], "Заказ зарегистрирован");
    EXPECT_EQ(r["ordStatus"], "accepted");
    EXPECT_EQ(r["postpay"], false);
    EXPECT_EQ(r["stat"], 3);
    EXPECT_TRUE(r.contains("timeset") && r.contains("timesetUTC"));
    // The emulator's own transaction number is the reference: the same value must come back in the
    // intake answer and later in the completion report.
    const int trannum = st->emu()->model().dispenser(1).trannum;
    EXPECT_EQ(r["trannum"], trannum);
    // A prepaid order is tagged CREATED with the third time left at 0; a post-paid one is tagged
    // PAYWAITING instead.
    EXPECT_EQ(st->record(1).orderTagState, zarnik::data::CREATED);
    EXPECT_EQ(st->record(1).orderTagTime3, 0);
    EXPECT_EQ(zarnik::data::field_text(st->record(1).orderTagId), kId);
    // Comparing the complete list fixes the order of the commands as well: an extra, missing or
    // swapped one fails the test.
    EXPECT_EQ(names(lines_with("PWORK")), (std::vector<std::string>{"REGM", "GETPRS", "PWORK"}));

    const auto e = exec(order_body(1, 2));
    ASSERT_EQ(e.status, 200) << e.body;
    const json er = json::parse(e.body);
    EXPECT_EQ(er["HTTP"], 200);
    EXPECT_EQ(er["ordStatus"], "prepared");
    EXPECT_EQ(er["msg"], "Команда на запуск/оплату ТРК принята");

    const auto lines = lines_with("PSET");
    // The start command carries volume, price and sum together, and they have to agree: 2 litres
    // at 52.10 give 104.20, sent as VOL=2000, PRS=5210 and MNY=10420.
    EXPECT_EQ(names(lines), (std::vector<std::string>{"REGM", "PSET", "WPWRK", "PRNQ"}));
    EXPECT_NE(std::find(lines.begin(), lines.end(), "@!PSET;NUM=1;PRD=92;PMT=11;TYP=2;VOL=2000;PRS=5210;MNY=10420;"),
              lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "@!WPWRK;TYP=1;TRK=1;"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "@!PRNQ;NUM=1;TYP=5;"), lines.end());

    // Volume reports at the interval, never going down.
    const auto vols = reports("/orders/cb/volume");
    ASSERT_GE(vols.size(), 1u);
    double last = 0;
    for (const auto& v : vols) {
        const json b = json::parse(v.body);
        EXPECT_EQ(b["message"], "Идет отпуск топлива");
        EXPECT_EQ(b["ordStatus"], "advanced");
        // The litres travel in the query, not in the body. Equal neighbours are allowed, since
        // fuel need not have flowed between two reports; only a drop is an error.
        const double litres = std::stod(v.query_param("litre"));
        EXPECT_GE(litres, last);
        last = litres;
    }

    const auto done = reports("/orders/cb/complete");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_TRUE(reports("/orders/cb/cancel").empty());
    EXPECT_EQ(done[0].query_param("apikey"), "A1");
    const json b = json::parse(done[0].body);
    // Numbers in this report are strings with six decimals, and the transaction number is a string
    // too, although the intake answer gave it as a number. The sum is the delivered volume times
    // the price: 2 x 52.1 = 104.2.
    EXPECT_EQ(b["vol"], "2.000000");
    EXPECT_EQ(b["volcompleted"], "2.000000");
    EXPECT_EQ(b["sum"], "104.200000");
    EXPECT_EQ(b["ordStatus"], "completed");
    // The members status and ordStatus differ on purpose of the check: status still reads prepared
    // when ordStatus says completed.
    EXPECT_EQ(b["status"], "prepared");
    EXPECT_EQ(b["message"], "Заказ выполнен");
    EXPECT_EQ(b["trannum"], std::to_string(trannum));
    EXPECT_EQ(b["id"], kId);
    EXPECT_EQ(b["appName"], "PROIL");
    EXPECT_TRUE(b.contains("StationDateEnd") && b.contains("StationDateEndUTC") && b.contains("TimeUTC"));
    // Both the flag and the id text have to be cleared, otherwise the dispenser would still appear
    // to carry this order.
    EXPECT_EQ(st->record(1).orderTagged, 0);
    EXPECT_EQ(st->record(1).orderTagId[0], '\0');
    // Paid, and no release sent by the run: the receipt settles the dispenser.
    for (const auto& l : lines) EXPECT_NE(l, "@!PWORK;NUM=1;TYP=2;");
    EXPECT_EQ(st->emu()->model().dispenser(1).status, 3);
    // Runs last, so that the log lines of intake, execution and reporting are all searched for
    // keys.
    EXPECT_TRUE(proiltest::no_keys_in(st->logs().lines()));
}

// Texts longer than a tag field are stored cut; the same order must still be started and its tag cleared.
TEST_F(OrderRoad, OrderWithTextsLongerThanTheTagIsStillStarted) {
    start();
    json body = order_body(1, 2);
    // 130 characters are more than a tag field keeps; the record returns the first 119. Execution
    // is sent the full 130, so its comparison with the record has to allow for the cut.
    body["id"] = std::string(130, 'i');
    body["orderid"] = std::string(130, 'e');
    const auto a = intake(body);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(zarnik::data::field_text(st->record(1).orderTagId), std::string(119, 'i'));
    EXPECT_EQ(zarnik::data::field_text(st->record(1).orderTagExtId), std::string(119, 'e'));

    const auto e = exec(body);
    ASSERT_EQ(e.status, 200) << e.body;
    EXPECT_EQ(json::parse(e.body)["ordStatus"], "prepared");
    const auto done = reports("/orders/cb/complete");
    ASSERT_EQ(done.size(), 1u);
    // The provider must get the id it sent, all 130 characters, and not the shortened copy from
    // the record.
    EXPECT_EQ(json::parse(done[0].body)["id"], body["id"]);
    EXPECT_EQ(st->record(1).orderTagged, 0);
    EXPECT_EQ(st->record(1).orderTagId[0], '\0');
}

TEST_F(OrderRoad, PostPaidFillIsPaidAtTheStart) {
    start();
    // Leaves 5 litres of product 92 delivered and unpaid on dispenser 2. The sync that follows is
    // needed because the plugin reads the segment, which would otherwise still show the dispenser
    // without the fill.
    const int tr = st->emu()->model().fill_unpaid(2, 92, 5000);
    mirror->sync();
    json body = order_body(2, 5);
    // The fill is identified by a name-based id over node, transaction number and dispenser,
    // joined with "&". A different value in one of the three gives another id, and the fill would
    // then count as another client's.
    body["postpayId"] = proiltest::independent_v3(std::string(proiltest::kNode) + "&" + std::to_string(tr) + "&2");
    body["cbAuthToken"] = "CB-7";  // another protocol's member: PROIL neither echoes nor reports it
    const auto a = intake(body);
    ASSERT_EQ(a.status, 200) << a.body;
    const json r = json::parse(a.body);
    EXPECT_FALSE(r.contains("cbAuthToken")) << r;
    EXPECT_EQ(r["msg"], "Режим постоплаты : Заказ принят (постоплата).");
    EXPECT_EQ(r["postpay"], true);
    // In the post-paid answer the transaction number is a string, in the prepaid one a number.
    EXPECT_EQ(r["trannum"], std::to_string(tr));
    EXPECT_EQ(st->record(2).orderTagState, zarnik::data::PAYWAITING);

    // Execution gets the transaction number and the post-paid mark in the body, in addition to
    // what intake was sent.
    body["trannum"] = std::to_string(tr);
    body["postpay"] = true;
    const auto e = exec(body);
    ASSERT_EQ(e.status, 200);
    // The fuel is already out, so no PSET may appear. The workplace lock WPWRK has to come before
    // the payment change CHPMT.
    EXPECT_EQ(names(lines_with("CHPMT")), (std::vector<std::string>{"REGM", "WPWRK", "CHPMT", "PRNQ"}));
    const auto done = reports("/orders/cb/complete");
    ASSERT_EQ(done.size(), 1u);
    const json b = json::parse(done[0].body);
    EXPECT_FALSE(b.contains("cbAuthToken")) << b;
    EXPECT_EQ(b["postpay"], true);
    EXPECT_EQ(b["trannum"], std::to_string(tr));
    EXPECT_EQ(b["volcompleted"], "5.000000");
    EXPECT_EQ(st->record(2).orderTagged, 0);
    EXPECT_EQ(st->emu()->model().dispenser(2).status, 3);
}

// A post-paid fill whose payment lock is not granted at the start is cancelled with the lock's own answer as
// the reason, never an earlier reply's text.
TEST_F(OrderRoad, PostPaidFillWhoseLockIsRefusedAtTheStart) {
    // One way to lose the payment lock, with the cancel reason it must lead to.
    struct row {
        const char* what;
        std::function<void(zarnik::emu::emulator&)> script;  // after intake, before the execution
        int wplace;  // the workplace the segment shows busy with the dispenser meanwhile (0: none)
        std::string reason;
    };
    // Registration succeeds but its reply carries a text. That makes a leftover visible: if the
    // text of an earlier reply were reused for the lock, this word would show up in the reason.
    const auto regm_with_text = [](zarnik::emu::emulator& e) {
        e.fault_on("REGM", fault::raw({zarnik::emu::emulator::reply_line("REGM", "RES=1;TCOD=0;TXT=Привет;")}));
    };
    const std::vector<row> rows = {
        {"lock refused", [](zarnik::emu::emulator& e) { e.fault_on("WPWRK", fault::refusal(0, "5", "Занято")); }, 0,
         "Отмена оплаты заказа (Занято)"},
        {"no answer to the lock after a registration with a text",
         [&](zarnik::emu::emulator& e) {
             regm_with_text(e);
             // The connection closes without a reply to the lock, so there is no text to quote and
             // the brackets in the reason must stay empty.
             e.fault_on("WPWRK", fault::close_connection());
         },
         0, "Отмена оплаты заказа ()"},
        {"another workplace holds the dispenser: no lock is asked for, the registration's reply is quoted",
         regm_with_text, 77, "Отмена оплаты заказа (Привет)"},
    };
    for (const row& t : rows) {
        SCOPED_TRACE(t.what);
        // The fake provider is not renewed by start(), and one_cancel() expects exactly one
        // report, so those of the previous row have to go first.
        peer.clear_requests();
        start();
        const int tr = st->emu()->model().fill_unpaid(2, 92, 5000);
        mirror->sync();
        json body = order_body(2, 5);
        body["postpayId"] = proiltest::independent_v3(std::string(proiltest::kNode) + "&" + std::to_string(tr) + "&2");
        ASSERT_EQ(intake(body).status, 200);
        // The faults are set only after intake has succeeded. Set earlier, the REGM fault could be
        // used up by the intake's own registration.
        t.script(*st->emu());
        // The test plays the agent: the segment shows the dispenser held by another workplace.
        mirror->pause(true);
        st->record(2).workWplace = t.wplace;
        // The mirror is paused at this point, as its next round would overwrite both fields from
        // the emulator, where no other workplace holds the dispenser. Rows with workplace 0 show
        // it free, so the plugin goes on to ask for the lock.
        st->record(2).workBusy = t.wplace != 0 ? 2 : 0;
        body["trannum"] = std::to_string(tr);
        body["postpay"] = true;
        ASSERT_EQ(exec(body).status, 200);
        mirror->pause(false);
        EXPECT_EQ(one_cancel()["reason"], t.reason);
        // Called by hand to give each row a new station. The framework calls it once more after
        // the last row, so TearDown() must bear being run twice in succession.
        TearDown();
    }
}

// One row of the intake's refusals: what the test does to the body or the station, and the answer.
struct refusal_row {
    // Names the row in the failure trace; the wrong price row is also picked out by this text for
    // its additional checks.
    const char* what;
    // Receives the valid order, the HTTP method, the query and the emulator, and may change each
    // of them before the request is sent.
    std::function<void(json&, std::string& method, std::string& q, zarnik::emu::emulator&)> setup;
    int http;
    std::string msg;
    std::string errStatus;
    std::string reasonId;
    std::string cmd;  // expected "cmd" member; empty: not checked
};

// Every row starts from an order that would be accepted and spoils it or the station, so the
// answer can be traced to that change. The stand is started once for the whole table.
TEST_F(OrderRoad, IntakeRefusals) {
    start();
    using E = zarnik::emu::emulator;
    // Captures the key and the value by copy, because the returned function runs long after
    // body_set() has returned. The key is a pointer, so it has to be a string literal.
    auto body_set = [](const char* k, json v) {
        return [k, v](json& b, std::string&, std::string&, E&) { b[k] = v; };
    };
    const std::string keyText = "Ошибка авторизации AЗС";
    // Two prices in the table look alike but test different checks. 0.004 is not zero, yet becomes
    // 0 in hundredths and is refused as not given; 52.11 is a proper price that becomes 5211 and
    // fails against the station's 5210.
    const std::vector<refusal_row> rows = {
        {"GET", [](json&, std::string& m, std::string&, E&) { m = "GET"; }, 412, "Отсутствуют данные в заказе",
         "requestMalformed", "internal", ""},
        {"not JSON", [](json& b, std::string&, std::string&, E&) { b = "{"; }, 500,
         "Ошибка обработки принятых данных заказа", "internal", "internal", ""},
        {"no apikey", [](json&, std::string&, std::string& q, E&) { q = ""; }, 407, "", "notAuthenticated",
         "internal", ""},
        {"no id", [](json& b, std::string&, std::string&, E&) { b.erase("id"); }, 400,
         "Номер заказа для авторизации не указан", "requestMalformed", "internal", ""},
        {"appName lower case", body_set("appName", "proil"), 407,
         "Неверно указана платежная система для авторизации", "notAuthenticated", "clientNotAccepted", ""},
        {"wrong nodeapikey", body_set("nodeapikey", "x"), 407, keyText, "notAuthenticated", "clientNotAccepted", ""},
        {"wrong nodekey", body_set("nodekey", "x"), 407, keyText, "notAuthenticated", "clientNotAccepted", ""},
        {"wrong proxykey", body_set("proxykey", "x"), 407, keyText, "notAuthenticated", "clientNotAccepted", ""},
        {"no orderid", body_set("orderid", ""), 400, "Номер заказа платежной системы не задан", "requestMalformed",
         "internal", ""},
        {"trk 33", body_set("trk", 33), 400, "Номер ТРК указан не верно", "notFound", "internal", ""},
        {"no product", body_set("prodcod", 0), 400, "Не верно указан или не задан вид топлива", "notFound",
         "stationWrongProduct", ""},
        {"no payment", body_set("paycod", -1), 400, "Не верно указан или не задан вид оплаты", "notFound",
         "stationWrongProduct", ""},
        {"no price", body_set("price", 0), 400, "Не указана цена продукта", "invalidOrderPrice", "stationWrongPrice",
         ""},
        {"no volume", body_set("vol", 0), 400, "Не указан объем заказа", "invalidOrderCost", "stationMinOrderCost",
         ""},
        {"price rounds to 0", body_set("price", 0.004), 400,
         "Неверно указаны цена/объем/сумма заказа:Не задана цена продукта", "invalidOrderPrice", "stationWrongPrice",
         ""},
        {"negative sum", body_set("sum", -5), 400, "Неверно указаны цена/объем/сумма заказа:Не задана cумма заказа",
         "invalidOrderCost", "stationMinOrderCost", ""},
        {"wrong price", body_set("price", 52.11), 402, "Цена в заказе не соответствует установленной на АЗС",
         "invalidOrderPrice", "stationWrongPrice", "GETPRS"},
        {"dispenser fuelling",
         [](json&, std::string&, std::string&, E& e) { e.model().set_status(1, 7); }, 400,
         "ТРК занята (прием заказа невозможен)", "requestCanceled", "stationColumnBusy", ""},
        {"fill of another client",
         [](json& b, std::string&, std::string&, E& e) {
             // The fill is real but the order names another id, so it must be taken for a
             // different client's.
             e.model().fill_unpaid(1, 92, 2000);
             b["postpayId"] = "other";
         },
         400, "ТРК занята. Ожидание расчета с др. клиентом", "requestCanceled", "stationColumnBusy", ""},
        {"workplace busy with the fill",
         [](json& b, std::string&, std::string&, E& e) {
             // Here id and volume (2000 is 2 litres) both match the fill. What remains as the
             // reason for refusal is the other workplace, 99, already busy with it.
             const int tr = e.model().fill_unpaid(1, 92, 2000);
             e.model().update(1, [](zarnik::emu::dispenser_state& d) {
                 d.work_busy = 1;
                 d.work_wplace = 99;
             });
             b["vol"] = 2;
             b["postpayId"] =
                 proiltest::independent_v3(std::string(proiltest::kNode) + "&" + std::to_string(tr) + "&1");
         },
         400, "ТРК занята. (идет расчет с клиентом) [2]", "requestCanceled", "stationColumnBusy", ""},
        {"registration refused",
         [](json&, std::string&, std::string&, E& e) { e.fault_on("REGM", fault::refusal(0, "1", "Отказ")); }, 500,
         "Ошибка регистрации рабочего места", "internal", "station", "REGM"},
        {"reservation refused",
         [](json&, std::string&, std::string&, E& e) { e.fault_on("PWORK", fault::refusal(0, "7", "Занято")); },
         406, "Не удалось передать заказ на ТРК", "internal", "station", "PWORK"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        json body = order_body(1, 2);
        std::string method = "POST";
        std::string q = query();
        row.setup(body, method, q, *st->emu());
        // Setup may have changed the emulator, and intake judges the dispenser by the segment, so
        // the change has to be copied there before the call.
        mirror->sync();
        // The not JSON row turns the body into a json string holding a lone brace. Its raw text is
        // sent, because dump() would add quotes and so produce valid JSON.
        const std::string text = body.is_string() ? body.get<std::string>() : body.dump();
        const auto a = st->call(method, "/order" + q, method == "POST" ? text : "");
        EXPECT_EQ(a.status, row.http) << a.body;
        // Parsing without exceptions turns an unreadable answer into a discarded value, which the
        // next check reports together with the body.
        const json r = json::parse(a.body, nullptr, false);
        ASSERT_TRUE(r.is_object()) << a.body;
        EXPECT_EQ(r["msg"], row.msg);
        EXPECT_EQ(r["errStatus"], row.errStatus);
        EXPECT_EQ(r["reasonId"], row.reasonId);
        EXPECT_EQ(r["ordStatus"], "canceled");
        EXPECT_EQ(r["HTTP"], row.http);
        if (!row.cmd.empty()) {
            // value() with a default makes a missing member an ordinary mismatch instead of an
            // exception.
            EXPECT_EQ(r.value("cmd", ""), row.cmd);
        }
        // This refusal also tells the caller what would be accepted: the product and the station's
        // price in hundredths, 5210 for 52.10.
        if (std::string(row.what) == "wrong price") {
            EXPECT_EQ(r["action"], "CHPRS");
            EXPECT_EQ(r["prs"], 5210);
            EXPECT_EQ(r["prd"], 92);
        }
        EXPECT_EQ(st->record(1).orderTagged, 0);
        // The next row must find dispenser 1 usable again, whatever this one did to the station.
        reset_station();
    }
}

TEST_F(OrderRoad, ReservationWithoutNumericTransactionIsReleasedAndRefused) {
    start();
    // The controller grants the reservation (RES=1) but its value is no number, so there is
    // nothing to identify the transaction by.
    st->emu()->fault_on("PWORK", fault::raw({zarnik::emu::emulator::reply_line("PWORK", "RES=1;TCOD=0;TXT=;VAL=abc;")}));
    const auto a = intake(order_body());
    EXPECT_EQ(a.status, 406) << a.body;
    const json r = json::parse(a.body);
    EXPECT_EQ(r["msg"], "Ошибка подготовки ТРК к пуску");
    EXPECT_EQ(r["reasonId"], "stationNotReady");
    EXPECT_EQ(r["ordStatus"], "canceled");
    const auto lines = lines_with("PWORK");
    // The release must be the last command sent. Without it the controller would go on holding a
    // dispenser for an order that was refused.
    EXPECT_EQ(lines.back(), "@!PWORK;NUM=1;TYP=2;");
    EXPECT_EQ(st->record(1).orderTagged, 0);
}

// A reservation without a usable transaction number is answered 406 and given back; the answer is no
// refusal of the order: no err and nothing of the controller's reply.
TEST_F(OrderRoad, NotReadyAnswerCarriesItsMembersOnly) {
    start();
    // Two forms of the same failure: the value is absent, or present but not numeric. Both must
    // give the identical answer.
    for (const char* items : {"RES=1;TCOD=0;TXT=;", "RES=1;TCOD=0;TXT=;VAL=abc;"}) {
        SCOPED_TRACE(items);
        st->emu()->fault_on("PWORK", fault::raw({zarnik::emu::emulator::reply_line("PWORK", items)}));
        const auto a = intake(order_body());
        EXPECT_EQ(a.status, 406) << a.body;
        const json r = json::parse(a.body);
        // Compares the entire object, so a member added to the answer fails here even if all the
        // listed ones are right.
        EXPECT_EQ(r, json({{"HTTP", 406},
                           {"errStatus", "internal"},
                           {"msg", "Ошибка подготовки ТРК к пуску"},
                           {"ordStatus", "canceled"},
                           {"postpay", false},
                           {"reasonId", "stationNotReady"},
                           {"stat", 3}}));
        // Takes the newest connection, since after the second pass there are two conversations
        // that contain a PWORK.
        const auto own = st->emu()->received(st->emu()->connection_count() - 1);
        EXPECT_EQ(own.back(), "@!PWORK;NUM=1;TYP=2;");
        EXPECT_EQ(st->record(1).orderTagged, 0);
    }
}

// The tag's times are the moment the tag is written: after the wait for the reserved dispenser, and after
// the preliminary lock and its pause; the start time-out counts from there.
TEST_F(OrderRoad, TagTimesAreTheMomentTheTagIsWritten) {
    for (const wait_row& r : wait_rows()) {
        SCOPED_TRACE(r.what);
        start();
        // The id of a fill depends on its transaction number, which is known only once the fill
        // exists, so it is put into the body through this callback.
        const auto name_fill = [&r](json& b, int tr) {
            b["postpayId"] = proiltest::independent_v3(std::string(proiltest::kNode) + "&" + std::to_string(tr) + "&" +
                                                       std::to_string(r.trk));
        };
        const auto [a, before] = intake_after_a_wait(order_body(r.trk, 5), r, name_fill);
        ASSERT_EQ(a.status, 200) << a.body;
        const auto& rec = st->record(r.trk);
        // The rows hold intake up for some seconds. A time taken on arrival of the request would
        // miss the bound of before + 4; one taken when the tag is written meets it.
        EXPECT_GE(rec.orderTagTime, before + 4);
        EXPECT_EQ(rec.orderTagTime2, rec.orderTagTime);
        // Only a post-paid order gets the third time at intake, equal to the other two; for a
        // prepaid one it stays 0.
        EXPECT_EQ(rec.orderTagTime3, r.postpaid ? rec.orderTagTime : 0);
        if (!r.postpaid) {
            const json j = json::parse(a.body);
            // timesetUTC is a string with a number in it. Cut to whole seconds, it must equal the
            // time in the record, so that both come from one moment.
            EXPECT_EQ(static_cast<long>(std::stod(j["timesetUTC"].get<std::string>())), rec.orderTagTime);
        }
        TearDown();
    }
}

TEST_F(OrderRoad, RecordLockNotTakenRefusesAndReleasesTheReservation) {
    start();
    // Someone holds the record lock for the whole intake.
    __atomic_store_n(&st->record(1).lockWord, zarnik::data::kLockHeld, __ATOMIC_RELEASE);
    // While the lock is held the mirror skips this record as well, so its contents stand still
    // until the lock is given back below.
    const auto a = intake(order_body());
    __atomic_store_n(&st->record(1).lockWord, 0, __ATOMIC_RELEASE);
    EXPECT_EQ(a.status, 500) << a.body;
    const json r = json::parse(a.body);
    EXPECT_EQ(r["msg"], "Ошибка получения доступа к SharedMem");
    EXPECT_EQ(r["ordStatus"], "canceled");
    EXPECT_EQ(r["HTTP"], 500);
    EXPECT_TRUE(r.contains("errStatus") && r.contains("reasonId") && r.contains("err"));
    // The reservation is made before the record is locked. When the lock cannot be had, it has to
    // be undone at the controller, which returns the dispenser to status 3.
    EXPECT_EQ(lines_with("PWORK").back(), "@!PWORK;NUM=1;TYP=2;");
    EXPECT_EQ(st->emu()->model().dispenser(1).status, 3);
    EXPECT_EQ(st->record(1).orderTagged, 0);
}

TEST_F(OrderRoad, StopDuringDeliveryCancelsWithTheResetReason) {
    // At rate 0 no fuel flows and the fill cannot finish by itself, which leaves the dispenser in
    // status 7 for the test to stop.
    start(json::object(), [](zarnik::emu::station_config& c) { c.fuel_rate = 0; });
    ASSERT_EQ(intake(order_body()).status, 200);
    // Execution returns only when the run is over, so it needs a thread of its own while the test
    // acts on the dispenser.
    auto run = exec_async(order_body());
    ASSERT_TRUE(wait_status(1, 7));
    st->emu()->model().stop(1);  // someone else stops the dispenser before fuel flowed
    ASSERT_EQ(run.get().status, 200);
    const json b = one_cancel();
    EXPECT_EQ(b["reason"], "Произошел сброс ТРК в исходное состояние");
    EXPECT_EQ(b["reasonid"], "station");
    EXPECT_EQ(b["errStatus"], "internal");
    EXPECT_EQ(b["ordStatus"], "canceled");
    EXPECT_EQ(b["status"], "prepared");
    EXPECT_EQ(st->record(1).orderTagged, 0);
    const auto n = names(lines_with("PSET"));
    // After an outside stop the run still has to end with the release of the dispenser.
    EXPECT_EQ(n.back(), "PWORK");
}

TEST_F(OrderRoad, NozzleNeverLiftedEndsInTheStartTimeout) {
    // A nozzle delay of -1 means that the nozzle is never lifted, so the dispenser does not start
    // and the wait of 1 runs out.
    start({{"trk_start_wait", 1}}, [](zarnik::emu::station_config& c) { c.nozzle_delay_ms = -1; });
    ASSERT_EQ(intake(order_body()).status, 200);
    ASSERT_EQ(exec(order_body()).status, 200);
    const json b = one_cancel();
    EXPECT_EQ(b["reason"], "Отмена заказа по таймауту пуска ТРК");
    // The cancel report carries the reason code under two spellings, reasonid and reasonId, and
    // both have to be filled.
    EXPECT_EQ(b["reasonid"], "stationColumnTimeout");
    EXPECT_EQ(b["reasonId"], "stationColumnTimeout");
    EXPECT_EQ(b["errStatus"], "timeout");
    EXPECT_EQ(st->record(1).orderTagged, 0);
    EXPECT_EQ(st->emu()->model().dispenser(1).status, 3);
    // The user was asked to lift the nozzle before the time ran out.
    EXPECT_FALSE(reports("/orders/cb/message").empty());
}

TEST_F(OrderRoad, ZeroVolumeFillIsCancelledNeverPaidAsCompleted) {
    start(json::object(), [](zarnik::emu::station_config& c) { c.fuel_rate = 0; });
    ASSERT_EQ(intake(order_body()).status, 200);
    auto run = exec_async(order_body());
    ASSERT_TRUE(wait_status(1, 7));
    // Ends the fill by hand, as rate 0 never would: status 11 with volume and amount 0. Waiting
    // for status 7 first makes sure that the run has seen the delivery begin, so this is not a
    // start that failed.
    st->emu()->model().update(1, [](zarnik::emu::dispenser_state& d) {
        d.status = 11;
        d.volume = 0;
        d.amount = 0;
        d.state_flags |= 1;
    });
    ASSERT_EQ(run.get().status, 200);
    // one_cancel() also proves that no completion went out, which would have confirmed an order
    // without any fuel.
    const json b = one_cancel();
    EXPECT_EQ(b["reason"], "Нулевой объем отпуска. (отмена заказа)");
    EXPECT_EQ(b["reasonid"], "stationMinOrderCost");
    EXPECT_EQ(b["errStatus"], "invalidOrderCost");
    EXPECT_EQ(st->record(1).orderTagged, 0);
    // The empty fill is still settled at the controller, so the dispenser is free again.
    EXPECT_EQ(st->emu()->model().dispenser(1).status, 3);
}

TEST_F(OrderRoad, StartRefusedFiveTimesCancelsAfterStopTestAndRelease) {
    start();
    ASSERT_EQ(intake(order_body()).status, 200);
    // The refusal applies five times, as many as the run makes attempts. The list below shows five
    // PSET and then the clean-up: stop, test, release.
    st->emu()->fault_on("PSET", fault::refusal(0, "12", "ТРК не готова"), 5);
    ASSERT_EQ(exec(order_body()).status, 200);
    const json b = one_cancel();
    // The controller's own text is quoted in brackets, so the provider can see why the start
    // failed.
    EXPECT_EQ(b["reason"], "Ошибка пуска ТРК (ТРК не готова)");
    EXPECT_EQ(b["reasonid"], "stationColumnBusy");
    EXPECT_EQ(names(lines_with("PSET")),
              (std::vector<std::string>{"REGM", "PSET", "PSET", "PSET", "PSET", "PSET", "STOP", "TSTBD", "PWORK"}));
    EXPECT_EQ(st->record(1).orderTagged, 0);
}

TEST_F(OrderRoad, DispenserThatNeverChangesEndsInTheIdleBound) {
    // With trk_start_wait at 0 the start time-out does not end this run, although the nozzle is
    // never lifted here either. The idle limit of 2 has to do it, and the code internalTimeout
    // tells the two endings apart.
    start({{"trk_start_wait", 0}, {"trk_idle_timeout", 2}},
          [](zarnik::emu::station_config& c) { c.nozzle_delay_ms = -1; });
    ASSERT_EQ(intake(order_body()).status, 200);
    ASSERT_EQ(exec(order_body()).status, 200);
    const json b = one_cancel();
    EXPECT_EQ(b["reasonid"], "internalTimeout");
    EXPECT_EQ(b["errStatus"], "timeout");
    EXPECT_FALSE(b["reason"].get<std::string>().empty());
    EXPECT_EQ(st->record(1).orderTagged, 0);
    EXPECT_EQ(st->emu()->model().dispenser(1).status, 3);
}

// Runs two executions in parallel and checks that neither mixes its volumes, sums or tags with the
// other's.
TEST_F(OrderRoad, TwoOrdersOnTwoDispensersAtOnce) {
    start();
    json one = order_body(1, 2);
    json three = order_body(3, 3);
    three["id"] = "ID-3";
    three["orderid"] = "EXT-3";
    three["prodcod"] = 95;
    three["price"] = 56.9;
    ASSERT_EQ(intake(one).status, 200);
    ASSERT_EQ(intake(three).status, 200);
    // Each run gets its own order object over the shared plugin, so the two requests do not share
    // one application's context.
    floxen::plug::proil::order a(st->plugin());
    floxen::plug::proil::order b(st->plugin());
    // The async policy forces real threads. With the default policy a run could be put off until
    // get(), and the two would then follow one another.
    auto ra = std::async(std::launch::async, [&] { return ordertest::call_on(a, "/fueling", query(), one); });
    auto rb = std::async(std::launch::async, [&] { return ordertest::call_on(b, "/fueling", query(), three); });
    EXPECT_EQ(ra.get().status, 200);
    EXPECT_EQ(rb.get().status, 200);
    const auto done = reports("/orders/cb/complete");
    ASSERT_EQ(done.size(), 2u);
    // The runs may finish in either order, so the reports are looked up by order id and not by
    // position.
    std::map<std::string, json> byId;
    for (const auto& d : done) {
        const json j = json::parse(d.body);
        byId[j["id"]] = j;
    }
    EXPECT_EQ(byId["ID-1"]["volcompleted"], "2.000000");
    EXPECT_EQ(byId["ID-3"]["volcompleted"], "3.000000");
    // 3 litres at 56.9 make 170.7, which a price taken from the other order (52.1) would not give.
    EXPECT_EQ(byId["ID-3"]["sum"], "170.700000");
    EXPECT_EQ(st->record(1).orderTagged, 0);
    EXPECT_EQ(st->record(3).orderTagged, 0);
    EXPECT_TRUE(reports("/orders/cb/cancel").empty());
}

TEST_F(OrderRoad, ExecutionRefusesAnOrderTheRecordDoesNotCarry) {
    start();
    // There was no intake, so record 1 carries no tag. The run has to be refused before it does
    // anything: no report to the provider and no start command to the controller.
    const auto e = exec(order_body());
    EXPECT_EQ(e.status, 400);
    const json r = json::parse(e.body);
    EXPECT_EQ(r["errStatus"], "notFound");
    EXPECT_EQ(r["reasonId"], "stationWrongProduct");
    EXPECT_TRUE(peer.requests().empty());
    EXPECT_TRUE(lines_with("PSET").empty());
}

}  // namespace
