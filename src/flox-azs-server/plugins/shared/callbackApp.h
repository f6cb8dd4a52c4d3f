// The callback sub-application shared by the payment plugins ("<mount>/callback"): the provider asks the
// station to authorise an order ("/auth": the station checks the order, answers, then fetches the order token
// from the provider and writes it into the dispenser record), to cancel an order ("/canceled": the station
// answers, brings the dispenser to rest and reports the outcome), or to push its price list or configuration
// ("/prices", "/station"); "/volume" answers 503 and the bare path 412. A plugin makes it over its own plugin
// object (settings, keys, API name) and passes its choices: the POST helper every provider post goes
// through and the refusal texts.
// Thread-safety: one request at a time per object (the HTTP layer's pool makes more objects under load); the
// plugin and the server object are only read, the dispenser record is written only under its record lock.
// The handlers keep their worker thread after answering, for the work and the reports they describe.
#pragma once

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/except/Exception.h"
#include "common/web/application.h"
#include "common/web/http.h"
#include "common/zarnik/zarnikCtl.h"
#include "flox-azs-server/plugins/shared/credentials.h"
#include "flox-azs-server/plugins/shared/pluginBase.h"
#include "flox-azs-server/plugins/shared/providerTransport.h"

namespace floxen {
namespace plug {
namespace shell {

// What a plugin chooses for its callback sub-application.
struct callback_choices {
    // The POST helper of every provider post of the sub-application: (url, body, reply, timeout seconds) ->
    // the HTTP status of the answer, 503 for an empty url, 500 when no transfer was possible. Empty: the
    // plugin's transport (pluginBase::upstream) logged under getLogId("/callback/upstream").
    transport_fn post;
    // Refusal texts of "/auth" (its parse, missing-body, apikey and appName texts also serve "/canceled") and
    // of "/prices" and "/station". Borrowed; must outlive the sub-application.
    const credential_rules* auth_rules = &reference_rules(endpoint::callback_auth);
    const credential_rules* push_rules = &reference_rules(endpoint::callback_push);
};

class callbackApp : public web::application {
public:
    // Routes (all methods, whole remaining path): "" default_response, "/auth" get_auth, "/canceled"
    // get_cancel, "/volume" get_volume, "/prices" get_pricelist, "/station" get_station_config; any other
    // path is not found. URL names "", "auth", "canceled", "volume", "prices", "station".
    explicit callbackApp(pluginBase& plugin, callback_choices choices = {});
    ~callbackApp() override;

    // 412, no body.
    virtual void default_response();
    // See shell::from_raw_post_data: err 42 empty, 5 not JSON, else 0.
    nlohmann::json from_raw_post_data(const std::pair<void*, size_t>& raw, int& err);
    // One provider post through the plugin's POST helper (callback_choices::post).
    int __upstream_data(const std::string& url, const nlohmann::json& data, std::string& reply, int timeout);

    // Authorisation request. Refusals: 500 body not JSON, 412 no body (every method but POST), 407 apikey /
    // appName / keys, 400 order fields or trk, 500 segment or Zarnik server, 402 price, 400 dispenser not
    // ready; each {"err": status, "msg": text}. Accepted: 200 {"msg": ...}; then the token request to
    // baseurl "/order/auth?apikey=" and, for a 200 answer with a "token", the tag AUTH with the token in the
    // dispenser record. The token is a secret: it shows in no log line.
    virtual void get_auth();
    // Cancellation request. 407 keys or appName, 400 order fields or trk, 500 segment or Zarnik server, 400
    // another dispenser number, 200 with {"err": 200, "msg": why} when no cancellation is needed. Accepted:
    // 200 {"id", "msg", "orderId"}; then the tag is marked STOPTRK, the dispenser is brought to rest in at
    // most `waits.cycles` cycles, the tag is removed and the completed or cancelled report is sent.
    virtual void get_cancel();
    // 503, no body.
    virtual void get_volume();
    // Pushes: 200 with no body once the keys pass (refusals: 500, 412, 407 with no body); then the price list
    // or configuration document is built from the Zarnik server's configuration and posted to baseurl
    // "/callback/prices?key=" or "/callback/station?key=" with the presented keys.
    virtual void get_pricelist();
    virtual void get_station_config();

    // The reports and pushes; keys / apikey go percent-encoded into the query, data is sent unchanged, reason
    // only goes into the log. Only status 200 delivers; a lost report is logged at error level.
    void _send_completed(const std::string& apikey, const nlohmann::json& data);
    void _send_canceled(const std::string& apikey, const nlohmann::json& data, const std::string& reason);
    void _send_prices_data(const std::string& keys, const nlohmann::json& data);
    void _send_config_data(const std::string& keys, const nlohmann::json& data);

    // Counts and times of the posts (attempts, seconds of pause before every attempt but the first, seconds
    // per attempt); fixed by the protocol, a test may shorten them.
    using attempt_plan = shell::attempt_plan;
    int auth_timeout = 10;
    attempt_plan completed_plan{10, 5, 10};
    attempt_plan canceled_plan{10, 3, 10};
    attempt_plan push_plan{5, 3, 10};
    // Waits of the handlers in milliseconds; fixed by the protocol, a test may shorten them.
    struct wait_plan {
        int unpaid_confirm = 1000;  // "/auth": second look at a dispenser awaiting payment
        int cycles = 10;            // "/canceled": most cycles of controller commands
        int command_wait = 1000;    // after a refused STOP or TSTBD, and before reading the state
        int settle_wait = 500;      // a dispenser still moving, or a refused zero-volume settlement
    };
    wait_plan waits;

protected:
    // The frame of both pushes.
    void serve_push(bool prices);
    // Status, the compact JSON `body`, then the answer is sent.
    static void answer_json(web::http::context& ctx, int status, const nlohmann::json& body);
    // {"err": status, "msg": text} with that status.
    static void answer_refusal(web::http::context& ctx, int status, const std::string& text);
    static void pause_ms(int ms);

    pluginBase& plugin;
    callback_choices choices;

private:
    // The steps of "/auth" and "/canceled". A check step throws common::except::ExceptionHTTP with the refusal;
    // the handler answers it. The records are defined beside their handler.
    struct auth_order;
    struct cancel_order;
    struct cancel_work;

    // The refusal of `e`: logged at error level and answered with its status.
    static void refuse(web::http::context& ctx, const std::string& module, const common::except::ExceptionHTTP& e);

    // "/auth": the body and the keys, then the order's fields.
    auth_order check_auth_request(const nlohmann::json& body, int err, const std::string& module,
                                  const std::string& queryKey, const std::string& nodeKey);
    // The dispenser's live record in the segment (attached first when it is not yet).
    zarnik::data::trkState_t* auth_record(const auth_order& order);
    // The order's price against the station's, asked on the request's own connection.
    void check_auth_price(zarnik::ctl::zarnikCtl& own, const auth_order& order);
    // The record is the order's dispenser and free for it (a fill awaiting payment only for its own post-paid
    // transaction, after a second look).
    void check_auth_dispenser(const zarnik::data::trkState_t& rec, const auth_order& order);
    // The token request to the provider: its HTTP status and its answer (null when no body came).
    int request_order_token(const std::string& module, const auth_order& order, const std::string& nodeKey,
                            nlohmann::json& answer);
    // The token of a delivered answer, or empty with the failure logged.
    static std::string order_token(const std::string& module, int status, const nlohmann::json& answer);
    // The tag AUTH with the order's texts and token in the record, under its lock.
    void store_auth_tag(const std::string& module, zarnik::data::trkState_t* rec, const auth_order& order,
                        const std::string& token);

    // "/canceled": the body, the keys, then the order's fields.
    cancel_order check_cancel_request(const nlohmann::json& body, int err, const std::string& module,
                                      const std::string& queryKey, const std::string& nodeKey);
    // The segment and the request's own connection; returns the controller's driver version.
    int prepare_cancel(zarnik::ctl::zarnikCtl& own);
    // The dispenser's live record, when the order on it still needs cancelling (a refusal with status 200
    // says why not).
    zarnik::data::trkState_t* cancel_record(const cancel_order& order);
    // Marks the tag STOPTRK under the record lock; without the lock the work goes on unmarked.
    void mark_stopping(zarnik::data::trkState_t* rec);
    // The cycles that bring the dispenser to rest, at most `waits.cycles`.
    void bring_to_rest(const std::string& module, zarnik::ctl::zarnikCtl& own, const cancel_order& order,
                       cancel_work& work);
    // One cycle; true when the work is over.
    bool cancel_cycle(zarnik::ctl::zarnikCtl& own, const cancel_order& order, cancel_work& work);
    // A fill awaiting settlement (status 11): paid when payment is allowed, else released at zero volume.
    bool settle_fill(zarnik::ctl::zarnikCtl& own, const cancel_order& order, cancel_work& work,
                     zarnik::data::cntlMsgResult& res);
    bool settle_empty(zarnik::ctl::zarnikCtl& own, const cancel_order& order, cancel_work& work);
    // The completed or cancelled report of the work, its time T.
    void report_cancel(const std::string& module, const cancel_order& order, const cancel_work& work, double T);
};

}  // namespace shell
}  // namespace plug
}  // namespace floxen
