// The "/order" sub-application of the Kedrol plugin (both builds): order intake ("/order") and execution
// ("/order/fueling") on the shared engines with Kedrol's choices, the order-data request ("/order/get"),
// which checks the caller and refuses the operation, and the four reports of an order's run. The
// cancellation and completion reports are sent in resend rounds until the provider takes them, the round
// limit is reached or the report's time to live has passed; volume and message reports are sent once.
// Thread-safety: an order object serves one request at a time; the reports block their calling thread
// for all their rounds, attempts and waits (a final report up to days with the default settings).
#pragma once

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/web/application.h"
#include "flox-azs-server/plugins/shared/orderExec.h"
#include "flox-azs-server/plugins/shared/orderIntake.h"
#include "flox-azs-server/plugins/shared/orderReports.h"

namespace floxen {
namespace plug {
namespace kedrol {

class zarnikKedrolPay;

// The order as the provider sends it: the four keys from the query list "apikey" as defaults of the body
// members of the same names, the other members read with the typed JSON readers. The request's trannum is
// also its post-payment identifier.
shell::order_fields read_order(const std::string& query_apikey, const nlohmann::json& body);

// Kedrol's choices for the intake and execution engines (both builds); `reports` are the run's reports.
shell::intake_choices kedrol_intake_choices(const zarnikKedrolPay& plugin);
shell::exec_choices kedrol_exec_choices(const zarnikKedrolPay& plugin, shell::order_reports reports);

class order : public web::application {
public:
    // Keeps the plugin reference; routes, for POST only, "" to do_order_create, "/fueling" to
    // do_order_exec and "/get" to get_order_status.
    explicit order(zarnikKedrolPay& plugin);

    // Another method than POST finds no route (404), whatever the path.
    void main(std::string path) override;

    // Order intake: always answers itself.
    void do_order_create();
    // The order-data request: the caller's checks, then 403 "Операция не поддерживается".
    void get_order_status();
    // Order execution: answers at once, returns when the run's final report has ended.
    void do_order_exec();

    // One POST through the plugin's transport, logged under .../order/upstream: the HTTP status, 503 for an
    // empty url, 500 when no transfer was possible. A time-out not above 0 is the plugin's send_timeout().
    int __upstream_data(const std::string& url, const nlohmann::json& data, std::string& reply, int timeout);

    // The reports; apikey is the order's provider key (percent-encoded into the URL), data the run's body,
    // sent unchanged. Canceled and completed: resend rounds; volume and message: one attempt.
    void _send_canceled(const std::string& apikey, const nlohmann::json& data, const std::string& reason);
    void _send_completed(const std::string& apikey, const nlohmann::json& data);
    void _send_volume(const std::string& apikey, const nlohmann::json& data, double volume);
    void _send_message(const std::string& apikey, const nlohmann::json& data, const std::string& text);

private:
    // Where the reports go, through __upstream_data.
    shell::order_report_route report_route();

    zarnikKedrolPay& plugin;
};

}  // namespace kedrol
}  // namespace plug
}  // namespace floxen
