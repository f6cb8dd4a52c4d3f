// The Kedrol order road end to end in-process: intake, the order-data request and execution through the
// plugin's dispatch, the station-controller emulator on its command port, the dispenser-state segment kept
// current from the emulator (the test plays the agent), and the fake provider receiving the reports. Short
// settings keep the waits small; the fixed pauses of the road (1.5 s, 1 s, 0.5 s) stay.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <regex>
#include <thread>

#include "common/util/_str.h"
#include "fake_provider.h"
#include "flox-azs-server/plugins/zarnik-flox-kedrol/zarnikKedrolPay.h"
#include "mirror.h"
#include "road.h"
#include "stand.h"

namespace {

using nlohmann::json;
using zarnik::emu::emulator;
using zarnik::emu::fault;

// The two names of the test order. Log lines print the order number first and the id in brackets,
// as in "Заказ 'EXT-1' ('ID-1')". The expected log texts below spell both values out, so a change
// here has to be made in those literals too.
constexpr char kId[] = "ID-1";
constexpr char kExt[] = "EXT-1";
// Shared by the key refusals of the intake and of the order-data request. The execution answers an
// empty first key with it as well, but has a different text for a query without apikey.
const std::string kKeyText = "Ошибка авторизации AЗС";

// Only the status differs from a default reply. The resend test queues such replies, or makes one
// the default, to play a provider that refuses.
fake_provider::reply status_reply(int status) {
    fake_provider::reply r;
    r.status = status;
    return r;
}

// The order the tests start from: 2 l at 52.1, a sum of 104.2. On the controller's line this
// becomes VOL=2000, PRS=5210 and MNY=10420. It carries no "apikey" of its own, so the reports take
// the key from the query; a test that puts one into the body gets that one in the reports instead.
json order_body(int trk = 1, double vol = 2) {
    return {{"appName", "KEDROL"}, {"id", kId},     {"orderid", kExt}, {"token", "TOK-1"}, {"trk", trk},
            {"prodcod", 92},       {"paycod", 11}, {"price", 52.1},   {"vol", vol}};
}

// Carries the complete key. Rows that need a damaged one build the query by hand: "three query
// pieces" drops the last of its four comma-separated parts, "empty first key" blanks the first.
std::string query() { return "?apikey=" + proiltest::stand::full_apikey(); }

using ordertest::names;

// Finds members that the answers and final reports must not carry. It looks at the top level and
// gives false for a value that is no object, so callers check the shape separately where it
// matters.
bool has_status_words(const json& j) {
    return j.contains("ordStatus") || j.contains("errStatus") || j.contains("reasonId") || j.contains("status");
}

// The local time of Kedrol's replies and reports: whole seconds.
bool is_local_seconds(const json& v) {
    // Static, so the pattern is compiled once. The six zeros are literal: "T12:00:00.000000"
    // matches and "T12:00:00.250000" does not, which is how whole seconds are told from a stamp
    // with microseconds. The type is tested first because get<std::string>() throws on any other
    // type.
    static const std::regex re(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.000000)");
    return v.is_string() && std::regex_match(v.get<std::string>(), re);
}

// Public members: the rows of the table-driven tests act on the fixture.
class KedrolOrder : public ordertest::road {
public:
    // Opens a stand with the plugin under test. `extra` is laid over the default plugin settings
    // and `tune` is handed on for the emulated station's configuration. Tests whose rows need
    // their own settings call it again inside their loop.
    void start(json extra = json::object(), const std::function<void(zarnik::emu::station_config&)>& tune = nullptr) {
        proiltest::stand_options o;
        o.settings_root = "KEDROL";
        json p = {{"key", proiltest::kKey},
                  {"proxykey", proiltest::kProxy},
                  {"baseurl", peer.base_url()},
                  {"postpay_allow", true},
                  {"volume_send_interval", 1},
                  {"trk_start_wait", 120},
                  {"send_attempts", 2},
                  {"send_pause", 1},
                  {"send_timeout", 5},
                  {"resend_wait", 1},
                  {"resend_incr_step", 1},
                  {"resend_max_wait", 2}};
        // A shallow merge: a key in `extra` replaces the default as a whole or is added.
        // {"trk_start_wait", 1} replaces the 120 above, while "trk_idle_timeout" has no default
        // here and is new.
        for (auto it = extra.begin(); it != extra.end(); ++it) p[it.key()] = it.value();
        o.plugin_settings = {{"KEDROL", p}};
        o.make_plugin = proiltest::factory_of<floxen::plug::kedrol::zarnikKedrolPay>();
        open(o, tune);
    }
    // True when the execution logged exactly `text` at `level` (the line without its place in the source).
    bool logged(const std::string& level, const std::string& text) {
        // Searches from the start of the log, so a line of an earlier row on the same stand also
        // counts. The text must equal the entry completely; a mere part of it is not found.
        const auto l = st->logs().texts_since(0, "flox/KEDROL/order/fueling, " + level + ": ");
        return std::find(l.begin(), l.end(), text) != l.end();
    }
    // The run's final report: exactly one, canceled or completed.
    json final_report(const std::string& kind) {
        // Both kinds are fetched whichever one is expected, so a run that reports a cancellation
        // and a completion fails the count below even though the expected report is there.
        const auto c = reports("/order/canceled");
        const auto d = reports("/order/completed");
        EXPECT_EQ(c.size() + d.size(), 1u);
        const auto& mine = kind == "canceled" ? c : d;
        // When the single report is of the other kind, the count above still passes. The null json
        // returned here then fails the caller, because reading a member of a const null value
        // throws.
        if (mine.size() != 1) return json();
        // The runs checked through this helper put no "apikey" into the body, so the report must
        // carry the first part of the query's key.
        EXPECT_EQ(mine[0].query_param("apikey"), "A1");
        return json::parse(mine[0].body);
    }
};

// The whole prepaid road: the intake reserves the dispenser and tags the record, the execution
// starts the pump, volume reports follow while it runs, and one completion report ends it and
// clears the tag.
TEST_F(KedrolOrder, PrepaidFromIntakeThroughFuellingToCompletion) {
    start();
    // A key with characters a query must not carry as they are.
    json body = order_body(1, 2);
    body["apikey"] = "K Y&1=2";
    const auto a = intake(body);
    ASSERT_EQ(a.status, 200) << a.body;
    const json r = json::parse(a.body);
    EXPECT_EQ(r["msg"], "Заказ зарегистрирован");
    EXPECT_EQ(r["HTTP"], 200);
    EXPECT_EQ(r["postpay"], false);
    EXPECT_EQ(r["stat"], 3);
    EXPECT_TRUE(is_local_seconds(r["timeset"])) << r;
    EXPECT_TRUE(r["timesetUTC"].is_string());
    EXPECT_FALSE(r.contains("err"));
    EXPECT_FALSE(has_status_words(r)) << r;
    // The same number has to turn up twice in different types: as a number in the intake's answer
    // and as a string in the completion report.
    const int trannum = st->emu()->model().dispenser(1).trannum;
    EXPECT_EQ(r["trannum"], trannum);
    // CREATED marks a prepaid order that awaits its execution. The post-paid road leaves
    // PAYWAITING at the same point.
    EXPECT_EQ(st->record(1).orderTagState, zarnik::data::CREATED);
    EXPECT_EQ(st->record(1).postpayOrder, 0);
    EXPECT_EQ(zarnik::data::field_text(st->record(1).orderTagPaySys), "KEDROL");

    const auto e = exec(body);
    ASSERT_EQ(e.status, 200) << e.body;
    const json er = json::parse(e.body);
    EXPECT_EQ(er["HTTP"], 200);
    EXPECT_EQ(er["err"], 0);
    EXPECT_EQ(er["msg"], "Команда на запуск/оплату ТРК принята");
    EXPECT_FALSE(has_status_words(er)) << er;

    const auto lines = lines_with("PSET");
    // The command names of the execution's connection in their exact order. PSET starts the
    // dispenser; the post-paid road has CHPMT in this list instead.
    EXPECT_EQ(names(lines), (std::vector<std::string>{"REGM", "PSET", "WPWRK", "PRNQ"}));
    // Volume goes out in millilitres and money in hundredths: 2 l gives 2000, 52.1 gives 5210, and
    // 2 x 52.10 = 104.20 gives 10420.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "@!PSET;NUM=1;PRD=92;PMT=11;TYP=2;VOL=2000;PRS=5210;MNY=10420;"),
              lines.end());

    const auto vols = reports("/order/volume");
    // A lower bound only, since the number of volume reports depends on how long the emulated
    // delivery takes against the one-second volume_send_interval.
    ASSERT_GE(vols.size(), 1u);
    for (const auto& v : vols) {
        const json b = json::parse(v.body);
        // The volume travels twice, in the body and as "litre" in the query, and both must be the
        // same text.
        EXPECT_EQ(b["vol"].get<std::string>(), v.query_param("litre"));
        // Only the volume changes; a message an earlier report set stays in the body.
        EXPECT_FALSE(b.contains("sum") || b.contains("TimeUTC")) << b;
        // Looks at the raw query, where the space must be %20, the ampersand %26 and the equals
        // sign %3D. Unencoded, the "&" would end the key after "K Y". The completion check further
        // down uses query_param, which has to give the key back as it was.
        EXPECT_NE(v.query.find("apikey=K%20Y%261%3D2&litre="), std::string::npos) << v.query;
    }
    const auto done = reports("/order/completed");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_TRUE(reports("/order/canceled").empty());
    EXPECT_EQ(done[0].query_param("apikey"), "K Y&1=2");
    const json b = json::parse(done[0].body);
    // Volumes are sent as strings with six decimals, so 2 l is "2.000000". A JSON number 2 would
    // not compare equal.
    EXPECT_EQ(b["vol"], "2.000000");
    EXPECT_EQ(b["volcompleted"], "2.000000");
    EXPECT_EQ(b["trannum"], std::to_string(trannum));
    EXPECT_EQ(b["appName"], "KEDROL");
    EXPECT_EQ(b["postpay"], false);
    EXPECT_TRUE(is_local_seconds(b["StationDateEnd"])) << b;
    EXPECT_TRUE(b.contains("StationDateEndUTC") && b.contains("TimeUTC"));
    ASSERT_TRUE(b["TimeTTL"].is_number_integer()) << b;
    const long now = static_cast<long>(std::time(nullptr));
    // The deadline is an absolute time in seconds, 259200 s (three days) after the report. The 30
    // s tolerance covers the time between building the report and this check.
    EXPECT_NEAR(b["TimeTTL"].get<long>(), now + 259200, 30);
    EXPECT_FALSE(has_status_words(b) || b.contains("sum") || b.contains("reasonid")) << b;
    // The tag must be gone after the final report; a record still tagged would mean the dispenser
    // is held by a finished order.
    EXPECT_EQ(st->record(1).orderTagged, 0);
    EXPECT_EQ(st->emu()->model().dispenser(1).status, 3);
    EXPECT_TRUE(st->logs().contains("Статус 'ЗАВЕРШЕНИЕ ЗАКАЗА' Успешно отправлен Заказ 'EXT-1' ('ID-1') [HTTP:/200]"));
    EXPECT_TRUE(proiltest::no_keys_in(st->logs().lines()));
}

// The fuel is already in the tank here: the order pays for an existing fill, so the execution
// changes the payment of that fill and starts nothing.
TEST_F(KedrolOrder, PostPaidFillIsPaidAtTheStart) {
    start();
    // 5000 ml on dispenser 2, the same 5 l that the order below names.
    const int tr = st->emu()->model().fill_unpaid(2, 92, 5000);
    // The intake judges the dispenser by the shared record, so a change made in the emulator has
    // to be carried over before the request is sent.
    mirror->sync();
    json body = order_body(2, 5);
    // Naming the fill's number is what makes this order post-paid. The row "fill of another
    // client" in the refusals has an unpaid fill too but sends no number, and is turned away.
    body["trannum"] = std::to_string(tr);
    const auto a = intake(body);
    ASSERT_EQ(a.status, 200) << a.body;
    const json r = json::parse(a.body);
    EXPECT_EQ(r["msg"], "Заказ принят (постоплата).");
    EXPECT_EQ(r["postpay"], true);
    EXPECT_TRUE(is_local_seconds(r["timeset"])) << r;
    // The post-paid answer has no "trannum"; the prepaid one does, because there the number comes
    // from the reservation.
    EXPECT_FALSE(r.contains("trannum") || r.contains("err") || has_status_words(r)) << r;
    EXPECT_EQ(st->record(2).orderTagState, zarnik::data::PAYWAITING);
    EXPECT_EQ(st->record(2).postpayOrder, 1);
    // The post-paid intake takes the preliminary lock (WPWRK) after the price check, with no PWORK
    // reservation.
    EXPECT_EQ(names(lines_with("WPWRK")), (std::vector<std::string>{"REGM", "GETPRS", "WPWRK"}));

    body["postpay"] = true;
    ASSERT_EQ(exec(body).status, 200);
    // The payment of the fill is changed with CHPMT between the lock and PRNQ. A PSET in this list
    // would mean that the dispenser was started for fuel already delivered.
    EXPECT_EQ(names(lines_with("CHPMT")), (std::vector<std::string>{"REGM", "WPWRK", "CHPMT", "PRNQ"}));
    const json b = final_report("completed");
    EXPECT_EQ(b["postpay"], true);
    EXPECT_EQ(b["trannum"], std::to_string(tr));
    EXPECT_EQ(b["vol"], "5.000000");
    EXPECT_EQ(b["volcompleted"], "5.000000");
    EXPECT_EQ(st->record(2).orderTagged, 0);
    EXPECT_EQ(st->emu()->model().dispenser(2).status, 3);
}

// One row of the intake's refusals: what the test does to the request, the record or the station.
struct refusal_row {
    // Names the row in the failure trace and also selects extra checks: the loop compares it with
    // "wrong price" and "unknown product or payment", so renaming either row silently drops its
    // checks.
    const char* what;
    // Gets the body, the query, the emulator and the shared record by reference, before the mirror
    // is synced. Changes to the emulator therefore reach the record on their own before the
    // request.
    std::function<void(json&, std::string& q, emulator&, zarnik::data::trkState_t&)> setup;
    int http;
    std::string msg;
    std::string cmd;  // expected "cmd"; empty: not checked
};

TEST_F(KedrolOrder, IntakeRefusals) {
    start();
    using R = zarnik::data::trkState_t;
    // Makes a setup that replaces one member of the body. Key and value are captured by copy
    // because the setup runs long after this call has returned; the key is a pointer, so it has to
    // be a string literal.
    auto set = [](const char* k, json v) { return [k, v](json& b, std::string&, emulator&, R&) { b[k] = v; }; };
    // Starts the text for amounts that fail after rounding. A price of 0 is caught earlier with a
    // text of its own. 0.004 is not zero, but makes 0.4 hundredths and rounds to 0, so it gets
    // this one.
    const std::string amounts = "Неверно указаны цена/объем/сумма заказа : ";
    const std::vector<refusal_row> rows = {
        {"not JSON", [](json& b, std::string&, emulator&, R&) { b = "{"; }, 500,
         "Ошибка обработки принятых данных заказа", ""},
        {"null body", [](json& b, std::string&, emulator&, R&) { b = nullptr; }, 412, "Отсутствуют данные в заказе", ""},
        {"no apikey", [](json&, std::string& q, emulator&, R&) { q = ""; }, 407, kKeyText, ""},
        {"three query pieces", [](json&, std::string& q, emulator&, R&) {
             // Provider, proxy and node parts without the fourth, the station key.
             q = std::string("?apikey=A1,") + proiltest::kProxy + "," + proiltest::kNode;
         }, 407, kKeyText, ""},
        {"empty nodekey in the body", set("nodekey", ""), 407, kKeyText, ""},
        {"no id", [](json& b, std::string&, emulator&, R&) { b.erase("id"); }, 400,
         "Номер заказа для авторизации не указан", ""},
        {"appName lower case", set("appName", "kedrol"), 407, "Неверно указана платежная система для авторизации", ""},
        {"wrong proxykey", set("proxykey", "x"), 407, kKeyText, ""},
        {"no orderid", set("orderid", ""), 400, "Номер заказа платежной системы не задан", ""},
        {"trk 33", set("trk", 33), 400, "Номер ТРК указан не верно", ""},
        {"no product", set("prodcod", 0), 400, "Не верно указан или не задан вид топлива", ""},
        {"no payment", set("paycod", -1), 400, "Не верно указан или не задан вид оплаты", ""},
        {"no price", set("price", 0), 400, "Не указана цена продукта", ""},
        {"no volume", set("vol", 0), 400, "Не указан объем заказа", ""},
        {"price rounds to 0", set("price", 0.004), 400, amounts + "Не задана цена продукта", ""},
        {"record of another dispenser",
         [this](json&, std::string&, emulator&, R& rec) {
             // The sync after the setup would put the right number back into the record. The
             // mirror stays paused so that the 3 survives until the request, as "[ 3 != 1 ]"
             // expects.
             mirror->pause(true);
             rec.trkNum = 3;
         },
         400, "Номер ТРК не соответствует указанному [ 3 != 1 ]", ""},
        {"autocafe mode",
         [](json&, std::string&, emulator& e, R&) {
             // Set in the emulator and not in the record, so the row also depends on the mirror
             // carrying the flag over.
             e.model().update(1, [](zarnik::emu::dispenser_state& d) { d.autocafe_flag = 1; });
         },
         400,
         "На ТРК установлен режим запрета оплаты с использованием приложения", ""},
        {"blocked by the lock service", [](json&, std::string&, emulator&, R& rec) { rec.orderBlock = 1; }, 400,
         "ТРК заблокирована", ""},
        {"dispenser fuelling", [](json&, std::string&, emulator& e, R&) { e.model().set_status(1, 7); }, 400,
         "ТРК занята (прием заказа невозможен)", ""},
        {"fill of another client",
         [](json&, std::string&, emulator& e, R&) { e.model().fill_unpaid(1, 92, 2000); }, 400,
         "ТРК занята. Ожидание расчета с др. клиентом", ""},
        {"registration refused",
         [](json&, std::string&, emulator& e, R&) { e.fault_on("REGM", fault::refusal(0, "1", "Отказ")); }, 404,
         "Ошибка регистрации рабочего места", "REGM"},
        {"unknown product or payment",
         [](json&, std::string&, emulator& e, R&) { e.fault_on("GETPRS", fault::refusal(18, "18", "Нет")); }, 402,
         "Неверные данные по продукту или платежной системе", "GETPRS"},
        {"wrong price", set("price", 52.11), 402, "Цена в заказе не соответствует установленной на АЗС", "GETPRS"},
        {"reservation refused",
         [](json&, std::string&, emulator& e, R&) { e.fault_on("PWORK", fault::refusal(0, "7", "Занято")); }, 406,
         "Не удалось передать заказ в ТРК", "PWORK"},
        {"preliminary lock lost with the controller",
         [](json& b, std::string&, emulator& e, R&) {
             // The order names the unpaid fill and so goes down the post-paid road, where WPWRK is
             // sent. Without the number it would be refused as another client's fill before the
             // fault could be met.
             b["trannum"] = std::to_string(e.model().fill_unpaid(1, 92, 2000));
             e.fault_on("WPWRK", fault::close_connection());
         },
         400, "Ошибка блокировки ТРК для оплаты. (потеря связи с ТРК)", ""},
        {"preliminary lock refused",
         [](json& b, std::string&, emulator& e, R&) {
             // Same road as the row above, but here the controller answers and declines, which
             // must give a text different from that of a lost connection.
             b["trannum"] = std::to_string(e.model().fill_unpaid(1, 92, 2000));
             e.fault_on("WPWRK", fault::refusal(0, "3", "Занято"));
         },
         400, "ТРК занята. (идет расчет с клиентом) [2]", ""},
    };
    // The post-paid road's refusals are logged as their text alone, the prepaid road's with the dispenser.
    auto error_line = [](const refusal_row& row) {
        // Gives the exact error line expected for a row, or an empty string when the usual form
        // "message : Заказ '" applies.
        if (row.cmd == "PWORK") return row.msg + " : 'EXT-1' ('ID-1') ТРК='1'";
        if (row.msg.rfind("ТРК занята. (идет", 0) == 0 || row.msg.rfind("Ошибка блокировки", 0) == 0) return row.msg;
        // An explicit std::string, since the lambda's return type is deduced and has to be the
        // same in all its returns.
        return std::string();
    };
    // The rows share one stand, so each has to leave the station, the record and the mirror as it
    // found them.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        json body = order_body(1, 2);
        std::string q = query();
        row.setup(body, q, *st->emu(), st->record(1));
        mirror->sync();
        // Taken after the setup and right before the request, so the exact comparison of error
        // lines below sees this row's lines and none from earlier rows.
        const std::size_t mark = st->logs().count();
        // A string body is sent raw. Dumping "{" would produce the quoted JSON text "\"{\"", which
        // parses, and the row "not JSON" would test something else. A null body is dumped and goes
        // out as null.
        const std::string text = body.is_string() ? body.get<std::string>() : body.dump();
        const auto a = st->call("POST", "/order" + q, text);
        EXPECT_EQ(a.status, row.http) << a.body;
        // Parsing without exceptions gives a discarded value on bad input; that is no object, so
        // the assertion below reports the raw answer.
        const json r = json::parse(a.body, nullptr, false);
        ASSERT_TRUE(r.is_object()) << a.body;
        EXPECT_EQ(r["msg"], row.msg);
        EXPECT_EQ(r["HTTP"], row.http);
        EXPECT_TRUE(r.contains("err")) << r;
        EXPECT_FALSE(has_status_words(r)) << r;
        if (!row.cmd.empty()) {
            EXPECT_EQ(r.value("cmd", ""), row.cmd) << r;
        }
        const std::string line = error_line(row);
        if (line.empty()) {
            EXPECT_TRUE(st->logs().contains(row.msg + " : Заказ '")) << st->logs().all();
        } else {
            // Compares the complete list, so a second error line for the same refusal fails too.
            EXPECT_EQ(st->logs().texts_since(mark, "flox/KEDROL/order, error: "), std::vector<std::string>{line});
        }
        if (std::string(row.what) == "wrong price") {
            // The order asked 52.11, that is 5211 hundredths, against the station's 5210. The
            // refusal hands back the valid price with the product and the node, so the caller can
            // correct its own.
            EXPECT_EQ(r["action"], "CHPRS");
            EXPECT_EQ(r["prs"], 5210);
            EXPECT_EQ(r["prd"], 92);
            EXPECT_EQ(r["nodeid"], proiltest::kNode);
        }
        if (std::string(row.what) == "unknown product or payment") {
            // The first argument of the injected refusal comes back as "res".
            EXPECT_EQ(r["res"], 18);
        }
        // A refused order must leave the record untagged, or the next customer would find the
        // dispenser taken.
        EXPECT_EQ(st->record(1).orderTagged, 0);
        // Back to an idle station for the next row.
        st->record(1).orderBlock = 0;
        // Ends the pause set by "record of another dispenser"; while it lasted, the planted number
        // would stay in the record for the rows that follow.
        mirror->pause(false);
        reset_station();
    }
}

// The answers of the intake that are no refusals carry exactly their members, with the stamps of the
// acceptance: timesetUTC with its microseconds, timeset and the tag time its whole seconds. Any non-empty
// VAL registers a reservation; its value is not used.
TEST_F(KedrolOrder, IntakeAnswersCarryTheirMembers) {
    start();
    struct row {
        const char* what;
        std::function<json(emulator&)> setup;  // returns the order
        int http;
        std::string msg;
        std::vector<std::string> members;
        // Whether the record must be tagged afterwards. Together with the 406 status it also
        // decides whether the release must be the last command sent.
        bool tagged;
    };
    const std::string stamped = "timesetUTC";
    // Builds a setup that answers PWORK with the given items. They are captured by copy because
    // the setup runs later, inside the loop.
    auto reserve_reply = [](const std::string& items) {
        return [items](emulator& e) {
            e.fault_on("PWORK", fault::raw({emulator::reply_line("PWORK", items)}));
            return order_body();
        };
    };
    const std::vector<row> rows = {
        {"prepaid", [](emulator&) { return order_body(); }, 200, "Заказ зарегистрирован",
         {"HTTP", "msg", "postpay", "stat", "timeset", "timesetUTC", "trannum"}, true},
        {"VAL not a number", reserve_reply("RES=1;TCOD=0;TXT=;VAL=abc;"), 200, "Заказ зарегистрирован",
         {"HTTP", "msg", "postpay", "stat", "timeset", "timesetUTC", "trannum"}, true},
        {"an empty VAL, then one with a value", reserve_reply("RES=1;TCOD=0;TXT=;VAL=;VAL=7;"), 200,
         "Заказ зарегистрирован", {"HTTP", "msg", "postpay", "stat", "timeset", "timesetUTC", "trannum"}, true},
        {"reservation without VAL", reserve_reply("RES=1;TCOD=0;TXT=;"), 406, "Ошибка подготовки ТРК к пуску",
         {"HTTP", "msg", "postpay", "stat", "timeset", "timesetUTC"}, false},
        {"reservation without VAL, its release refused",
         [&](emulator& e) {
             // Called for the fault it queues; the order it returns is dropped. The two PWORK
             // faults are met in this order: the reservation gets the reply without VAL, and the
             // release that follows gets the refusal.
             reserve_reply("RES=1;TCOD=0;TXT=;")(e);
             e.fault_on("PWORK", fault::refusal(0, "7", "Занято"));
             return order_body();
         },
         406, "Ошибка подготовки ТРК к пуску", {"HTTP", "msg", "postpay", "stat", "timeset", "timesetUTC"}, false},
        {"post-paid 10.0024 l for 10002 ml",
         [](emulator& e) {
             // 10.0024 l is 10002.4 ml and rounds to 10002, the volume of the fill, so the order
             // is accepted despite the extra fraction.
             json b = order_body(1, 10.0024);
             b["trannum"] = std::to_string(e.model().fill_unpaid(1, 92, 10002));
             return b;
         },
         200, "Заказ принят (постоплата).", {"HTTP", "msg", "postpay", "stat", "timeset", "timesetUTC"}, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const json body = row.setup(*st->emu());
        mirror->sync();
        const auto a = intake(body);
        EXPECT_EQ(a.status, row.http) << a.body;
        const json r = json::parse(a.body);
        // The json type keeps its keys sorted by byte value, so the lists in the rows must be
        // sorted too, with "HTTP" before the lower-case names. Comparing the whole list catches
        // extra members as well as absent ones.
        std::vector<std::string> members;
        for (auto it = r.begin(); it != r.end(); ++it) members.push_back(it.key());
        EXPECT_EQ(members, row.members) << r;
        EXPECT_EQ(r["msg"], row.msg);
        const std::string utc = r.value(stamped, "");
        // Needed before the substr below: with fewer than seven characters the unsigned
        // subtraction would wrap and substr would throw.
        ASSERT_GT(utc.size(), 7u) << r;
        // The last seven characters are the dot and six digits. All zeros would mean that the
        // microseconds were cut off.
        EXPECT_NE(utc.substr(utc.size() - 7), ".000000") << utc;
        // The cast drops the fraction, so 12.250000 becomes 12. Both "timeset" and the tag time
        // must come from this same second; rounding up or reading the clock again could put them
        // one second off.
        const auto at = static_cast<time_t>(std::stod(utc));
        EXPECT_EQ(r["timeset"], common::_str::_mk_utc_ExtDate(at));
        EXPECT_EQ(st->record(1).orderTagged, row.tagged ? 1 : 0);
        if (row.tagged) {
            EXPECT_EQ(st->record(1).orderTagTime, static_cast<int>(at));
        }
        // A registered reservation stays; one without VAL is given back.
        const auto own = st->emu()->received(st->emu()->connection_count() - 1);
        // Compares two truth values, so it fails both when a needed release is absent and when a
        // registered reservation is given back.
        EXPECT_EQ(own.back() == "@!PWORK;NUM=1;TYP=2;", !row.tagged && row.http == 406);
        // These orders are never executed, so nothing else would clear the tag before the next
        // row.
        st->record(1).orderTagged = 0;
        reset_station();
    }
    const auto info = st->logs().texts_since(0, "flox/KEDROL/order, info: ");
    EXPECT_TRUE(ordertest::has(info, "Проверка данных нового заказа : Заказ 'EXT-1' ('ID-1'):"));
    // Compared as a whole after the loop: the two rows without VAL log one line each, and the
    // other four rows must log no error. The second line repeats the injected refusal, with its 0
    // as res, 7 as tcod and the text as descr.
    const auto errors = st->logs().texts_since(0, "flox/KEDROL/order, error: ");
    // The release line says whether the controller took the release.
    EXPECT_EQ(errors, (std::vector<std::string>{
                          "Ошибка подготовки ТРК к пуску : 'EXT-1' ('ID-1') ТРК='1' (резервирование снято)",
                          "Ошибка подготовки ТРК к пуску : 'EXT-1' ('ID-1') ТРК='1' (резервирование не снято [res=0 "
                          "err=0 tcod=7 descr=Занято])"}));
    // The token must not reach the log in clear. The body has no "apikey", so the token is the one
    // member to mask. This line closes with a plain " ]", unlike the execution's, which ends in
    // "... ]".
    json masked = order_body();
    masked["token"] = "***";
    EXPECT_TRUE(ordertest::has(st->logs().texts_since(0, "flox/KEDROL/order, debug: "),
                               "Данные запроса [ " + masked.dump() + " ]"));
}

// The road is chosen on the dispenser's state read once more after the price check: a fill paid at the
// cash desk while the price request is answered makes a prepaid order.
TEST_F(KedrolOrder, RoadIsChosenOnAFreshReadAfterThePriceCheck) {
    // The lambda is there because start has parameters of its own. order_body is passed as a plain
    // function, where default arguments no longer apply, so the helper has to supply both
    // dispenser and volume.
    expect_road_from_the_state_after_the_price_check([this] { start(); }, order_body);
}

// The tag's time: prepaid, when the wait for the reserved dispenser begins; post-paid, at the acceptance
// after the preliminary lock and its pause.
TEST_F(KedrolOrder, TagTimesAreTakenAtTheAcceptanceStep) {
    // Makes the order post-paid by naming the fill, with the number as a string like in the other
    // tests.
    const auto name_fill = [](json& b, int tr) { b["trannum"] = std::to_string(tr); };
    for (const wait_row& r : wait_rows()) {
        SCOPED_TRACE(r.what);
        start();
        const auto [a, before] = intake_after_a_wait(order_body(r.trk, 5), r, name_fill);
        ASSERT_EQ(a.status, 200) << a.body;
        const auto& rec = st->record(r.trk);
        if (r.postpaid) {
            // The post-paid stamp must lie after the wait, at least 4 s past the moment noted
            // before it.
            EXPECT_GE(rec.orderTagTime, before + 4);
        } else {
            // The prepaid stamp belongs to the start of the wait. The check after it proves that
            // at least 4 s really passed, so a fast intake cannot satisfy this bound by accident.
            EXPECT_LE(rec.orderTagTime, before + 2);
            EXPECT_GE(static_cast<long>(std::time(nullptr)), before + 4);
        }
        EXPECT_EQ(rec.orderTagTime2, rec.orderTagTime);
        // The third stamp is set on the post-paid road and stays 0 on the prepaid one.
        EXPECT_EQ(rec.orderTagTime3, r.postpaid ? rec.orderTagTime : 0);
        const json j = json::parse(a.body);
        // The answer and the record must name the same second, so the clock may not be read
        // separately for each.
        EXPECT_EQ(static_cast<long>(std::stod(j["timesetUTC"].get<std::string>())), rec.orderTagTime);
        if (!r.postpaid) {
            const auto debug = st->logs().texts_since(0, "flox/KEDROL/order, debug: ");
            // The wait lasts seconds and looks at the status repeatedly, but an unchanged status
            // must be logged once, not on each look.
            EXPECT_EQ(std::count(debug.begin(), debug.end(),
                                 " Заказ 'EXT-1' ('ID-1'): Ожидание статуса изменения ТРК (текущий статус) : 3"),
                      1);
        }
    }
}

// One registered order serves all the rows. None of the refused executions may use it up, start
// the dispenser or send a report, which the checks after the loop confirm.
TEST_F(KedrolOrder, ExecutionRefusals) {
    start();
    ASSERT_EQ(intake(order_body()).status, 200);
    struct row {
        const char* what;
        std::function<void(json&, std::string& q)> setup;
        int http;
        std::string msg;
    };
    auto set = [](const char* k, json v) { return [k, v](json& b, std::string&) { b[k] = v; }; };
    const std::vector<row> rows = {
        {"no query apikey", [](json&, std::string& q) { q = ""; }, 407,
         "Ошибка подключения к АЗС (не прошла проверка авторизации)"},
        {"empty first key", [](json&, std::string& q) {
             // All four parts are there but the first is blank. That gives the key text, whereas a
             // query without apikey gives the connection text of the row above.
             q = std::string("?apikey=,") + proiltest::kProxy + "," + proiltest::kNode + "," + proiltest::kKey;
         }, 407, kKeyText},
        {"null body", [](json& b, std::string&) { b = nullptr; }, 412, "Отсутствуют данные заказа"},
        {"appName lower case", set("appName", "kedrol"), 407, "Неверно указана платежная система в заказе"},
        {"trk 33", set("trk", 33), 400, "Номер ТРК указан не верно"},
        {"price rounds to 0", set("price", 0.004), 400, "Не верные данные заказа:Не задана цена продукта"},
        {"another order", set("id", "ID-2"), 400, "Номер заказа на ТРК указан неверно"},
        {"another provider key", set("apikey", "A2"), 400, "Ошибка в данных заказа (неизвестное приложение)"},
        {"another dispenser", set("trk", 2), 400, "Номер заказа на ТРК указан неверно"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        json body = order_body();
        std::string q = query();
        r.setup(body, q);
        const auto a = st->call("POST", "/order/fueling" + q, body.dump());
        EXPECT_EQ(a.status, r.http) << a.body;
        // Compares the complete object: "err" is 0 for each refusal and no further member is
        // allowed.
        EXPECT_EQ(json::parse(a.body), (json{{"msg", r.msg}, {"err", 0}, {"HTTP", r.http}}));
        EXPECT_TRUE(st->logs().contains("Ошибка выполнения заказа : Заказ '")) << st->logs().all();
        // The null body has no debug line to compare. The others are logged even when the key
        // check refuses them, so the masking has to happen before any refusal.
        if (body.is_object()) {
            // The body's one debug line, masked, cut at 4096 bytes and closed with "... ]" in any case.
            json masked = body;
            // Masked only if present; assigning without the test would add a member that the
            // logged body does not have.
            if (masked.contains("apikey")) masked["apikey"] = "***";
            masked["token"] = "***";
            EXPECT_TRUE(logged("debug", "Данные запроса [ " + masked.dump() + "... ]")) << masked.dump();
        }
    }
    EXPECT_TRUE(logged("error", "Ошибка выполнения заказа : Заказ 'EXT-1' ('ID-1') : Номер ТРК указан не верно"));
    // "ptr" is the id held in the record and "ord" the one in the request. The text has an opening
    // bracket and no closing one, and logged() compares the complete line, so it has to stay like
    // that.
    EXPECT_TRUE(logged("debug", "Данные заказа ( ptr = 'ID-1' ord = 'ID-2' tr = '" +
                                    std::to_string(st->record(1).trannum) + "'"));
    // Nothing was started and the order is still there for its own execution.
    EXPECT_TRUE(lines_with("PSET").empty());
    // The provider hears nothing of a refused execution, not even a cancellation, because the
    // order is still valid.
    EXPECT_TRUE(peer.requests().empty());
    EXPECT_EQ(st->record(1).orderTagState, zarnik::data::CREATED);
}

TEST_F(KedrolOrder, PostPaymentForbiddenByThePlugin) {
    // Overrides the default, which allows post-payment, to reach this refusal.
    start({{"postpay_allow", false}});
    const int tr = st->emu()->model().fill_unpaid(2, 92, 5000);
    mirror->sync();
    json body = order_body(2, 5);
    body["trannum"] = std::to_string(tr);
    const auto a = intake(body);
    EXPECT_EQ(a.status, 400) << a.body;
    const json r = json::parse(a.body);
    EXPECT_EQ(r["msg"], "Режим постоплаты на АЗС запрещен");
    // The body has no "postpay" member; the plugin tells the road from the fill named in "trannum"
    // and reports it even when refusing.
    EXPECT_EQ(r["postpay"], true);
    EXPECT_EQ(st->record(2).orderTagged, 0);
}

// An order the intake cannot hand on gives back what it took at the controller before it answers.
TEST_F(KedrolOrder, IntakeGivesBackWhatItTookWhenNoOrderIsTagged) {
    struct row {
        const char* what;
        std::function<json(KedrolOrder&)> setup;  // returns the order
        std::function<void(KedrolOrder&)> during;  // while the intake runs (may be empty)
        int http;
        std::string msg;
        // Picks the connection by a command it carried, so the check does not depend on how many
        // connections the intake opened.
        std::string command;   // the command whose connection is checked
        std::string giveBack;  // that connection's last line
    };
    const std::string noVal = emulator::reply_line("PWORK", "RES=1;TCOD=0;TXT=;");
    // Plays another holder of the record's lock. The write is atomic because the intake reads the
    // word from its own thread, and as there is no real holder to let go, the test has to clear
    // the word itself.
    auto holdLock = [](KedrolOrder& t, int n) {
        __atomic_store_n(&t.st->record(n).lockWord, zarnik::data::kLockHeld, __ATOMIC_RELEASE);
    };
    const std::vector<row> rows = {
        {"reservation without VAL",
         [&](KedrolOrder& t) {
             t.st->emu()->fault_on("PWORK", fault::raw({noVal}));
             return order_body();
         },
         nullptr, 406, "Ошибка подготовки ТРК к пуску", "PWORK", "@!PWORK;NUM=1;TYP=2;"},
        {"record lock not taken after the reservation",
         [&](KedrolOrder& t) {
             // Held from before the intake starts. The expected PWORK lines show that the
             // reservation comes first and the record's lock is wanted only afterwards.
             holdLock(t, 1);
             return order_body();
         },
         nullptr, 500, "Ошибка получения доступа к SharedMem", "PWORK", "@!PWORK;NUM=1;TYP=2;"},
        {"record lock not taken after the preliminary lock",
         [&](KedrolOrder& t) {
             const int tr = t.st->emu()->model().fill_unpaid(2, 92, 5000);
             t.mirror->sync();
             json b = order_body(2, 5);
             b["trannum"] = std::to_string(tr);
             return b;
         },
         // Taken once the lock shows in the record, within the intake's pause after the lock.
         [&](KedrolOrder& t) {
             // A failed ASSERT leaves just this lambda. The loop goes on to collect the answer and
             // to clear the lock words.
             ASSERT_TRUE(t.wait_line("@!WPWRK;"));
             t.mirror->sync();
             holdLock(t, 2);
         },
         500, "Ошибка получения доступа к SharedMem", "WPWRK", "@!WPWRK;TYP=0;TRK=2;"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        start();
        const json body = r.setup(*this);
        // The intake needs its own thread because `during` acts while it runs. The async policy is
        // required: a deferred call would not start before get(), after `during` had already
        // finished.
        auto pending = std::async(std::launch::async, [this, body] { return intake(body); });
        if (r.during) r.during(*this);
        const auto a = pending.get();
        // Cleared after the answer is in, since clearing earlier would let the waiting intake take
        // the lock and succeed. Both records are cleared whichever one the row used.
        for (int n : {1, 2}) __atomic_store_n(&st->record(n).lockWord, 0, __ATOMIC_RELEASE);
        EXPECT_EQ(a.status, r.http) << a.body;
        const json j = json::parse(a.body);
        EXPECT_EQ(j["msg"], r.msg);
        EXPECT_EQ(j["HTTP"], r.http);
        if (r.http == 406) {
            // An outcome, not a refusal: the reservation's stamps and no "err".
            EXPECT_FALSE(j.contains("err")) << j;
            EXPECT_TRUE(is_local_seconds(j["timeset"])) << j;
            EXPECT_EQ(j["postpay"], false);
            EXPECT_EQ(j["stat"], 3);
        }
        EXPECT_FALSE(has_status_words(j)) << j;
        const auto lines = lines_with(r.command);
        ASSERT_FALSE(lines.empty());
        // The release must be the last thing said on the connection that took the reservation or
        // lock: PWORK with TYP=2 for the one, WPWRK with TYP=0 for the other.
        EXPECT_EQ(lines.back(), r.giveBack);
        EXPECT_EQ(st->record(1).orderTagged, 0);
        EXPECT_EQ(st->record(2).orderTagged, 0);
    }
}

// The request is answered 403 even when the order and its keys are right. The other rows show that
// the body and the keys are still checked, with their own statuses.
TEST_F(KedrolOrder, OrderDataRequestIsRefused) {
    start();
    struct row {
        const char* what;
        std::string method;
        std::string body;
        std::string q;
        int http;
        std::string msg;
    };
    // Gives the text of an order with one member replaced, or removed when the value is null. A
    // member that is present but null can therefore not be made with it.
    auto with = [](const char* k, json v) {
        json b = order_body();
        if (v.is_null()) {
            b.erase(k);
        } else {
            b[k] = v;
        }
        return b.dump();
    };
    const std::vector<row> rows = {
        {"every key right", "POST", order_body().dump(), query(), 403, "Операция не поддерживается"},
        {"not JSON", "POST", "{", query(), 500, "Ошибка обработки принятых данных заказа"},
        {"null body", "POST", "null", query(), 412, "Отсутствуют данные заказа"},
        {"no id", "POST", with("id", nullptr), query(), 400, "Номер заказа  не указан"},
        {"no apikey", "POST", order_body().dump(), "", 407, kKeyText},
        {"wrong payment system", "POST", with("appName", "PROIL"), query(), 407,
         "Неверно указана платежная система для авторизации"},
        {"wrong key", "POST", with("nodeapikey", "x"), query(), 407, kKeyText},
        {"no orderid", "POST", with("orderid", ""), query(), 400, "Номер заказа платежной системы не задан"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        const auto a = st->call(r.method, "/order/get" + r.q, r.body);
        EXPECT_EQ(a.status, r.http) << a.body;
        const json j = json::parse(a.body, nullptr, false);
        ASSERT_TRUE(j.is_object()) << a.body;
        EXPECT_EQ(j, (json{{"msg", r.msg}, {"err", 0}, {"HTTP", r.http}}));
    }
    EXPECT_TRUE(st->logs().contains("flox/KEDROL/order/get, info: Проверка данных нового заказа : Заказ 'EXT-1' ('ID-1'):"));
    // The order endpoints take POST only.
    for (const char* path : {"/order", "/order/get", "/order/fueling"}) {
        SCOPED_TRACE(path);
        // Sent with a valid key, so the 404 comes from the method and not from a failed key check.
        EXPECT_EQ(st->call("GET", std::string(path) + query()).status, 404);
    }
    // Covers the whole test: these answers are given without a connection to the station
    // controller.
    EXPECT_EQ(st->emu()->connection_count(), 0u);
}

// One cancellation road of the execution: the settings and station, what the test does before the
// execution and while it runs, and the final report it must end in.
struct road_row {
    const char* what;
    // Laid over the defaults of start(), so a row names just what differs.
    json settings;
    std::function<void(zarnik::emu::station_config&)> tune;
    std::function<void(KedrolOrder&)> before;
    std::function<void(KedrolOrder&)> during;
    // This is the HTTP status line. The "HTTP" member in the body is 200 in all rows, even where
    // the status is 500.
    int http;          // the answer's status
    std::string kind;  // "canceled" or "completed"
    std::string reason;
    std::vector<std::string> commands;  // the run's connection, in order; empty: not checked
};

TEST_F(KedrolOrder, CancellationRoads) {
    using C = zarnik::emu::station_config;
    // A well-formed success reply sent in place of the real handling, so the plugin believes in a
    // stop that the emulated dispenser did not make.
    const std::string stopOk = emulator::reply_line("STOP", "RES=1;TCOD=0;TXT=;");
    // The start time-out's STOP is answered but not carried out...
    auto stopAnsweredOnly = [stopOk](KedrolOrder& t) { t.st->emu()->fault_on("STOP", fault::raw({stopOk})); };
    // ... and the dispenser turns out to have finished a fill of 5 l meanwhile.
    auto finishesDuringTheStop = [](KedrolOrder& t) {
        // The fill may appear only after STOP has been sent; earlier it would be taken for an
        // ordinary delivery and the time-out road would not be reached.
        ASSERT_TRUE(t.wait_line("@!STOP;"));
        // 5000 ml at 52.10 cost 260.50, hence the amount of 26050 hundredths. The completion
        // report must then show 5 l, not the 2 l ordered.
        t.st->emu()->model().update(1, [](zarnik::emu::dispenser_state& d) {
            d.status = 11;
            d.volume = 5000;
            d.amount = 26050;
        });
    };
    // The refused start is tried five times, matching the count given to the fault, before STOP,
    // TSTBD and the PWORK release. The controller's text goes into the reason in brackets; when it
    // is empty the brackets are left out as well.
    const std::vector<road_row> rows = {
        {"registration refused", json::object(), nullptr,
         [](KedrolOrder& t) { t.st->emu()->fault_on("REGM", fault::refusal(0, "1", "Отказ")); }, nullptr, 500,
         "canceled", "Ошибка подключения к ТРК (регистрация р.м.)", {"REGM"}},
        {"nozzle lifted at the start", json::object(), nullptr,
         [](KedrolOrder& t) { t.st->emu()->model().set_status(1, 2); }, nullptr, 200, "canceled",
         "Сброс ТРК в исходное состояние, (пистолет снят)", {"REGM", "STOP", "PWORK"}},
        {"start refused with a text", json::object(), nullptr,
         [](KedrolOrder& t) { t.st->emu()->fault_on("PSET", fault::refusal(0, "12", "ТРК не готова"), 5); }, nullptr,
         200, "canceled", "Ошибка пуска ТРК (ТРК не готова)",
         {"REGM", "PSET", "PSET", "PSET", "PSET", "PSET", "STOP", "TSTBD", "PWORK"}},
        {"start refused without a text", json::object(), nullptr,
         [](KedrolOrder& t) { t.st->emu()->fault_on("PSET", fault::refusal(0, "12", ""), 5); }, nullptr, 200,
         "canceled", "Ошибка пуска ТРК", {}},
        {"nozzle never lifted", {{"trk_start_wait", 1}}, [](C& c) { c.nozzle_delay_ms = -1; }, nullptr, nullptr, 200,
         "canceled", "Отмена заказа по таймауту пуска ТРК", {}},
        {"reset during delivery", json::object(), [](C& c) { c.fuel_rate = 0; }, nullptr,
         [](KedrolOrder& t) {
             // With a fuel rate of 0 the delivery cannot finish by itself, so the reset is certain
             // to fall into it once status 7 is seen.
             ASSERT_TRUE(t.wait_status(1, 7));
             t.st->emu()->model().stop(1);
         },
         200, "canceled", "Произошел сброс ТРК в исходное состояние", {}},
        {"zero volume", json::object(), [](C& c) { c.fuel_rate = 0; }, nullptr,
         [](KedrolOrder& t) {
             // The same standstill as above, ended by a finished state with nothing delivered.
             // Status 11 alone does not make a completed order; the volume decides.
             ASSERT_TRUE(t.wait_status(1, 7));
             t.st->emu()->model().update(1, [](zarnik::emu::dispenser_state& d) {
                 d.status = 11;
                 d.volume = 0;
                 d.amount = 0;
             });
         },
         200, "canceled", "Нулевой объем отпуска. (отмена заказа)", {}},
        {"dispenser that never changes", {{"trk_start_wait", 0}, {"trk_idle_timeout", 2}},
         [](C& c) { c.nozzle_delay_ms = -1; }, nullptr, nullptr, 200, "canceled",
         "Отмена заказа: состояние ТРК не менялось дольше допустимого времени", {}},
        {"finished fill after the time-out, old driver", {{"trk_start_wait", 1}},
         [](C& c) {
             // The last two rows differ in the driver version alone. With version 1 the fill found
             // after the stop is completed and PRNQ is sent; without that setting the same fill
             // ends in a cancellation and no PRNQ.
             c.nozzle_delay_ms = -1;
             c.driver_version = 1;
         },
         stopAnsweredOnly, finishesDuringTheStop, 200, "completed", "",
         {"REGM", "PSET", "STOP", "TSTBD", "TSTBD", "PRNQ"}},
        {"finished fill after the time-out, new driver", {{"trk_start_wait", 1}},
         [](C& c) { c.nozzle_delay_ms = -1; }, stopAnsweredOnly, finishesDuringTheStop, 200, "canceled",
         "Отмена заказа по таймауту пуска ТРК", {"REGM", "PSET", "STOP", "TSTBD", "TSTBD"}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        // The fake provider outlives the row's stand, and final_report() demands exactly one
        // report, so those of the previous row have to go.
        peer.clear_requests();
        start(r.settings, r.tune);
        ASSERT_EQ(intake(order_body()).status, 200);
        mirror->sync();
        if (r.before) r.before(*this);
        mirror->sync();
        // Drops the intake's commands, so the list compared below holds those of the execution
        // alone. It must stay before the execution is started.
        st->emu()->clear_received();
        // Runs in the background because `during` has to wait for states of the running order and
        // interfere with them.
        auto run = exec_async(order_body());
        if (r.during) r.during(*this);
        const auto a = run.get();
        EXPECT_EQ(a.status, r.http) << a.body;
        EXPECT_EQ(json::parse(a.body)["HTTP"], 200);
        const json b = final_report(r.kind);
        if (r.kind == "canceled") {
            EXPECT_EQ(b["reason"], r.reason);
            EXPECT_EQ(b["reasonid"], "error");
        } else {
            EXPECT_EQ(b["vol"], "5.000000");
            EXPECT_EQ(b["volcompleted"], "5.000000");
            EXPECT_EQ(b["trannum"], std::to_string(st->emu()->model().dispenser(1).trannum));
        }
        EXPECT_TRUE(b["TimeTTL"].is_number_integer()) << b;
        EXPECT_FALSE(has_status_words(b)) << b;
        if (!r.commands.empty()) {
            // An exact comparison of everything received, so a repeated, reordered or additional
            // command fails the row.
            EXPECT_EQ(names(st->emu()->received_all()), r.commands);
        }
        if (std::string(r.what) == "registration refused") {
            EXPECT_TRUE(logged("error", "Ошибка выполнения заказа : Заказ 'EXT-1' ('ID-1') : Ошибка подключения к ТРК "
                                        "(регистрация р.м.)"));
            EXPECT_TRUE(logged("info", "Передача статуса ОТМЕНЫ ЗАКАЗА : Заказ 'EXT-1' ('ID-1') : Причина : Ошибка "
                                       "подключения к ТРК (регистрация р.м.)"));
        }
        if (std::string(r.what) == "start refused with a text") {
            EXPECT_TRUE(logged("info", "Обработка выполнения заказа : Заказ 'EXT-1' ('ID-1')"));
            // The sum is 2 x 52.1 = 104.2, printed like the other amounts with six decimals.
            EXPECT_TRUE(logged("info", "Запуск ТРК 1 Заказ 'EXT-1' ('ID-1') Продукт='92' ; Вид оплаты=11 ; "
                                       "Объем=2.000000 ; Сумма=104.200000 ; Цена=52.100000"));
        }
        EXPECT_EQ(st->record(1).orderTagged, 0);
        // Faults that the run did not use up must not meet the commands of the next row.
        st->emu()->clear_faults();
    }
}

// The final report's resend rounds against a provider that refuses, with waits of a second or two.
TEST_F(KedrolOrder, FinalReportResendRounds) {
    struct row {
        const char* what;
        json settings;
        int refusals;  // the provider refuses this many posts, then accepts; -1: refuses every one
        // Inclusive bounds. They are equal where counting rounds decides the number, and apart in
        // the row where the clock does.
        std::size_t posts_min, posts_max;
        bool delivered;
    };
    // Posts are attempts per round times rounds. One attempt and two refusals succeed on post 3.
    // With two attempts, round one fails twice and round two once, so post 4 succeeds. One attempt
    // in two rounds stops after 2.
    const std::vector<row> rows = {
        {"accepted in the third round", {{"send_cancel_attempts", 1}}, 2, 3, 3, true},
        {"accepted in the second attempt of round two", {{"send_cancel_attempts", 2}}, 3, 4, 4, true},
        {"round limit", {{"send_cancel_attempts", 1}, {"expire_attempts", 2}}, -1, 2, 2, false},
        // TimeTTL 2 s ahead: rounds start until the deadline has passed, one wait after it at most.
        {"time to live", {{"send_cancel_attempts", 1}, {"expire_timeout", 2}, {"resend_incr_wait", false}}, -1, 2, 4,
         false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        peer.clear_requests();
        // A row that refuses everything changes the provider's default, so it is put back to
        // accepting first.
        peer.set_default(fake_provider::reply{});
        if (r.refusals < 0) {
            peer.set_default(status_reply(503));
        } else {
            // Queued replies are used up first; after them the accepting default answers.
            for (int i = 0; i < r.refusals; ++i) peer.enqueue(status_reply(500));
        }
        start(r.settings);
        ASSERT_EQ(intake(order_body()).status, 200);
        // A refused registration is the shortest way to a final report, as no fuel has to flow. It
        // is set after the intake, which sends REGM itself and would be refused instead.
        st->emu()->fault_on("REGM", fault::refusal(0, "1", "Отказ"));
        ASSERT_EQ(exec(order_body()).status, 500);
        const auto posts = reports("/order/canceled");
        EXPECT_GE(posts.size(), r.posts_min);
        EXPECT_LE(posts.size(), r.posts_max);
        const std::string mark = "Заказ 'EXT-1' ('ID-1')";
        // Compares the presence of the line with `delivered`, so a success logged for an
        // undelivered report fails as well.
        EXPECT_EQ(st->logs().contains("Статус 'ОТМЕНА ЗАКАЗА' Успешно отправлен " + mark + " [HTTP:/200]"),
                  r.delivered);
        EXPECT_TRUE(st->logs().contains("Попытка передачи статуса 'ОТМЕНА ЗАКАЗА' : " + mark + " (2)"));
        EXPECT_TRUE(st->logs().contains("Ответ на отправку статуса 'ОТМЕНА ЗАКАЗА' : " + mark + " [HTTP/"));
        EXPECT_TRUE(st->logs().contains("Следующая попытка передачи статуса 'ОТМЕНА ЗАКАЗА' : " + mark +
                                        " будет предпринята в "));
        // The -1 of the rows that refuse everything counts as not zero too, so a failure line is
        // expected there as well.
        EXPECT_EQ(st->logs().contains("Ошибка передачи статуса 'ОТМЕНА ЗАКАЗА' " + mark + " [HTTP:/"),
                  r.refusals != 0);
        // The dispenser must be free again even if the provider never took the report.
        EXPECT_EQ(st->record(1).orderTagged, 0);
        st->emu()->clear_faults();
    }
    peer.set_default(fake_provider::reply{});
}

// With progress messages off the message time-out setting is 0; a provider that takes a message and
// never answers must not hold the run.
TEST_F(KedrolOrder, ProviderThatNeverAnswersAMessageDoesNotHoldTheRun) {
    fake_provider::reply silent;
    // Two minutes of silence against a send time-out of 1 s; a run that waited for the answer
    // would be held far longer than the test needs.
    silent.delay = std::chrono::milliseconds(120000);
    peer.on("/order/message", silent);
    start({{"notify_send_interval", 0}, {"send_timeout", 1}}, [](zarnik::emu::station_config& c) {
        // The nozzle is lifted after 2.5 s, which keeps the run waiting long enough for a progress
        // message to go out.
        c.nozzle_delay_ms = 2500;
    });
    ASSERT_EQ(intake(order_body()).status, 200);
    ASSERT_EQ(exec(order_body()).status, 200);
    // Proves that a message really reached the silent endpoint; without one the run would complete
    // undisturbed and show nothing.
    EXPECT_FALSE(reports("/order/message").empty());
    const json b = final_report("completed");
    EXPECT_EQ(b["volcompleted"], "2.000000");
    EXPECT_EQ(st->record(1).orderTagged, 0);
}

}  // namespace
