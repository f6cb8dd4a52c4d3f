// The resend rounds of a final report with a transport, clock and sleep of the test's: which rounds run,
// how long each wait is, and where the round limit and the deadline end the report.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "flox-azs-server/plugins/shared/providerTransport.h"

namespace {

using floxen::plug::shell::notification;
using floxen::plug::shell::round_lines;
using floxen::plug::shell::round_plan;

struct outcome {
    int posts = 0;
    std::vector<int> waits;
    bool delivered = false;
};

// Rounds of one attempt each against a provider that accepts only post number `accept_at` (0: never).
outcome run(round_plan plan, int accept_at, long start = 1000) {
    outcome out;
    long clock = start;
    plan.now = [&clock] { return clock; };
    plan.sleep = [&](int s) {
        out.waits.push_back(s);
        clock += s;
    };
    notification n;
    n.module = "test/rounds";
    n.url = "http://127.0.0.1:1/order/canceled";
    n.attempts = 1;
    round_lines lines;
    lines.next_round = "next ";
    lines.round = "round";
    const auto r = floxen::plug::shell::send_in_rounds(n, plan, lines,
                                                       [&](const std::string&, const nlohmann::json&, std::string&, int) {
                                                           ++out.posts;
                                                           return out.posts == accept_at ? 200 : 503;
                                                       });
    out.delivered = r.delivered();
    return out;
}

round_plan plan_of(int wait, bool grow, int step, int max_wait, int limit, long deadline) {
    round_plan p;
    p.wait = wait;
    p.grow = grow;
    p.step = step;
    p.max_wait = max_wait;
    p.round_limit = limit;
    p.deadline = deadline;
    return p;
}

TEST(KedrolRounds, WaitsLimitsAndDeadline) {
    struct row {
        const char* what;
        round_plan plan;
        int accept_at;
        int posts;
        std::vector<int> waits;
        bool delivered;
    };
    const long far = 1000 + 100000;
    const std::vector<row> rows = {
        {"defaults, three rounds by the limit", plan_of(120, true, 300, 1200, 3, 0), 0, 3, {120, 420}, false},
        {"growth up to the maximum", plan_of(120, true, 300, 1200, 7, 0), 0, 7, {120, 420, 720, 1020, 1200, 1200},
         false},
        {"no growth", plan_of(120, false, 300, 1200, 4, 0), 0, 4, {120, 120, 120}, false},
        {"maximum below the first wait", plan_of(120, true, 300, 60, 4, 0), 0, 4, {120, 60, 60}, false},
        {"a limit of one: no wait", plan_of(120, true, 300, 1200, 1, 0), 0, 1, {}, false},
        {"accepted in round three", plan_of(1, true, 1, 2, 0, far), 3, 3, {1, 2}, true},
        {"deadline passed: exactly one round", plan_of(120, true, 300, 1200, 0, 500), 0, 1, {}, false},
        // The deadline is read before each wait: at 1020 it is not yet reached, so a last round starts at 1030.
        {"deadline tested before the wait", plan_of(10, false, 0, 10, 0, 1025), 0, 4, {10, 10, 10}, false},
        {"the limit wins over the deadline", plan_of(10, false, 0, 10, 2, 500), 0, 2, {10}, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        const outcome o = run(r.plan, r.accept_at);
        EXPECT_EQ(o.posts, r.posts);
        EXPECT_EQ(o.waits, r.waits);
        EXPECT_EQ(o.delivered, r.delivered);
    }
}

}  // namespace
