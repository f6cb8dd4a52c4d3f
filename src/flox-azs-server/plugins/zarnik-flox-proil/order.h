// The "/order" sub-application of the PROIL plugin: the order request and the order reply object that order
// intake ("/order") and order execution ("/order/fueling") share, the two handlers (PROIL's choices for the
// shared intake and execution engines), and the four provider notifications of an order's run (cancelled,
// delivered volume, user message, completed) over the plugin's transport.
// Thread-safety: the records are plain values of one request; an order object serves one request at a time;
// the notifications block their calling thread for all their attempts and pauses.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/web/application.h"
#include "common/web/http.h"
#include "common/zarnik/zarnikData.h"
#include "flox-azs-server/plugins/shared/orderReports.h"
#include "flox-azs-server/plugins/shared/providerTransport.h"
#include "flox-azs-server/plugins/zarnik-flox-proil/_states.h"

namespace floxen {
namespace plug {
namespace proil {

class zarnikProilPay;

// The order request: the four keys from the query list "apikey" as defaults of the body members of the same
// names, and the body members read with the typed JSON readers (a number may come as a string; a missing,
// null or unusable member takes the default).
struct order_request {
    std::string appName;
    std::string apikey;
    std::string proxykey;
    std::string nodekey;
    std::string nodeapikey;
    std::string token;
    std::string id;
    std::string orderid;
    std::string trannum;
    std::string postpayId;
    int trk = -1;
    int prodcod = -1;
    int paycod = -1;
    double price = 0;
    double vol = 0;
    double sum = 0;
    bool postpay = false;

    static order_request read(const std::string& query_apikey, const nlohmann::json& body);

    // price to hundredths, vol to thousandths, sum to hundredths (halves away from zero); a sum that is then
    // exactly 0 becomes price x vol rounded to hundredths.
    void normalise();
};

// Why an order's amounts are refused after normalisation.
struct amount_refusal {
    const char* text;
    __orderErrors_t error;
    __orderCancelCodes_t reason;
};

// The first of: price 0 (or below) "Не задана цена продукта" (invalidOrderPrice, stationWrongPrice); vol 0
// (or below) "Не задан объем заказа" (invalidOrderCost, stationMinOrderCost); sum 0 or below "Не задана
// cумма заказа" (invalidOrderCost, stationMinOrderCost). A negative amount is refused like a missing one,
// so it never reaches the controller. Empty when the amounts may go on. REQUIRES: normalise() ran.
std::optional<amount_refusal> check_amounts(const order_request& r);

// The reply object of the order endpoints: members present only once set; setting one again replaces it.
class order_reply {
public:
    // msg, err, errStatus, ordStatus, reasonId and HTTP: the members every refusal carries.
    void outcome(const std::string& msg, int err, __orderErrors_t error, __orderStatus_t state,
                 __orderCancelCodes_t reason, int http);
    // res, cmd, tcod, txt of a controller reply: res only while a parsed reply is held; cmd the reply's
    // command name, or `sent` when the reply carried none and `sent` is not empty; tcod and txt when not empty.
    void ctl_reply(const zarnik::data::cntlMsgResult& res, const std::string& sent);
    // timeset (local ISO 8601 with microseconds, no offset) and timesetUTC ("%f" of ts) of the registration.
    void registered_at(double ts);
    // The price-mismatch members: nodeid, action "CHPRS", prd and prs.
    void price_mismatch(const std::string& nodeid, int prd, int prs);
    // Any other member (stat, postpay, trannum).
    void set(const std::string& member, nlohmann::json value) { v_[member] = std::move(value); }

    const nlohmann::json& value() const { return v_; }
    int http() const;

    // Content-Language "ru", Content-Type "application/json", status HTTP (200 when unset), the compact JSON
    // as body; then the response is completed.
    void send(web::http::context& ctx) const;

private:
    nlohmann::json v_ = nlohmann::json::object();
};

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
