// Controller replies lost, for every payment plugin: the Zarnik server carries out a command and the link
// closes before its answer, closes the run's idle link, or goes away altogether. Whatever is lost, no
// dispenser may stay reserved or locked for payment by the station's workplace without an order, a fill
// that has begun is followed to its end, and each order gets exactly one final report. Where the protocols
// word the reasons differently, each row says what each plugin reports. In-process stand of the order road
// tests: the emulator, the segment mirror playing the agent, the fake provider.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "e100stand.h"
#include "fake_provider.h"
#include "flox-azs-server/plugins/zarnik-flox-kedrol/zarnikKedrolPay.h"
#include "flox-azs-server/plugins/zarnik-flox-proil/zarnikProilPay.h"
#include "road.h"
#include "stand.h"

namespace {

using nlohmann::json;
using ordertest::names;
using zarnik::emu::emulator;
using zarnik::emu::fault;
using conns = std::vector<std::vector<std::string>>;

// What differs between the plugins for these roads: their stand, where their final reports go and how a
// provider names a finished fill.
struct plugin_road {
    const char* name;
    std::function<proiltest::stand_options(const std::string& baseurl)> options;
    std::string canceled;   // the provider path of the cancellation report
    std::string completed;  // the provider path of the completion report
    std::function<std::string(int trannum, int trk)> postpay_id;
};

json plugin_settings(const std::string& baseurl) {
    return {{"key", proiltest::kKey},    {"proxykey", proiltest::kProxy}, {"baseurl", baseurl},
            {"volume_send_interval", 1}, {"trk_start_wait", 120},         {"postpay_allow", true}};
}

proiltest::stand_options under(const char* root, proiltest::plugin_factory make, json settings) {
    proiltest::stand_options o;
    o.settings_root = root;
    o.plugin_settings = {{root, std::move(settings)}};
    o.make_plugin = std::move(make);
    return o;
}

std::string trannum_text(int trannum, int) { return std::to_string(trannum); }

const std::vector<plugin_road>& plugins() {
    static const std::vector<plugin_road> all = {
        {"PROIL",
         [](const std::string& url) {
             return under("PROIL", proiltest::factory_of<floxen::plug::proil::zarnikProilPay>(), plugin_settings(url));
         },
         "/orders/cb/cancel", "/orders/cb/complete",
         [](int trannum, int trk) {
             return proiltest::independent_v3(std::string(proiltest::kNode) + "&" + std::to_string(trannum) + "&" +
                                              std::to_string(trk));
         }},
        {"E100NEO",
         [](const std::string& url) { return under("E100NEO", e100test::e100_factory(), plugin_settings(url)); },
         "/refueling/cb/canceled", "/refueling/cb/complete", trannum_text},
        {"KEDROL",
         [](const std::string& url) {
             json s = plugin_settings(url);
             s.update({{"send_attempts", 2}, {"send_pause", 1}, {"send_timeout", 5}, {"resend_wait", 1},
                       {"resend_incr_step", 1}, {"resend_max_wait", 2}});
             return under("KEDROL", proiltest::factory_of<floxen::plug::kedrol::zarnikKedrolPay>(), s);
         },
         "/order/canceled", "/order/completed", trannum_text},
    };
    return all;
}

json order_body(const char* appName) {
    return {{"appName", appName}, {"id", "ID-1"},  {"orderid", "EXT-1"}, {"token", "TOK-1"},
            {"trk", 1},           {"prodcod", 92}, {"paycod", 11},       {"price", 52.1},
            {"vol", 2},           {"cbAuthToken", "CB-7"}};
}

// The registration reply of a controller that greets the workplace: its TXT is the reply a run holds
// until its next command.
fault greeting_registration() { return fault::raw({emulator::reply_line("REGM", "RES=1;TCOD=0;TXT=Привет;")}); }

class DroppedLink : public ordertest::road {
protected:
    // The command names of every emulator connection opened from connection `first` on, one list each.
    conns connections_from(std::size_t first) {
        conns out;
        for (std::size_t i = first; i < st->emu()->connection_count(); ++i) out.push_back(names(st->emu()->received(i)));
        return out;
    }
    // Every request line received from connection `first` on.
    std::vector<std::string> lines_from(std::size_t first) {
        std::vector<std::string> out;
        for (std::size_t i = first; i < st->emu()->connection_count(); ++i) {
            for (const auto& l : st->emu()->received(i)) out.push_back(l);
        }
        return out;
    }
    std::size_t connections() { return st->emu()->connection_count(); }
    // True once a log line contains `text`, false after 40 s.
    bool wait_logged(const std::string& text) {
        for (int i = 0; i < 4000; ++i) {
            if (st->logs().contains(text)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // A prepaid order of 2 l on dispenser 1, taken: the dispenser is reserved. Returns the execution's body.
    json prepaid(const plugin_road& p) {
        json body = order_body(p.name);
        EXPECT_EQ(intake(body).status, 200);
        EXPECT_EQ(st->emu()->model().dispenser(1).status, 10);
        return body;
    }
    // A post-paid order for an unpaid fill of 2 l on dispenser 1; `taken` when the intake must accept it
    // (its preliminary lock is then held where the driver has locks). Returns the execution's body.
    json postpaid(const plugin_road& p, bool taken = true) {
        const int tr = st->emu()->model().fill_unpaid(1, 92, 2000);
        mirror->sync();
        json body = order_body(p.name);
        body["trannum"] = std::to_string(tr);
        body["postpayId"] = p.postpay_id(tr, 1);
        if (taken) {
            const auto a = intake(body);
            EXPECT_EQ(a.status, 200) << a.body;
            EXPECT_EQ(st->emu()->model().dispenser(1).work_busy, st->emu()->model().status().driver_version > 1);
        }
        body["postpay"] = true;
        return body;
    }
    // A row's start: the provider's record cleared, the plugin's stand opened and an order taken (prepaid,
    // or post-paid for a fill waiting for payment). The execution's body, and the first connection of the
    // run.
    struct taken_order {
        json body;
        std::size_t first;
    };
    // `settings` go over the plugin's own, and `tune` (may be empty) changes the station after the road's
    // speed-up.
    taken_order take_order(const plugin_road& p, bool post_paid, int driver = 2, const json& settings = json::object(),
                           const std::function<void(zarnik::emu::station_config&)>& tune = nullptr) {
        peer.clear_requests();
        proiltest::stand_options o = p.options(peer.base_url());
        o.plugin_settings[o.settings_root].update(settings);
        open(std::move(o), [driver, &tune](zarnik::emu::station_config& c) {
            c.driver_version = driver;
            if (tune) tune(c);
        });
        json body = post_paid ? postpaid(p) : prepaid(p);
        return {std::move(body), connections()};
    }
    // Exactly one final report, of the kind `completed` says; its body.
    json one_final(const plugin_road& p, bool completed) {
        const auto canceled = reports(p.canceled);
        const auto done = reports(p.completed);
        EXPECT_EQ(canceled.size(), completed ? 0u : 1u);
        EXPECT_EQ(done.size(), completed ? 1u : 0u);
        const auto& mine = completed ? done : canceled;
        return mine.size() == 1 ? json::parse(mine[0].body) : json();
    }
    // `give_back` (empty: none) is among the lines from connection `first` on, and dispenser 1 holds nothing
    // for the order any more: untagged, and idle after a prepaid order or unlocked after a post-paid one.
    void expect_given_back(std::size_t first, const std::string& give_back, bool postpaid) {
        EXPECT_EQ(ordertest::has(lines_from(first), give_back), !give_back.empty());
        EXPECT_EQ(st->record(1).orderTagged, 0);
        if (postpaid) {
            EXPECT_TRUE(unlocked());
            EXPECT_EQ(st->emu()->model().dispenser(1).status, 11);
        } else {
            EXPECT_TRUE(wait_status(1, 3, 3000)) << st->emu()->model().dispenser(1).status;
        }
    }
    // True once dispenser 1 holds no payment lock, false after 3 s.
    bool unlocked() {
        for (int i = 0; i < 300; ++i) {
            if (st->emu()->model().dispenser(1).work_busy == 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
};

TEST_F(DroppedLink, StartCommandAnsweredByAClosedConnection) {
    const std::vector<std::string> start = {"REGM", "PSET"};
    struct row {
        const char* what;
        int closes;  // how many PSET the server answers by closing (-1: every one)
        conns run;   // the run's connections, one per line, in order
        bool completed;
    };
    const std::vector<row> rows = {
        {"closed after every start", -1,
         {start, start, start, start, start, {"REGM", "STOP", "TSTBD", "PWORK"}}, false},
        {"closed after the first start only", 1, {start, {"REGM", "PSET", "WPWRK", "PRNQ"}}, true},
    };
    for (const auto& p : plugins()) {
        for (const auto& r : rows) {
            SCOPED_TRACE(std::string(p.name) + ": " + r.what);
            const auto [body, first] = take_order(p, false);
            st->emu()->fault_on("PSET", fault::close_connection(), r.closes);

            ASSERT_EQ(exec(body).status, 200);
            const json report = one_final(p, r.completed);
            if (!r.completed) {
                EXPECT_EQ(report["reason"], "Ошибка пуска ТРК");
            }
            EXPECT_EQ(connections_from(first), r.run);
            // Released or settled: the dispenser no longer waits for this order.
            EXPECT_TRUE(wait_status(1, 3, 3000)) << st->emu()->model().dispenser(1).status;
            EXPECT_EQ(st->record(1).orderTagged, 0);
            TearDown();
        }
    }
}

// The start failure's reason. The controller answers the run's registration with a text and then goes away
// before the first start command, or refuses the first start with a text and then loses every later one:
// PROIL quotes the last reply the run holds, E100 Neo and Kedrol only the last start command answered.
TEST_F(DroppedLink, StartFailureReasonQuotesTheReplyEachProtocolNames) {
    struct row {
        const char* what;
        std::function<void(emulator&)> script;
        conns run;  // empty: not checked
        std::map<std::string, std::string> reason;
    };
    const std::vector<row> rows = {
        {"the controller went away before the first start",
         [](emulator& e) { e.fault_on("REGM", fault::then_port_down(greeting_registration())); },
         {{"REGM"}},
         {{"PROIL", "Ошибка пуска ТРК (Привет)"}, {"E100NEO", "Ошибка пуска ТРК"}, {"KEDROL", "Ошибка пуска ТРК"}}},
        {"the first start refused, the others lost with the link",
         [](emulator& e) {
             e.fault_on("PSET", fault::refusal(0, "9", "Нет топлива"));
             e.fault_on("PSET", fault::close_connection(), -1);
         },
         {},
         {{"PROIL", "Ошибка пуска ТРК"},
          {"E100NEO", "Ошибка пуска ТРК (Нет топлива)"},
          {"KEDROL", "Ошибка пуска ТРК (Нет топлива)"}}},
    };
    for (const auto& p : plugins()) {
        for (const auto& r : rows) {
            SCOPED_TRACE(std::string(p.name) + ": " + r.what);
            const auto [body, first] = take_order(p, false);
            r.script(*st->emu());

            ASSERT_EQ(exec(body).status, 200);
            EXPECT_EQ(one_final(p, false)["reason"], r.reason.at(p.name));
            if (!r.run.empty()) {
                EXPECT_EQ(connections_from(first), r.run);
            }
            st->emu()->refuse_connections(false);
            TearDown();
        }
    }
}

// A post-paid fill whose payment lock at the start is not held: a lock refused unasked (the record shows
// another workplace working with the dispenser) quotes the reply the run holds, the registration's; a lock
// that was sent quotes its own answer.
TEST_F(DroppedLink, PaymentLockRefusedAtTheStartQuotesTheReplyTheRunHolds) {
    struct row {
        const char* what;
        int wplace;  // the workplace the segment shows working with the dispenser (0: none)
        bool lock_refused;
        std::string reason;
    };
    const std::vector<row> rows = {
        {"another workplace works with the dispenser", 77, false, "Отмена оплаты заказа (Привет)"},
        {"the lock sent and refused", 0, true, "Отмена оплаты заказа (Занято)"},
    };
    for (const auto& p : plugins()) {
        for (const auto& r : rows) {
            SCOPED_TRACE(std::string(p.name) + ": " + r.what);
            const auto [body, first] = take_order(p, true);
            st->emu()->fault_on("REGM", greeting_registration());
            if (r.lock_refused) st->emu()->fault_on("WPWRK", fault::refusal(0, "5", "Занято"));
            // The test plays the agent: the segment shows who works with the dispenser.
            mirror->pause(true);
            st->record(1).workWplace = r.wplace;
            st->record(1).workBusy = r.wplace != 0 ? 1 : 0;
            ASSERT_EQ(exec(body).status, 200);
            mirror->pause(false);
            EXPECT_EQ(one_final(p, false)["reason"], r.reason);
            const std::vector<std::string> run = r.lock_refused ? std::vector<std::string>{"REGM", "WPWRK"}
                                                                : std::vector<std::string>{"REGM"};
            EXPECT_EQ(connections_from(first), conns{run});
            TearDown();
        }
    }
}

// What the segment shows of dispenser 1 while a row runs, the test playing the agent (null: the mirror's).
using shown_record = std::function<void(zarnik::data::trkState_t&)>;
// As after a restart of the controller: the dispenser without link.
void without_link(zarnik::data::trkState_t& r) { r.status = 1; }
// Another workplace has reserved the dispenser, or works with its fill at the cash desk.
void reserved_by_another(zarnik::data::trkState_t& r) { r.assignedWplace = 77; }
void locked_by_another(zarnik::data::trkState_t& r) {
    r.workBusy = 1;
    r.workWplace = 77;
}

// The run's registration lost with the link: the cancellation is reported and what the intake took is
// given back on a new connection, unless the segment shows it taken by another workplace. A registration
// refused with an answer sends no command at all.
TEST_F(DroppedLink, RunRegistrationLostGivesBackWhatTheIntakeTook) {
    struct row {
        const char* what;
        bool postpaid;
        int driver;
        shown_record shown;
        fault regm;
        conns run;
        std::string give_back;  // the line that gives the dispenser back (empty: none)
    };
    const std::vector<row> rows = {
        {"prepaid, link lost at the registration", false, 2, nullptr, fault::close_connection(),
         {{"REGM"}, {"REGM", "PWORK"}}, "@!PWORK;NUM=1;TYP=2;"},
        {"post-paid, link lost at the registration", true, 2, nullptr, fault::close_connection(),
         {{"REGM"}, {"REGM", "WPWRK"}}, "@!WPWRK;TYP=0;TRK=1;"},
        {"post-paid, link lost, the segment shows the dispenser without link", true, 2, without_link,
         fault::close_connection(), {{"REGM"}, {"REGM", "WPWRK"}}, "@!WPWRK;TYP=0;TRK=1;"},
        {"prepaid, link lost, the segment shows another workplace's reservation", false, 2, reserved_by_another,
         fault::close_connection(), {{"REGM"}}, ""},
        {"post-paid, link lost, the segment shows another workplace's lock", true, 2, locked_by_another,
         fault::close_connection(), {{"REGM"}}, ""},
        {"post-paid under a driver without locks: nothing to give back", true, 1, nullptr, fault::close_connection(),
         {{"REGM"}}, ""},
        {"prepaid, registration refused", false, 2, nullptr, fault::refusal(0, "1", "Отказ"), {{"REGM"}}, ""},
    };
    for (const auto& p : plugins()) {
        for (const auto& r : rows) {
            SCOPED_TRACE(std::string(p.name) + ": " + r.what);
            const auto [body, first] = take_order(p, r.postpaid, r.driver);
            st->emu()->fault_on("REGM", r.regm);
            if (r.shown) {
                mirror->pause(true);
                r.shown(st->record(1));
            }

            exec(body);  // the answer's status depends on the protocol: the report is what counts here
            mirror->pause(false);
            one_final(p, false);
            EXPECT_EQ(connections_from(first), r.run);
            if (!r.give_back.empty()) {
                expect_given_back(first, r.give_back, r.postpaid);
            } else {
                // Nothing was sent: what the intake took (if anything) stays, as the protocols say.
                EXPECT_EQ(st->record(1).orderTagged, 0);
                EXPECT_EQ(st->emu()->model().dispenser(1).status, r.postpaid ? 11 : 10);
            }
            TearDown();
        }
    }
}

// The intake's reservation or preliminary lock carried out with its answer lost: given back on a new
// connection before the refusal is answered. One refused with an answer is not, nor one the segment shows
// taken by another workplace meanwhile: that workplace's reservation or lock is not this one's to undo, so
// what the controller did stays. A preliminary lock the controller set while the segment does not show it
// goes back; one set while the segment shows another workplace stays, as it is being settled there.
TEST_F(DroppedLink, IntakeReservationOrLockLostIsGivenBack) {
    using std::chrono::milliseconds;
    struct row {
        const char* what;
        bool postpaid;
        const char* command;
        fault f;
        std::string give_back;  // the line that gives the dispenser back (empty: none)
        // What the segment shows from the moment the command is asked for; the command waits 2 s before
        // it acts, so that it shows by then (null: the mirror's all along).
        shown_record shown = nullptr;
        bool kept = false;  // what the controller did stays held
    };
    const auto keeps = [](zarnik::data::trkState_t&) {};  // the segment does not show what the controller does
    const std::vector<row> rows = {
        {"reservation carried out, answer lost", false, "PWORK", fault::execute_then_close(),
         "@!PWORK;NUM=1;TYP=2;"},
        {"reservation carried out, answer lost, the segment shows another workplace's", false, "PWORK",
         fault::after(milliseconds(2000), fault::execute_then_close()), "", reserved_by_another, true},
        {"reservation refused", false, "PWORK", fault::refusal(0, "7", "Занято"), ""},
        {"preliminary lock carried out, answer lost", true, "WPWRK", fault::execute_then_close(),
         "@!WPWRK;TYP=0;TRK=1;"},
        {"preliminary lock carried out, answer lost, the segment shows another workplace's", true, "WPWRK",
         fault::after(milliseconds(2000), fault::execute_then_close()), "", locked_by_another, true},
        {"preliminary lock refused", true, "WPWRK", fault::refusal(0, "3", "Занято"), ""},
        {"preliminary lock set, the segment does not show it", true, "WPWRK", fault::delayed(milliseconds(2000)),
         "@!WPWRK;TYP=0;TRK=1;", keeps},
        {"preliminary lock set, the segment shows another workplace", true, "WPWRK",
         fault::delayed(milliseconds(2000)), "", locked_by_another, true},
    };
    for (const auto& p : plugins()) {
        for (const auto& r : rows) {
            SCOPED_TRACE(std::string(p.name) + ": " + r.what);
            open(p.options(peer.base_url()), nullptr);
            const json body = r.postpaid ? postpaid(p, false) : order_body(p.name);
            const std::size_t first = connections();
            st->emu()->fault_on(r.command, r.f);

            auto pending = std::async(std::launch::async, [this, body] { return intake(body); });
            if (r.shown) {
                const bool asked = wait_line("@!" + std::string(r.command) + ";");
                mirror->pause(true);
                r.shown(st->record(1));
                EXPECT_TRUE(asked);
            }
            const auto a = pending.get();
            mirror->pause(false);
            EXPECT_NE(a.status, 200) << a.body;
            if (r.kept) {
                EXPECT_FALSE(ordertest::has(lines_from(first), r.postpaid ? "@!WPWRK;TYP=0;TRK=1;" : "@!PWORK;NUM=1;TYP=2;"));
                EXPECT_EQ(st->record(1).orderTagged, 0);
                const auto& d = st->emu()->model().dispenser(1);
                EXPECT_EQ(r.postpaid ? d.work_busy : d.status, r.postpaid ? 1 : 10) << "what the controller did stays";
            } else {
                expect_given_back(first, r.give_back, r.postpaid);
            }
            TearDown();
        }
    }
}

// The start carried out with its answer lost, the run's link closed by the controller during the fill, the
// payment lock after the fill or the receipt of a post-paid fill paid at the start lost with its link,
// carried out or not: the fill is followed, paid and completed, with what follows the lost link on a new
// connection and no STOP; never left locked by this workplace while the order is reported completed. So
// too when the controller stays away until the fill has run, when it refuses a second payment lock after
// setting the first, and when it closes the link after the start time-out's TSTBD.
TEST_F(DroppedLink, FillIsSettledWhenTheLinkWentDuringTheStartTheFillOrThePayment) {
    using zarnik::emu::dispenser_state;
    using zarnik::emu::station_config;
    const std::vector<std::string> paid = {"REGM", "WPWRK", "CHPMT", "PRNQ"};
    struct row {
        const char* what;
        bool post_paid;
        const char* command;
        fault f;
        conns run;
        // What the roads beyond a single fault need:
        std::vector<std::pair<const char*, fault>> then = {};  // faults for the requests after the first
        std::function<void()> before = nullptr;                 // just before the execution
        std::function<void()> during = nullptr;                 // on the test thread while the execution runs
        int driver = 2;
        json settings = json::object();  // over the plugin's settings
        std::function<void(station_config&)> tune = nullptr;
        std::set<std::string> only = {};  // the plugins the road is for; empty: every one
    };
    // Answered 2 s late, so that the segment can come to show the first lock meanwhile.
    const fault second_lock_refused =
        fault::after(std::chrono::milliseconds(2000), fault::refusal(0, "12", "Повторная блокировка"));
    const std::vector<row> rows = {
        {"start carried out, answer lost", false, "PSET", fault::execute_then_close(),
         {{"REGM", "PSET"}, {"REGM", "WPWRK", "PRNQ"}}},
        {"link closed by the controller after the start", false, "PSET", fault::reply_then_close(),
         {{"REGM", "PSET"}, {"REGM", "WPWRK", "PRNQ"}}},
        {"payment lock carried out, answer lost", false, "WPWRK", fault::execute_then_close(),
         {{"REGM", "PSET", "WPWRK"}, {"REGM", "PRNQ"}}},
        {"payment lock's link closed before it ran", false, "WPWRK", fault::close_connection(),
         {{"REGM", "PSET", "WPWRK"}, {"REGM", "WPWRK", "PRNQ"}}},
        {"post-paid receipt's link closed before it ran", true, "PRNQ", fault::close_connection(),
         {paid, {"REGM", "PRNQ"}}},
        // The settled fill refuses the receipts that follow: answered, they go on the same link.
        {"post-paid receipt carried out, answer lost", true, "PRNQ", fault::execute_then_close(),
         {paid, {"REGM", "PRNQ", "PRNQ", "PRNQ", "PRNQ"}}},
        // The segment comes to show the lock the controller did set only after the run has stopped waiting for
        // it, while the run's second request for it, on a new connection, waits to be refused: the lock is held
        // all the same, and the fill is settled.
        {.what = "payment lock carried out, answer lost, shown late, the second refused",
         .post_paid = false,
         .command = "WPWRK",
         .f = fault::execute_then_close(),
         .run = {{"REGM", "PSET", "WPWRK"}, {"REGM", "WPWRK", "PRNQ"}},
         .then = {{"WPWRK", second_lock_refused}},
         .before =
             [this] {
                 mirror->show_as([](dispenser_state& d) {
                     d.work_busy = 0;
                     d.work_wplace = 0;
                 });
             },
         .during =
             [this] {
                 EXPECT_TRUE(wait_line("@!WPWRK;", 2));
                 mirror->show_as(nullptr);
                 mirror->sync();
             }},
        // The controller goes away with the start's answer, and the segment shows the dispenser running only
        // once the run is failing to reach it again: the record read after the last attempt decides. The
        // controller is back for the payment once the run follows the fill.
        {.what = "start carried out, answer lost, the controller away until the fill ran",
         .post_paid = false,
         .command = "PSET",
         .f = fault::then_port_down(fault::execute_then_close()),
         .run = {{"REGM", "PSET"}, {"REGM", "WPWRK", "PRNQ"}},
         .before = [this] { mirror->pause(true); },
         .during =
             [this] {
                 EXPECT_TRUE(wait_logged("Не удалось подключиться к серверу Zarnik (0/3)"));
                 mirror->pause(false);
                 mirror->sync();
                 EXPECT_TRUE(wait_logged("не получен, но ТРК запущена"));
                 st->emu()->refuse_connections(false);
             }},
        // No customer lifts the nozzle; the start time-out's STOP is answered but not carried out, the
        // dispenser turns out to have finished a fill meanwhile, and the controller closes the link after the
        // time-out's TSTBD. Under a driver without locks the answer of the TSTBD after following decides the
        // settlement, except for E100 Neo, which settles such a fill whatever it answers.
        {.what = "fill finished after the start time-out, link closed after its TSTBD, old driver",
         .post_paid = false,
         .command = "STOP",
         // Answered 1 s late, so that the dispenser shows the finished fill well before the run looks.
         .f = fault::after(std::chrono::milliseconds(1000),
                           fault::raw({emulator::reply_line("STOP", "RES=1;TCOD=0;TXT=;")})),
         .run = {{"REGM", "PSET", "STOP", "TSTBD"}, {"REGM", "TSTBD", "PRNQ"}},
         .then = {{"TSTBD", fault::reply_then_close()}},
         .during =
             [this] {
                 EXPECT_TRUE(wait_line("@!STOP;"));
                 st->emu()->model().update(1, [](dispenser_state& d) {
                     d.status = 11;
                     d.volume = 2000;
                     d.amount = 10420;
                 });
             },
         .driver = 1,
         .settings = {{"trk_start_wait", 1}},
         .tune = [](station_config& c) { c.nozzle_delay_ms = -1; },
         .only = {"PROIL", "KEDROL"}},
    };
    for (const auto& p : plugins()) {
        for (const auto& r : rows) {
            if (!r.only.empty() && r.only.count(p.name) == 0) continue;
            SCOPED_TRACE(std::string(p.name) + ": " + r.what);
            const auto [body, first] = take_order(p, r.post_paid, r.driver, r.settings, r.tune);
            st->emu()->fault_on(r.command, r.f);
            for (const auto& [command, f] : r.then) st->emu()->fault_on(command, f);
            if (r.before) r.before();

            auto run = exec_async(body);
            if (r.during) r.during();
            ASSERT_EQ(run.get().status, 200);
            EXPECT_EQ(one_final(p, true)["vol"], "2.000000");
            EXPECT_EQ(connections_from(first), r.run);
            EXPECT_TRUE(wait_status(1, 3, 3000)) << st->emu()->model().dispenser(1).status;
            EXPECT_TRUE(unlocked());
            EXPECT_EQ(st->record(1).orderTagged, 0);
            TearDown();
        }
    }
}

}  // namespace
