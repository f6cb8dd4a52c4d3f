// The working set of one order execution run and its steps, shared by orderExec.cpp (checks, answer,
// start, follow) and orderExec_end.cpp (payment, completion, cancellation). Internal to the engine; one run
// is used by its request's thread alone.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "common/web/http.h"
#include "common/zarnik/zarnikCtl.h"
#include "flox-azs-server/plugins/shared/orderExec.h"

namespace floxen {
namespace plug {
namespace shell {

enum class phase_t { start, cancel, follow, complete };

// Writes member = word(v) into j when the plugin has words.
inline void put_word(nlohmann::json& j, const std::string& member, const std::function<std::string(int)>& word, int v) {
    if (word) j[member] = word(v);
}

struct exec_run {
    const exec_choices& c;
    floxen::floxen_server& server;
    order_fields o;
    std::unique_ptr<zarnik::ctl::zarnikCtl> own;
    zarnik::data::trkState_t* rec = nullptr;
    int drvVer = -1;
    int err = 0;
    zarnik::data::cntlMsgResult res;
    phase_t phase = phase_t::start;
    int ordStatus = ord_state::canceled;
    int errStatus = ord_error::internal;
    int reasonId = ord_reason::internal;
    std::string cancelReason;
    std::string pendingMsg;
    bool pending = false;
    std::string trannumText;
    nlohmann::json body = nlohmann::json::object();
    bool answered = false;    // the early answer went out
    bool paymentTried = false;
    // The run's registration got no answer: the link may have gone with it, and what the intake took at the
    // controller (the reservation, the preliminary lock) is still held.
    bool registrationLost = false;
    int tagState = 0;  // the order tag's state as the request found it (the intake's road: CREATED, PAYWAITING)
    bool reportStarted = false;  // the final report is on its way: never a second one

    exec_run(const exec_choices& ch, floxen::floxen_server& s)
        : c(ch), server(s), errStatus(ch.codes.initial.error), reasonId(ch.codes.initial.reason) {}

    // Registration, the early answer and the notification body.
    void prepare_and_answer(web::http::context& ctx);
    // From the state at the start to the final report.
    void run();
    // The dispenser's state once it is known and has settled (about 5 s at most).
    int settled_start_state();
    // Sets the phase, the state, the codes and the reason or pending message the state `S` calls for.
    void classify_start_state(int S);
    bool start_dispenser();
    // After a start command that got no answer: waits up to `ms` for the record to show a dispenser that
    // started (nozzle, delivery and end-of-fill states), which only a start leads to from the reservation.
    bool started_unanswered(int ms);

    // Following the fill until it ends (phase complete) or the run is to be cancelled (phase cancel).
    void follow();
    // The follow loop's own variables.
    struct follow_loop {
        bool delivery = false;  // fuel has been seen flowing
        long msgTimer = 0;      // the last user message, in whole seconds (0: the first goes out at once)
        long volTimer = 0;      // the last volume report
        long startBase = 0;     // the tag's time, from which the start time-out counts
        double lastVol = 0;     // the last reported volume and amount
        double lastSum = 0;
        int seenStatus = -1;  // the state and volume last seen change, for the idle bound
        long long seenVolume = 0;
        std::chrono::steady_clock::time_point lastChange;
    };
    // The state reported from here on, and the message the state at the start left pending.
    void enter_follow();
    follow_loop start_follow_loop() const;
    // Each returns true when it ended the loop (the phase says how).
    bool idle_too_long(follow_loop& f, int S);
    void on_delivery(follow_loop& f);            // 7, 8, 9: the volume report when due
    bool on_waiting(follow_loop& f, int S);      // 4, 5, 6, 14: user messages, the start time-out
    bool fill_ended();                           // 11 held for 1.5 s: paid for, or a zero fill cancelled
    bool reset_held();                           // 2 or 3 held for 1 s
    // The pending message report with the current state.
    void send_message();
    // The phase cancel with its reason and codes.
    void end_with(const std::string& reason, const cancel_code& code);

    // End sequences (orderExec_end.cpp).
    void immediate_cancel();
    // Gives back what the intake took at the controller for this order: the preliminary payment lock of a
    // fill that waits for payment, or else the reservation. Once, after a connection check.
    void give_back_intake_hold();
    bool pay_at_start();  // false: its preconditions do not hold, the run follows the dispenser
    void cancel_before_follow();
    void cancel_start_failure();
    void start_timeout();
    void cancel_after_follow();
    void pay_after_delivery();
    // After an exception in the run: stop, settle a fuelled dispenser, clear the tag, one cancellation.
    void abandon();

    // Helpers.
    static std::string now_text();
    std::string label_o() const;
    std::string label_t() const;
    static bool fire(long& last, int interval);
    // The connection check of a pass; false (logged) when the controller cannot be reached.
    bool check_ctl();
    // The payment lock (set 1, 0 reset) into `reply`; under a driver with locks the connection is checked
    // first, since the run's link may have been idle for the whole fill.
    int pmt_lock(int set, zarnik::data::cntlMsgResult& reply);
    // Clears the reply and err, runs one command, returns its RES.
    int cmd(const std::function<int(zarnik::data::cntlMsgResult&, int&)>& f);
    static double parse_double(const nlohmann::json& v);
    void set_end_time();
    // The amount of `litres` as the plugin's reports state it.
    double fill_amount(double litres) const;
    // NozzleId into the body when the plugin's reports carry it.
    void add_nozzle();
    bool lock_eligible() const;
    // Whether the record names the run's workplace as the payment lock's (`busy`: and shows the lock set),
    // giving the agent up to 0.5 s to mirror a lock the controller has just set.
    bool lock_shown_held(bool busy);
    // The payment lock (set 1) before the receipt after following, into res: its result, 1 also for a lock
    // that got no answer but shows held; one that got no answer and does not show is sent once more.
    int lock_for_receipt();
    // "reasonid" of a cancellation: the plugin's fixed word, or the word of `reason`.
    void reasonid_to_body(int reason);
    void clear_tag();
    void close_ctl();
    void send_completed(double vol, double sum);
    void send_canceled();
};

}  // namespace shell
}  // namespace plug
}  // namespace floxen
