// The "/order" sub-application of the E100 Neo plugin: order intake (POST "/order") and order execution
// (POST "/order/fueling") on the shared engines with E100's choices (vocabularies, codes, reply members,
// manual receipts, the post-payment identifier), the four provider reports of an order's run (cancellation,
// delivered volume, user message, completion) and the order POST helper they go through, which puts the
// provider's callback token into the body as "cbAuthToken".
// Thread-safety: an order object serves one request at a time; the reports block their calling thread for
// all their attempts and pauses and keep no state between calls.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "common/web/application.h"
#include "flox-azs-server/plugins/shared/orderExec.h"
#include "flox-azs-server/plugins/shared/orderIntake.h"
#include "flox-azs-server/plugins/shared/orderReports.h"
#include "flox-azs-server/plugins/shared/providerTransport.h"

namespace floxen {
namespace plug {
namespace e100neo {

class zarnikE100NeoPay;

// E100's choices for the order intake engine (words, codes, reply members, refusal lines, reader and
// rounding, the post-payment identifier, autocafe) over the plugin's settings.
shell::intake_choices e100_intake_choices(const zarnikE100NeoPay& plugin);
// E100's choices for the order execution engine over the plugin's settings, with the run's reports.
shell::exec_choices e100_exec_choices(const zarnikE100NeoPay& plugin, shell::order_reports reports);

// How the order POST helper presents its posts: the one header "Content-Type: application/json"; the
// answer's status written after "[HTTP/".
const shell::post_style& order_post_style();

// The report plans (cancel_plan, volume_plan, message_plan, complete_plan) are the shared fixed ones.
class order : public web::application, public shell::order_report_plans {
public:
    // Routes, for POST only, "" to do_order_create and "/fueling" to do_order_exec; any other method or path
    // under "/order" has no route.
    explicit order(zarnikE100NeoPay& plugin);

    // Order intake: the shared intake engine with E100's choices. Always answers itself.
    void do_order_create();
    // Order execution: the shared execution engine with E100's choices and reports; returns when the run
    // has ended.
    void do_order_exec();

    // The order POST helper: one POST to `url` of a copy of `data` whose member "cbAuthToken" holds `token`
    // when it is not empty (replacing one the body had), within `timeout` seconds, logged under
    // flox/E100NEO/order/upstream with keys and tokens masked. The HTTP status; 503 for an empty url, 500
    // when no transfer was possible.
    long __upstream_data(const std::string& url, const std::string& token, const nlohmann::json& data,
                         std::string& reply, int timeout);

    // The order reports to baseurl + "/refueling/cb/canceled", "/volume" (with "&litre="), "/message" (with
    // "&msg=" only for a non-empty text) and "/complete", each with "?apikey=" and the provider key, every
    // query value percent-encoded. apikey is the order's provider key, token its callback token (possibly
    // empty), data the caller's body. Only status 200 delivers; a lost report is logged at error level and
    // the caller goes on.
    void _send_canceled(const std::string& apikey, const std::string& token, const nlohmann::json& data,
                        const std::string& reason);
    void _send_volume(const std::string& apikey, const std::string& token, const nlohmann::json& data, double litres);
    void _send_message(const std::string& apikey, const std::string& token, const nlohmann::json& data,
                       const std::string& text);
    void _send_completed(const std::string& apikey, const std::string& token, const nlohmann::json& data);

    using attempt_plan = shell::attempt_plan;

private:
    // The report paths of this protocol, with the order POST helper carrying `token`.
    shell::order_report_route report_route(const std::string& token);

    zarnikE100NeoPay& plugin;
};

}  // namespace e100neo
}  // namespace plug
}  // namespace floxen
