#include "flox-azs-server/plugins/zarnik-flox-proil/order.h"

#include "common/util/_str.h"
#include "flox-azs-server/floxen_server.h"
#include "flox-azs-server/plugins/shared/bodyReader.h"
#include "flox-azs-server/plugins/shared/credentials.h"
#include "flox-azs-server/plugins/shared/orderExec.h"
#include "flox-azs-server/plugins/shared/orderIntake.h"
#include "flox-azs-server/plugins/shared/providerTransport.h"
#include "flox-azs-server/plugins/zarnik-flox-proil/_genUUID.h"
#include "flox-azs-server/plugins/zarnik-flox-proil/_states.h"
#include "flox-azs-server/plugins/zarnik-flox-proil/zarnikProilPay.h"

namespace floxen {
namespace plug {
namespace proil {

// ---- order sub-application --------------------------------------------------------------------------------

order::order(zarnikProilPay& plugin) : web::application(plugin.server.service()), plugin(plugin) {
    dispatcher().assign("", &order::do_order_create, this);
    dispatcher().assign("/fueling", &order::do_order_exec, this);
    mapper().assign("");
    mapper().assign("fueling", "/fueling");
}

nlohmann::json order::from_raw_post_data(const std::pair<void*, size_t>& raw, int& err) {
    return shell::from_raw_post_data(raw, err);
}

// ---- PROIL's choices for the order engines ---------------------------------------------------------------

namespace {

using shell::cancel_code;
using shell::refusal_code;
namespace error = shell::ord_error;
namespace reason = shell::ord_reason;

shell::order_vocabulary proil_words() {
    return {.state = [](int v) { return __orderStatus_as_str(static_cast<__orderStatus_t>(v)); },
            .error = [](int v) { return __orderError_as_str(static_cast<__orderErrors_t>(v)); },
            .reason = [](int v) { return __orderCancelCode_as_str(static_cast<__orderCancelCodes_t>(v)); }};
}

// The order members; PROIL's protocol has no callback token, so a body's "cbAuthToken" is no member of it.
shell::order_fields read_fields(const std::string& query, const nlohmann::json& body) {
    shell::order_fields f = shell::read_order_fields(query, body);
    f.cbAuthToken.clear();
    return f;
}

// What both engines take from PROIL.
shell::order_engine_choices engine_choices(const zarnikProilPay& plugin, const char* path, shell::endpoint e) {
    return {.module = plugin.getLogId(path),
            .local_time = [](double ts) { return common::_str::tojson_localtime(ts, common::_str::SECPREC_USEC, false); },
            .rules = shell::reference_rules(e),
            .keys = {plugin.apiName(), plugin.key, plugin.server.get_nodeKey(), plugin.proxykey},
            .words = proil_words(),
            .read = read_fields,
            .normalise = shell::round_order_amounts,
            .manual_receipts = false,
            .refusal_line = nullptr};
}

}  // namespace

shell::intake_choices proil_intake_choices(const zarnikProilPay& plugin) {
    const refusal_code busy{400, error::requestCanceled, reason::stationColumnBusy};
    return {
        .common = engine_choices(plugin, "/order", shell::endpoint::order),
        .texts = {.amounts_prefix = "Неверно указаны цена/объем/сумма заказа:",
                  .trk_mismatch_open = " [",
                  .trk_mismatch_sep = "/",
                  .trk_mismatch_close = "]",
                  .postpay_accepted = "Режим постоплаты : Заказ принят (постоплата).",
                  .reserve_failed = "Не удалось передать заказ на ТРК",
                  .checking_line = "",
                  .status_wait = "Ожидание статуса изменения ТРК (текущий статус) : ",
                  .volume_mismatch = "Заказ : "},
        .codes = {.initial = {500, error::internal, reason::internal},
                  .body_unreadable = {500, error::internal, reason::internal},
                  .body_missing = {412, error::requestMalformed, reason::internal},
                  .auth_id = {400, error::requestMalformed, reason::internal},
                  .auth_appname = {407, error::notAuthenticated, reason::clientNotAccepted},
                  .auth_keys = {407, error::notAuthenticated, reason::clientNotAccepted},
                  .auth_other = {407, error::notAuthenticated, reason::internal},
                  .fields = {.no_order_id = {400, error::requestMalformed, reason::internal},
                             .bad_trk = {400, error::notFound, reason::internal},
                             .bad_product = {400, error::notFound, reason::stationWrongProduct},
                             .bad_payment = {400, error::notFound, reason::stationWrongProduct},
                             .no_price = {400, error::invalidOrderPrice, reason::stationWrongPrice},
                             .no_volume = {400, error::invalidOrderCost, reason::stationMinOrderCost},
                             .zero_price = {400, error::invalidOrderPrice, reason::stationWrongPrice},
                             .zero_amount = {400, error::invalidOrderCost, reason::stationMinOrderCost}},
                  .shm_record = {500, error::internal, reason::station},
                  .trk_mismatch = {400, error::requestMalformed, reason::stationWrongProduct},
                  .trk_busy_intake = busy,
                  .postpay_other = busy,
                  .postpay_forbidden = {400, error::notImplemented, reason::stationColumnBusy},
                  .autocafe = busy,
                  .order_block = busy,
                  .register_failed = {500, error::internal, reason::station},
                  .price_bad_data = {402, error::invalidOrderPrice, reason::stationWrongPrice},
                  .price_failed = {402, error::invalidOrderPrice, reason::station},
                  .price_mismatch = {402, error::invalidOrderPrice, reason::stationWrongPrice},
                  .trk_busy = busy,
                  .postpay_unsettled = busy,
                  .postpay_road_forbidden = {400, error::notImplemented, reason::stationNotReady},
                  .postpay_changed = busy,
                  .postpay_product = {400, error::conflict, reason::stationWrongProduct},
                  .postpay_volume = {400, error::invalidOrderCost, reason::stationMinOrderCost},
                  .postpay_locked = busy,
                  .prelock_lost = busy,
                  .tag_not_written = {500, error::internal, reason::station},
                  .reserve_not_ready = {406, error::requestCanceled, reason::stationNotReady},
                  .reserve_failed = {406, error::internal, reason::station},
                  .not_ready = {406, error::internal, reason::stationNotReady}},
        .form = {.accepted_state = true,
                 .postpay_trannum = true,
                 .nozzle = false,
                 .not_ready_words = true,
                 .log_postpay_id = true,
                 .outcome_stamps = false},
        .autocafe_refused = false,
        .refuse_order_block = false,
        .bans_before_state = false,
        .postpay_allow = plugin.postpay_allow(),
        // The identifier the station snapshot offers for the same finished fill.
        .postpay_id =
            [](const std::string& nodeKey, const zarnik::data::trkState_t& rec) {
                return uuid_v3_text(nodeKey + "&" + std::to_string(rec.trannum) + "&" + std::to_string(rec.trkNum));
            },
        .tag_extras = nullptr,
        .relock_any_busy = false,
        .store_reserved_trannum = true,
        .recheck_before_reserve = false,
        .road_on = shell::road_reading::record_checks,
        .fresh_state_checks = false,
        .prelock_lost_refused = false,
        .reserved_val_numeric = true,
        .prepaid_time_at_wait_start = false,
        .status_wait_logged_once = false,
        .body_log = shell::body_log_form::pieces,
        .postpaid_line = nullptr,
        .prepaid_line = nullptr,
        .reservation_lines_named = true,
    };
}

shell::exec_choices proil_exec_choices(const zarnikProilPay& plugin, shell::order_reports reports) {
    const cancel_code offline{error::internal, reason::stationColumnOffline};
    return {
        .common = engine_choices(plugin, "/order/fueling", shell::endpoint::order_fueling),
        .texts = {.run_start =
                      [](const shell::order_fields& o) {
                          return "Начало выполнения заказа :" + shell::order_label(o.orderid, o.orderid);
                      },
                  .tag_mismatch =
                      [](const std::string& tag, const std::string& ord, int trannum, bool) {
                          return "Данные заказа (ptr ='" + tag + "' ord= '" + ord + "' tr='" + std::to_string(trannum) +
                                 "'";
                      },
                  .register_cancel =
                      [](const std::string& reason, const shell::order_fields& o) {
                          return "Передача статуса ОТМЕНЫ ЗАКАЗА : Причина : " + reason + " Заказ '" + o.orderid +
                                 "' ('" + o.id + "') ";
                      }},
        .codes = {.initial = {error::internal, reason::internal},
                  .body_unreadable = {500, error::internal, reason::station},
                  .body_missing = {412, error::internal, reason::station},
                  .auth_query = {407, error::notAuthenticated, reason::station},
                  .auth_apikey = {407, error::notAuthenticated, reason::station},
                  .auth_id = {400, error::notFound, reason::station},
                  .auth_appname = {407, error::notAuthenticated, reason::station},
                  .auth_keys = {407, error::notAuthenticated, reason::station},
                  .fields = {.no_order_id = {400, error::notFound, reason::station},
                             .bad_trk = {400, error::notFound, reason::stationWrongProduct},
                             .bad_product = {400, error::notFound, reason::stationWrongProduct},
                             .bad_payment = {400, error::notFound, reason::stationWrongProduct},
                             .no_price = {400, error::invalidOrderPrice, reason::stationWrongPrice},
                             .no_volume = {400, error::invalidOrderCost, reason::stationMinOrderCost},
                             .zero_price = {400, error::invalidOrderPrice, reason::stationWrongPrice},
                             .zero_amount = {400, error::invalidOrderCost, reason::stationMinOrderCost}},
                  .no_ctl = {500, error::internal, reason::stationNotReady},
                  .shm_record = {500, error::internal, reason::stationNotReady},
                  .services = {error::internal, reason::stationNotReady},
                  .wrong_order = {400, error::notFound, reason::stationWrongProduct},
                  .wrong_tag = {400, error::requestMalformed, reason::stationNotReady},
                  .trk_mismatch = {400, error::requestMalformed, reason::stationWrongProduct},
                  .register_failed = {error::internal, reason::internal},
                  .state_offline = offline,
                  .state_reset = {error::requestMalformed, reason::stationNotReady},
                  .state_init = {error::internal, reason::stationColumnBusy},
                  .state_off = offline,
                  .state_blocked = offline,
                  .state_link_error = offline,
                  .start_failed = {error::internal, reason::stationColumnBusy},
                  .start_timeout = {error::timeout, reason::stationColumnTimeout},
                  .zero_fill = {error::invalidOrderCost, reason::stationMinOrderCost},
                  .reset = {error::internal, reason::station},
                  .idle_timeout = {error::timeout, reason::internalTimeout},
                  .pay_lock_refused = {error::internal, reason::stationColumnBusy},
                  .pay_failed = {error::internal, reason::internal},
                  .run_failure = {error::internal, reason::internal}},
        .form = {.reason_member = "reasonId",
                 .refusal_msg_always = false,
                 .early_state = true,
                 .register_failed_msg = false,
                 .register_failed_status = false,
                 .register_failed_as_refusal = false,
                 .body_state = true,
                 .nozzle = false,
                 .fuelling_message = true,
                 .completed_message = true,
                 .cancel_message = false,
                 .amount_from_price = false,
                 .report_time = true,
                 .report_sum = true,
                 .message_restates_fill = true,
                 .message_state_from_start = false,
                 .follow_from_prepared = false,
                 .start_wait_debug = true,
                 .body_log_one_line = false,
                 .fixed_reasonid = ""},
        .reports = std::move(reports),
        .timings = shell::run_timings_of(plugin, 0),
        .stop_until_accepted = false,
        .old_driver_lock_held = false,
        .start_reason_from_any_reply = true,
        .label_with_id = false,
        .body_extras = nullptr,
    };
}

void order::do_order_create() { shell::run_order_intake(*this, plugin.server, proil_intake_choices(plugin)); }

void order::do_order_exec() {
    shell::run_order_exec(*this, plugin.server, proil_exec_choices(plugin, shell::reports_of(*this)));
}

int order::__upstream_data(const std::string& url, const nlohmann::json& data, std::string& reply, int timeout) {
    return plugin.upstream(plugin.getLogId("/order/upstream"), url, data, reply, timeout);
}

shell::order_report_route order::report_route() {
    static const shell::order_report_paths paths{"/orders/cb/cancel", "/orders/cb/volume", "/orders/cb/message",
                                                 "/orders/cb/complete"};
    return {plugin, paths, [this](const std::string& u, const nlohmann::json& d, std::string& r, int t) {
                return __upstream_data(u, d, r, t);
            }};
}

void order::_send_canceled(const std::string& apikey, const nlohmann::json& data, const std::string& reason) {
    shell::send_order_canceled(report_route(), cancel_plan, apikey, data, reason);
}

void order::_send_volume(const std::string& apikey, const nlohmann::json& data, double volume) {
    shell::send_order_volume(report_route(), volume_plan, apikey, data, volume);
}

void order::_send_message(const std::string& apikey, const nlohmann::json& data, const std::string& text) {
    shell::send_order_message(report_route(), message_plan, apikey, data, text);
}

void order::_send_completed(const std::string& apikey, const nlohmann::json& data) {
    shell::send_order_completed(report_route(), complete_plan, apikey, data);
}

}  // namespace proil
}  // namespace plug
}  // namespace floxen
