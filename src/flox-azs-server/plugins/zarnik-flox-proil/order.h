// The "/order" sub-application of the PROIL plugin: the two handlers, order intake ("/order") and order
// execution ("/order/fueling"), on the shared engines with PROIL's choices, and the four provider
// notifications of an order's run (cancelled, delivered volume, user message, completed) over the plugin's
// transport.
// Thread-safety: an order object serves one request at a time; the notifications block their calling thread
// for all their attempts and pauses.
#pragma once

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/web/application.h"
#include "flox-azs-server/plugins/shared/orderReports.h"
#include "flox-azs-server/plugins/shared/providerTransport.h"
#include "flox-azs-server/plugins/shared/orderExec.h"

namespace floxen {
namespace plug {
namespace proil {

class zarnikProilPay;

// PROIL's choices for the intake and execution engines; `reports` are the run's reports.
shell::intake_choices proil_intake_choices(const zarnikProilPay& plugin);
shell::exec_choices proil_exec_choices(const zarnikProilPay& plugin, shell::order_reports reports);

// The notification plans (cancel_plan, volume_plan, message_plan, complete_plan) are the shared fixed ones.
class order : public web::application, public shell::order_report_plans {
public:
    // Keeps the plugin reference; routes "" to do_order_create and "/fueling" to do_order_exec (any method);
    // URL names "" and "fueling". Any other path under "/order" has no route.
    explicit order(zarnikProilPay& plugin);

    // Order intake: the shared intake engine with PROIL's words, texts and rules. Always answers itself.
    void do_order_create();
    // Order execution: the shared execution engine with PROIL's reports; returns when the run has ended.
    void do_order_exec();

    // See shell::from_raw_post_data: err 42 empty, 5 not JSON, else 0.
    nlohmann::json from_raw_post_data(const std::pair<void*, size_t>& raw, int& err);

    // One POST through the plugin's transport, logged under flox/PROIL/order/upstream: the HTTP status, 503
    // for an empty url, 500 when no transfer was possible.
    int __upstream_data(const std::string& url, const nlohmann::json& data, std::string& reply, int timeout);

    // The order notifications; apikey is the order's provider key, data the caller's body, sent unchanged.
    // Attempts, pause, time-out: cancel 10, 5 s, 10 s; volume 1, -, 5 s; message 1, -, 5 s; complete 10, 5 s,
    // 10 s. Only status 200 delivers; a lost report is logged at error level and the caller goes on.
    void _send_canceled(const std::string& apikey, const nlohmann::json& data, const std::string& reason);
    void _send_volume(const std::string& apikey, const nlohmann::json& data, double volume);
    void _send_message(const std::string& apikey, const nlohmann::json& data, const std::string& text);
    void _send_completed(const std::string& apikey, const nlohmann::json& data);

    using attempt_plan = shell::attempt_plan;

private:
    // The report paths of this protocol and this object's POST helper.
    shell::order_report_route report_route();

    zarnikProilPay& plugin;
};

}  // namespace proil
}  // namespace plug
}  // namespace floxen
