// The four reports of an order run that every payment plugin posts to its provider (cancellation, volume
// delivered so far, message for the user, completion): the report URL under the plugin's baseurl with the
// provider key and the report's values percent-encoded into the query, the attempt loop with its plan, and
// the report's log lines. A plugin passes its paths, its POST helper and its plans.
// Thread-safety: every call is self-contained and blocks its caller for its attempts and pauses; the plugin
// object is only read.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "flox-azs-server/plugins/shared/pluginBase.h"
#include "flox-azs-server/plugins/shared/providerTransport.h"

namespace floxen {
namespace plug {
namespace shell {

// Where a plugin's reports go: paths after baseurl, each followed by "?apikey=" and the key.
struct order_report_paths {
    std::string canceled;
    std::string volume;   // then "&litre=" and the volume text
    std::string message;  // then "&msg=" and the text
    std::string completed;
    // False: an empty message text leaves "&msg=" out of the URL.
    bool message_param_when_empty = true;
};

// One plugin's report route: its plugin object (base URL, log modules, expire_timeout), paths and the POST
// helper every attempt goes through.
struct order_report_route {
    const pluginBase& plugin;
    order_report_paths paths;
    transport_fn post;
};

// The counts and times of the four reports (attempts, pause before every attempt but the first, time-out of
// one attempt, in seconds): fixed by the protocols and read by no setting, so none is unbounded. A plugin's
// order sub-application carries them; a test may shorten them.
struct order_report_plans {
    attempt_plan cancel_plan{10, 5, 10};
    attempt_plan volume_plan{1, 0, 5};
    attempt_plan message_plan{1, 0, 5};
    attempt_plan complete_plan{10, 5, 10};
};

// Each posts `data` as the caller built it; only status 200 delivers, a lost report is logged at error level
// and the call returns normally. `reason` only goes into the log; `text` goes into the URL and the log.
void send_order_canceled(const order_report_route& r, const attempt_plan& plan, const std::string& apikey,
                         const nlohmann::json& data, const std::string& reason);
void send_order_volume(const order_report_route& r, const attempt_plan& plan, const std::string& apikey,
                       const nlohmann::json& data, double litres);
void send_order_message(const order_report_route& r, const attempt_plan& plan, const std::string& apikey,
                        const nlohmann::json& data, const std::string& text);
void send_order_completed(const order_report_route& r, const attempt_plan& plan, const std::string& apikey,
                          const nlohmann::json& data);

// The rounds of a final report as the plugin's settings give them: resend_wait, resend_incr_wait,
// resend_incr_step, resend_max_wait, the round limit expire_attempts, and the body's "TimeTTL" as the
// deadline (now plus expire_timeout() when the body has none that reads as a number).
round_plan final_report_rounds(const pluginBase& p, const nlohmann::json& data);

// The cancellation and the completion in resend rounds (see send_in_rounds): every round makes the
// attempts of `plan`; the lines name the order (the body's "orderid" and "id") and the round, the
// completion's also the body's "volcompleted", "StationDateEnd" and "trannum". Return when a round
// delivered or the rounds have ended.
void send_order_canceled_in_rounds(const order_report_route& r, const attempt_plan& plan, const round_plan& rounds,
                                   const std::string& apikey, const nlohmann::json& data, const std::string& reason);
void send_order_completed_in_rounds(const order_report_route& r, const attempt_plan& plan, const round_plan& rounds,
                                    const std::string& apikey, const nlohmann::json& data);

}  // namespace shell
}  // namespace plug
}  // namespace floxen
