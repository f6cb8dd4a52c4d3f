// "/callback/canceled" against the emulator, the agent and the fake provider: the refusals that need no
// cancellation, then each state the work tells apart (not started, running, fuelled awaiting payment with and
// without volume, payment held elsewhere) with the controller lines it sends and the report it makes; a
// second cancellation while the first holds STOPTRK; a cancellation during a running order execution, where
// both act on the dispenser and both report; a controller that never stops and a report retried.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "rig.h"

namespace {

using nlohmann::json;
using zarnik::data::field_text;

json cancel_body(int trk, const std::string& id, const std::string& orderid, const json& trannum) {
    json b = cbtest::keyed_body({{"id", id}, {"orderid", orderid}, {"trk", trk}});
    if (!trannum.is_null()) b["trannum"] = trannum;
    return b;
}

std::size_t count_lines(const std::vector<std::string>& lines, const std::string& prefix) {
    return static_cast<std::size_t>(std::count_if(
        lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

json accepted_body(const std::string& id, const std::string& orderid) {
    return {{"id", id}, {"msg", "Принят запрос на ОТМЕНУ ЗАКАЗА"}, {"orderId", orderid}};
}

// A reserved dispenser n (state 10) tagged with the order; returns its transaction number.
int reserved_and_tagged(cbtest::rig& r, int n, const std::string& id, zarnik::data::order_status_type state) {
    auto rep = r.emu().model().reserve(n, 95, 1, r.st().server().ctl.get_wplace());
    EXPECT_EQ(rep.res, 1);
    const int tran = r.emu().model().dispenser(n).trannum;
    EXPECT_TRUE(cbtest::wait_for([&] { return r.record(n).status == 10 && r.record(n).trannum == tran; }));
    r.tag(n, id, "ext-" + id, state);
    return tran;
}

// The report body members every report carries.
void expect_report_members(const json& b, const std::string& id, const std::string& trannum) {
    EXPECT_EQ(b.value("id", ""), id);
    EXPECT_EQ(b.value("orderId", ""), "ext-" + id);
    EXPECT_EQ(b.value("trannum", ""), trannum);
    EXPECT_EQ(b.value("appName", ""), "PROIL");
    EXPECT_EQ(b.value("apikey", ""), "A1");
    EXPECT_EQ(b.value("proxykey", ""), proiltest::kProxy);
    EXPECT_EQ(b.value("nodekey", ""), proiltest::kNode);
    EXPECT_EQ(b.value("nodeapikey", ""), proiltest::kKey);
    EXPECT_TRUE(b.contains("StationDateEnd"));
    EXPECT_EQ(b.value("StationDateEndUTC", "").back(), 'Z');
    EXPECT_NE(b.value("StationTimeUTC", "").find('.'), std::string::npos);
}

// The registration on the connection made after a lost link is answered 1.5 s late, so that the agent shows
// what the command that lost its answer did before the next cycle reads the record.
void answer_the_reconnection_late(cbtest::rig& r) {
    r.emu().fault_on("REGM", zarnik::emu::fault::delayed(std::chrono::milliseconds(0)));
    r.emu().fault_on("REGM", zarnik::emu::fault::delayed(std::chrono::milliseconds(1500)));
}

void expect_untagged(cbtest::rig& r, int n) {
    EXPECT_EQ(r.record(n).orderTagged, 0);
    EXPECT_EQ(field_text(r.record(n).orderTagId), "");
    EXPECT_EQ(r.record(n).orderTagState, 0);
}

TEST(ProilCallbackCancel, RequestsThatNeedNoCancellation) {
    cbtest::rig r;
    const int tran2 = reserved_and_tagged(r, 2, "o2", zarnik::data::CREATED);
    const int tran3 = reserved_and_tagged(r, 3, "o3", zarnik::data::COMPLETED);
    auto cb = r.make_callback();
    r.emu().clear_received();

    const std::string keysFail = "Ошибка подключения к АЗС (не прошла проверка авторизации)";
    json lower = cancel_body(2, "o2", "ext-o2", std::to_string(tran2));
    lower["appName"] = "proil";
    json wrongProxy = cancel_body(2, "o2", "ext-o2", std::to_string(tran2));
    wrongProxy["proxykey"] = "P-other";
    struct row {
        const char* what;
        json body;
        bool query_keys;
        int status;
        std::string msg;
    };
    const std::vector<row> rows = {
        {"no keys", cancel_body(2, "o2", "ext-o2", std::to_string(tran2)), false, 407, keysFail},
        {"wrong proxykey", wrongProxy, true, 407, keysFail},
        {"appName in lower case", lower, true, 407, "Неверно указана платежная система для авторизации"},
        {"no id", cancel_body(2, "", "ext-o2", "1"), true, 400, "Номер заказа не указан"},
        {"no orderid", cancel_body(2, "o2", "", "1"), true, 400, "Номер заказа платежной системы не указан"},
        {"no trk", cbtest::keyed_body({{"id", "o2"}, {"orderid", "x"}}), true, 400, "Не указан номер ТРК для заказа"},
        {"trk of letters", cbtest::keyed_body({{"id", "o2"}, {"orderid", "x"}, {"trk", "abc"}}), true, 400,
         "Номер ТРК указан не верно"},
        {"trk 0", cancel_body(0, "o2", "x", "1"), true, 500, "Ошибка получения данных из SharedMem"},
        {"dispenser at rest", cancel_body(1, "o1", "x", "0"), true, 200, "ТРК уже остановлена. Отмена не требуется"},
        {"no trannum", cancel_body(2, "o2", "ext-o2", nullptr), true, 200,
         "На ТРК Номер транзакции не совпадает. Отмена не требуется"},
        {"other trannum", cancel_body(2, "o2", "ext-o2", std::to_string(tran2 + 5)), true, 200,
         "На ТРК Номер транзакции не совпадает. Отмена не требуется"},
        {"other order", cancel_body(2, "o9", "ext-o9", std::to_string(tran2)), true, 200,
         "На ТРК отсутствует указанный заказ. Отмена не требуется"},
        {"order already completed", cancel_body(3, "o3", "ext-o3", std::to_string(tran3)), true, 200,
         "ТРК уже в процессе остановки. Отмена не требуется"},
    };
    for (const row& w : rows) {
        SCOPED_TRACE(w.what);
        const std::string target = std::string("/canceled") + (w.query_keys ? cbtest::apikey_query() : "");
        proiltest::answer a = cbtest::call(*cb, "POST", target, w.body.dump());
        EXPECT_EQ(a.status, w.status);
        EXPECT_EQ(a.body, json({{"err", w.status}, {"msg", w.msg}}).dump());
        EXPECT_EQ(a.header("Content-Type"), "application/json");
        EXPECT_TRUE(r.logs().contains("flox/PROIL/callback/cancel, error: " + w.msg));
    }
    EXPECT_EQ(r.provider().request_count(), 0u);
    EXPECT_EQ(count_lines(r.emu().received_all(), "@!STOP"), 0u);
    EXPECT_EQ(r.record(2).orderTagState, zarnik::data::CREATED);
    EXPECT_EQ(r.record(3).orderTagState, zarnik::data::COMPLETED);
    EXPECT_TRUE(proiltest::no_keys_in(r.logs().lines()));
}

// An id longer than the tag field is stored cut; cancelling by the full id must still find and clear it.
TEST(ProilCallbackCancel, OrderWithAnIdLongerThanTheTagIsCancelled) {
    cbtest::rig r;
    const std::string id(130, 'o');
    const int tran = reserved_and_tagged(r, 1, id, zarnik::data::CREATED);
    ASSERT_EQ(field_text(r.record(1).orderTagId), std::string(119, 'o'));
    auto cb = r.make_callback();
    json body = cancel_body(1, id, "ext-" + id, std::to_string(tran));
    proiltest::answer a = cbtest::call(*cb, "POST", "/canceled" + cbtest::apikey_query(), body.dump());
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, accepted_body(id, "ext-" + id).dump());
    EXPECT_EQ(r.emu().model().dispenser(1).status, zarnik::emu::st_idle);
    expect_untagged(r, 1);
}

TEST(ProilCallbackCancel, NotStartedOrderIsReleasedAndReportedCancelled) {
    cbtest::rig r;
    const int tran = reserved_and_tagged(r, 1, "o1", zarnik::data::CREATED);
    auto cb = r.make_callback();
    r.emu().clear_received();
    json body = cancel_body(1, "o1", "ext-o1", std::to_string(tran));
    body["reason"] = "client";

    proiltest::answer a = cbtest::call(*cb, "POST", "/canceled" + cbtest::apikey_query(), body.dump());
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, accepted_body("o1", "ext-o1").dump());

    const auto lines = r.emu().received_all();
    EXPECT_GE(count_lines(lines, "@!STOP;NUM=1;"), 1u);
    EXPECT_GE(count_lines(lines, "@!TSTBD;NUM=1"), 1u);
    EXPECT_EQ(count_lines(lines, "@!PWORK;NUM=1;TYP=2;"), 1u);
    EXPECT_EQ(count_lines(lines, "@!PRNQ"), 0u);
    EXPECT_EQ(r.emu().model().dispenser(1).status, zarnik::emu::st_idle);
    expect_untagged(r, 1);

    ASSERT_EQ(r.provider().request_count(), 1u);
    const auto rq = r.provider().requests()[0];
    EXPECT_EQ(rq.path, "/order/canceled");
    EXPECT_EQ(rq.query_param("apikey"), "A1");
    const json rep = json::parse(rq.body);
    expect_report_members(rep, "o1", std::to_string(tran));
    EXPECT_EQ(rep.value("reason", ""), "client:") << "the dispenser came to rest with no work reason";
    EXPECT_FALSE(rep.contains("vol"));
    EXPECT_TRUE(r.logs().contains("Статус 'ОТМЕНА ЗАКАЗА' Успешно отправлен [HTTP:/200]"));
    EXPECT_TRUE(proiltest::no_keys_in(r.logs().lines()));
}

// Also when the payment lock is carried out and its answer lost with the link (the lock shows in the
// segment as this workplace's, and the fill is settled on a new connection rather than left locked), and
// when the receipt is (the dispenser at rest on the same transaction says the fill was settled).
TEST(ProilCallbackCancel, RunningFillIsStoppedSettledAndReportedCompleted) {
    struct row {
        const char* what;
        const char* lost;  // the command carried out whose answer is lost with the link; null: none
    };
    for (const row& t : {row{"every answer comes", nullptr}, row{"the payment lock's answer lost", "WPWRK"},
                         row{"the receipt's answer lost", "PRNQ"}}) {
        SCOPED_TRACE(t.what);
        cbtest::rig r;
        auto& model = r.emu().model();
        ASSERT_EQ(model.start(1, 95, 1, 60000, 0, 0, r.st().server().ctl.get_wplace()).res, 1);
        ASSERT_TRUE(cbtest::wait_for([&] { return r.record(1).status == 7 && r.record(1).volume > 0; }));
        const int tran = model.dispenser(1).trannum;
        r.tag(1, "o1", "ext-o1", zarnik::data::FUELING);
        auto cb = r.make_callback();
        r.emu().clear_received();
        if (t.lost != nullptr) {
            r.emu().fault_on(t.lost, zarnik::emu::fault::execute_then_close());
            answer_the_reconnection_late(r);
        }

        proiltest::answer a = cbtest::call(*cb, "POST", "/canceled" + cbtest::apikey_query(),
                                           cancel_body(1, "o1", "ext-o1", tran).dump());
        EXPECT_EQ(a.body, accepted_body("o1", "ext-o1").dump());

        const auto lines = r.emu().received_all();
        EXPECT_GE(count_lines(lines, "@!STOP;NUM=1;"), 1u);
        // After a lost answer a cycle may ask for the lock once more before the agent shows it set.
        const std::size_t locks = count_lines(lines, "@!WPWRK;TYP=1;TRK=1;");
        EXPECT_TRUE(locks == 1 || (t.lost != nullptr && locks == 2)) << locks << ": the payment lock before the settlement";
        EXPECT_EQ(count_lines(lines, "@!PRNQ;NUM=1;TYP=5;"), 1u);
        EXPECT_EQ(model.dispenser(1).status, zarnik::emu::st_idle);
        EXPECT_EQ(model.dispenser(1).work_busy, 0);
        expect_untagged(r, 1);

        ASSERT_EQ(r.provider().request_count(), 1u);
        const auto rq = r.provider().requests()[0];
        EXPECT_EQ(rq.path, "/order/completed");
        const json rep = json::parse(rq.body);
        expect_report_members(rep, "o1", std::to_string(tran));
        EXPECT_FALSE(rep.contains("reason"));
        EXPECT_EQ(rep.value("vol", ""), rep.value("volcompleted", "-"));
        EXPECT_GT(std::stod(rep.value("vol", "0")), 0.0);
        EXPECT_TRUE(r.logs().contains("Статус 'ЗАВЕРШЕНИЕ ЗАКАЗА' Успешно отправлен [HTTP:/200]"));
    }
}

// A post-paid fill under this workplace's preliminary lock, cancelled: the payment lock is asked for and the
// receipt follows. A receipt carried out with its answer lost leaves the dispenser at rest on the same
// transaction, and the fill is reported completed; one that never went out (the lock's link was reset and
// the controller went away) settled nothing, so the same rest after the cash desk paid the fill is
// reported as the cancellation it is.
TEST(ProilCallbackCancel, FillAtRestAfterAnUnansweredReceiptIsCompletedOnlyWhenTheReceiptWentOut) {
    using zarnik::emu::fault;
    struct row {
        const char* what;
        bool receipt_sent;
    };
    for (const row& t : {row{"the receipt carried out, its answer lost", true},
                         row{"the receipt never went out, the fill paid at the cash desk", false}}) {
        SCOPED_TRACE(t.what);
        cbtest::rig r;
        auto& model = r.emu().model();
        const int wplace = r.st().server().ctl.get_wplace();
        const int tran = model.fill_unpaid(1, 95, 5000);
        model.update(1, [wplace](zarnik::emu::dispenser_state& d) {
            d.work_busy = 2;
            d.work_wplace = wplace;
        });
        ASSERT_TRUE(cbtest::wait_for([&] { return r.record(1).workBusy == 2 && r.record(1).trannum == tran; }));
        r.tag(1, "o1", "ext-o1", zarnik::data::PAYWAITING);
        auto cb = r.make_callback();
        r.emu().clear_received();
        if (t.receipt_sent) {
            r.emu().fault_on("PRNQ", fault::execute_then_close());
            answer_the_reconnection_late(r);
        } else {
            r.emu().fault_on("WPWRK", fault::then_port_down(fault::reset_connection()));
        }

        auto cancel = std::async(std::launch::async, [&] {
            return cbtest::call(*cb, "POST", "/canceled" + cbtest::apikey_query(),
                                cancel_body(1, "o1", "ext-o1", tran).dump());
        });
        if (!t.receipt_sent) {
            // While the controller is away, once the receipt has failed to go out.
            const auto receipt_failed = [&] {
                const auto l = r.logs().lines();
                const auto has = [](const char* text) {
                    return [text](const std::string& s) { return s.find(text) != std::string::npos; };
                };
                const auto receipt = std::find_if(l.begin(), l.end(), has("Расчет, печать чека"));
                return std::any_of(receipt, l.end(), has("Ошибка записи в сокет"));
            };
            const bool failed = cbtest::wait_for(receipt_failed);
            EXPECT_EQ(model.settle(1).res, 1);
            const bool shown = r.wait_status(1, 3);
            r.emu().refuse_connections(false);
            ASSERT_TRUE(failed);
            ASSERT_TRUE(shown);
        }
        EXPECT_EQ(cancel.get().body, accepted_body("o1", "ext-o1").dump());

        const auto lines = r.emu().received_all();
        EXPECT_EQ(count_lines(lines, "@!WPWRK;TYP=1;TRK=1;"), 1u);
        EXPECT_EQ(count_lines(lines, "@!PRNQ;NUM=1;TYP=5;"), t.receipt_sent ? 1u : 0u);
        EXPECT_EQ(count_lines(lines, "@!STOP;NUM=1;"), 2u) << "the second cycle finds the dispenser at rest";
        EXPECT_EQ(model.dispenser(1).status, zarnik::emu::st_idle);
        expect_untagged(r, 1);
        ASSERT_EQ(r.provider().request_count(), 1u);
        const auto rq = r.provider().requests()[0];
        EXPECT_EQ(rq.path, t.receipt_sent ? "/order/completed" : "/order/canceled");
        const json rep = json::parse(rq.body);
        expect_report_members(rep, "o1", std::to_string(tran));
        EXPECT_EQ(rep.contains("vol"), t.receipt_sent);
        EXPECT_EQ(r.logs().contains("отпуск считается оплаченным"), t.receipt_sent);
    }
}

TEST(ProilCallbackCancel, FuelledAwaitingPaymentIsSettledOrReleased) {
    cbtest::rig r;
    auto& model = r.emu().model();
    model.set_driver_version(1);
    ASSERT_TRUE(cbtest::wait_for([&] { return r.st().server().ctl.getZarDrvVer() == 1; }));
    const int tran = model.fill_unpaid(2, 95, 12500);
    ASSERT_TRUE(cbtest::wait_for([&] { return r.record(2).status == 11 && r.record(2).trannum == tran; }));
    r.tag(2, "o2", "ext-o2", zarnik::data::PAYWAITING);
    model.set_status(3, zarnik::emu::st_unpaid);  // a fill of nothing
    model.update(3, [](zarnik::emu::dispenser_state& d) {
        d.trannum = 4242;
        d.volume = 0;
    });
    ASSERT_TRUE(cbtest::wait_for([&] { return r.record(3).status == 11 && r.record(3).trannum == 4242; }));
    r.tag(3, "o3", "ext-o3", zarnik::data::PAYWAITING);
    auto cb = r.make_callback();
    r.emu().clear_received();

    // 12.5 litres with driver version 1: settled in the first cycle, no payment lock sent.
    cbtest::call(*cb, "POST", "/canceled" + cbtest::apikey_query(), cancel_body(2, "o2", "ext-o2", tran).dump());
    auto lines = r.emu().received_all();
    EXPECT_EQ(count_lines(lines, "@!STOP;NUM=2;"), 1u);
    EXPECT_EQ(count_lines(lines, "@!PRNQ;NUM=2;TYP=5;"), 1u);
    EXPECT_EQ(count_lines(lines, "@!WPWRK"), 0u);
    ASSERT_EQ(r.provider().request_count(), 1u);
    json rep = json::parse(r.provider().requests()[0].body);
    EXPECT_EQ(r.provider().requests()[0].path, "/order/completed");
    EXPECT_EQ(rep.value("vol", ""), "12.500000");
    EXPECT_EQ(rep.value("volcompleted", ""), "12.500000");
    expect_untagged(r, 2);

    // Nothing fuelled: settled, released and reported cancelled with the zero-volume reason after the client's.
    r.emu().clear_received();
    json body = cancel_body(3, "o3", "ext-o3", "4242");
    body["Reason"] = "client";
    cbtest::call(*cb, "POST", "/canceled" + cbtest::apikey_query(), body.dump());
    lines = r.emu().received_all();
    EXPECT_EQ(count_lines(lines, "@!PRNQ;NUM=3;TYP=5;"), 1u);
    EXPECT_EQ(count_lines(lines, "@!PWORK;NUM=3;TYP=2;"), 1u);
    ASSERT_EQ(r.provider().request_count(), 2u);
    EXPECT_EQ(r.provider().requests()[1].path, "/order/canceled");
    rep = json::parse(r.provider().requests()[1].body);
    EXPECT_EQ(rep.value("reason", ""), "client:Нулевой объем отпуска (отмена заказа)");
    EXPECT_FALSE(rep.contains("vol"));
    expect_untagged(r, 3);
    EXPECT_EQ(model.dispenser(3).status, zarnik::emu::st_idle);
}

TEST(ProilCallbackCancel, ASecondCancellationIsRefusedWhileTheFirstHoldsStopTrk) {
    cbtest::rig r;
    auto& model = r.emu().model();  // driver version 2: the payment lock decides
    const int tran = model.fill_unpaid(1, 95, 5000);
    model.update(1, [](zarnik::emu::dispenser_state& d) {
        d.work_busy = 1;  // the cash desk of another workplace works with the fill
        d.work_wplace = 99;
    });
    ASSERT_TRUE(cbtest::wait_for([&] { return r.record(1).workBusy == 1 && r.record(1).trannum == tran; }));
    r.tag(1, "o1", "ext-o1", zarnik::data::PAYWAITING);
    auto first = r.make_callback();
    auto second = r.make_callback();
    r.emu().clear_received();
    const std::string body = cancel_body(1, "o1", "ext-o1", tran).dump();

    proiltest::answer a1;
    std::thread t([&] { a1 = cbtest::call(*first, "POST", "/canceled" + cbtest::apikey_query(), body); });
    const bool marked = cbtest::wait_for([&] { return r.record(1).orderTagState == zarnik::data::STOPTRK; });
    proiltest::answer a2 = cbtest::call(*second, "POST", "/canceled" + cbtest::apikey_query(), body);
    t.join();
    ASSERT_TRUE(marked);
    EXPECT_EQ(a1.body, accepted_body("o1", "ext-o1").dump());
    EXPECT_EQ(a2.status, 200);
    EXPECT_EQ(a2.body, json({{"err", 200}, {"msg", "ТРК уже в процессе остановки. Отмена не требуется"}}).dump());

    // Never settled: every cycle stops and resets, none settles.
    const auto lines = r.emu().received_all();
    EXPECT_EQ(count_lines(lines, "@!STOP;NUM=1;"), 10u);
    EXPECT_EQ(count_lines(lines, "@!PRNQ"), 0u);
    EXPECT_EQ(count_lines(lines, "@!WPWRK"), 0u) << "a payment lock held elsewhere is not asked for";
    ASSERT_EQ(r.provider().request_count(), 1u) << "only the first cancellation reports";
    const json rep = json::parse(r.provider().requests()[0].body);
    EXPECT_EQ(r.provider().requests()[0].path, "/order/canceled");
    EXPECT_EQ(rep.value("reason", "").rfind("Отмена оплаты заказа (", 0), 0u) << rep.dump();
    expect_untagged(r, 1);
    EXPECT_EQ(model.dispenser(1).status, zarnik::emu::st_unpaid);
}

TEST(ProilCallbackCancel, AControllerThatNeverStopsAndAReportRetried) {
    cbtest::rig r;
    const int tran = reserved_and_tagged(r, 1, "o1", zarnik::data::CREATED);
    r.emu().fault_on("STOP", zarnik::emu::fault::refusal(0, "7", "Отказ остановки"), -1);
    fake_provider::reply fail;
    fail.status = 500;
    r.provider().enqueue(fail);
    r.provider().enqueue(fail);
    auto cb = r.make_callback();  // 3 attempts, 1 s apart
    r.emu().clear_received();

    cbtest::call(*cb, "POST", "/canceled" + cbtest::apikey_query(), cancel_body(1, "o1", "ext-o1", tran).dump());
    const auto lines = r.emu().received_all();
    EXPECT_EQ(count_lines(lines, "@!STOP;NUM=1;"), 10u);
    EXPECT_EQ(count_lines(lines, "@!TSTBD"), 0u);
    expect_untagged(r, 1);
    ASSERT_EQ(r.provider().request_count(), 3u);
    for (const auto& rq : r.provider().requests()) {
        EXPECT_EQ(rq.path, "/order/canceled");
        EXPECT_FALSE(json::parse(rq.body).contains("reason"));
    }
    EXPECT_TRUE(r.logs().contains("Ответ на отправку статуса 'ОТМЕНА ЗАКАЗА': [HTTP/500] [2/3]"));
    EXPECT_TRUE(r.logs().contains("Статус 'ОТМЕНА ЗАКАЗА' Успешно отправлен [HTTP:/200]"));
    EXPECT_TRUE(proiltest::no_keys_in(r.logs().lines()));
}

TEST(ProilCallbackCancel, DuringARunningOrderBothActAndBothReport) {
    cbtest::rig r;
    const json order = {{"appName", "PROIL"}, {"id", "o1"},      {"orderid", "ext-o1"}, {"token", "TOK-1"},
                        {"trk", 1},           {"prodcod", 92},   {"paycod", 11},        {"price", 52.1},
                        {"vol", 30}};
    const std::string q = cbtest::apikey_query();
    const proiltest::answer in = r.st().call("POST", "/order" + q, order.dump());
    ASSERT_EQ(in.status, 200) << in.body;
    // The order execution keeps its thread until its run ends.
    std::future<proiltest::answer> run =
        std::async(std::launch::async, [&] { return r.st().call("POST", "/order/fueling" + q, order.dump()); });
    const bool fuelling = cbtest::wait_for([&] { return r.record(1).status == 7 && r.record(1).volume > 0; }, 20000);
    auto cb = r.make_callback();
    proiltest::answer a;
    if (fuelling) {
        a = cbtest::call(*cb, "POST", "/canceled" + q, cancel_body(1, "o1", "ext-o1", r.record(1).trannum).dump());
    }
    ASSERT_EQ(run.wait_for(std::chrono::seconds(120)), std::future_status::ready);
    const proiltest::answer ran = run.get();
    ASSERT_TRUE(fuelling) << r.logs().all();
    EXPECT_EQ(ran.status, 200) << ran.body;
    EXPECT_EQ(a.body, accepted_body("o1", "ext-o1").dump());

    std::size_t orderReports = 0, cancelReports = 0;
    for (const auto& rq : r.provider().requests()) {
        if (rq.path == "/orders/cb/complete" || rq.path == "/orders/cb/cancel") ++orderReports;
        if (rq.path == "/order/completed" || rq.path == "/order/canceled") ++cancelReports;
    }
    EXPECT_EQ(orderReports, 1u) << "the order execution reports its own end";
    EXPECT_EQ(cancelReports, 1u) << "the cancellation reports its outcome";
    EXPECT_GE(count_lines(r.emu().received_all(), "@!STOP;NUM=1;"), 1u);
    EXPECT_TRUE(cbtest::wait_for([&] { return r.emu().model().dispenser(1).status == zarnik::emu::st_idle; }));
    expect_untagged(r, 1);
    EXPECT_TRUE(proiltest::no_keys_in(r.logs().lines()));
}

}  // namespace
