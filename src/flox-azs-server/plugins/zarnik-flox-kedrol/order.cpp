#include "flox-azs-server/plugins/zarnik-flox-kedrol/order.h"

#include <ctime>
#include <memory>

#include "common/except/Exception.h"
#include "common/json/_utils.h"
#include "common/util/_str.h"
#include "common/web/json.h"
#include "common/web/log.h"
#include "flox-azs-server/floxen_server.h"
#include "flox-azs-server/plugins/shared/bodyReader.h"
#include "flox-azs-server/plugins/shared/credentials.h"
#include "flox-azs-server/plugins/shared/orderExec.h"
#include "flox-azs-server/plugins/shared/orderReports.h"
#include "flox-azs-server/plugins/shared/providerTransport.h"
#include "flox-azs-server/plugins/zarnik-flox-kedrol/zarnikKedrolPay.h"

namespace floxen {
namespace plug {
namespace kedrol {

using common::except::ExceptionHTTP;

shell::order_fields read_order(const std::string& query_apikey, const nlohmann::json& body) {
    shell::order_fields o = shell::read_order_fields(query_apikey, body);
    // Kedrol names a finished fill by its transaction number and has no callback token.
    o.postpayId = o.trannum;
    o.cbAuthToken.clear();
    return o;
}

namespace {

const char* const kParseText = "Ошибка обработки принятых данных заказа";

// The caller checks of the three endpoints.
const shell::credential_rules kCreateRules{kParseText, "Отсутствуют данные в заказе", nullptr,
                                           shell::kKeyMismatchText, "Номер заказа для авторизации не указан",
                                           "Неверно указана платежная система для авторизации"};
const shell::credential_rules kGetRules{kParseText, "Отсутствуют данные заказа", nullptr, shell::kKeyMismatchText,
                                        "Номер заказа  не указан",
                                        "Неверно указана платежная система для авторизации"};
const shell::credential_rules kExecRules{kParseText, "Отсутствуют данные заказа",
                                         "Ошибка подключения к АЗС (не прошла проверка авторизации)",
                                         shell::kKeyMismatchText, "Номер заказа для авторизации не указан",
                                         "Неверно указана платежная система в заказе"};

// The station's local time in whole seconds, as every Kedrol reply and report shows it.
std::string local_seconds(double ts) { return common::_str::_mk_utc_ExtDate(static_cast<time_t>(ts)); }

// What both engines take from Kedrol: no status words, its reader, the shared rounding.
void set_engine_choices(shell::order_engine_choices& c, zarnikKedrolPay& plugin, const char* path,
                        const shell::credential_rules& rules) {
    c.module = plugin.getLogId(path);
    c.rules = rules;
    c.keys = {plugin.apiName(), plugin.key, plugin.server.get_nodeKey(), plugin.proxykey};
    c.read = read_order;
    c.normalise = shell::round_order_amounts;
    c.local_time = local_seconds;
}

}  // namespace

order::order(zarnikKedrolPay& plugin) : web::application(plugin.server.service()), plugin(plugin) {
    dispatcher().assign("", &order::do_order_create, this);
    dispatcher().assign("/fueling", &order::do_order_exec, this);
    dispatcher().assign("/get", &order::get_order_status, this);
    mapper().assign("");
    mapper().assign("fueling", "/fueling");
    mapper().assign("get", "/get");
}

void order::main(std::string path) {
    if (request().request_method() != "POST") {
        web::answer_not_found(response());
        return;
    }
    web::application::main(std::move(path));
}

void order::do_order_create() {
    shell::intake_choices c;
    set_engine_choices(c, plugin, "/order", kCreateRules);
    c.texts.amounts_prefix = "Неверно указаны цена/объем/сумма заказа : ";
    c.texts.trk_mismatch_open = " [ ";
    c.texts.trk_mismatch_sep = " != ";
    c.texts.trk_mismatch_close = " ]";
    c.texts.postpay_accepted = "Заказ принят (постоплата).";
    c.texts.reserve_failed = "Не удалось передать заказ в ТРК";
    c.refusal_line = [](const std::string& text, const shell::order_fields& o) {
        return text + " : Заказ '" + o.orderid + "' ('" + o.id + "'):";
    };
    c.postpay_allow = plugin.postpay_allow();
    c.postpay_id = [](const std::string&, const zarnik::data::trkState_t& rec) { return std::to_string(rec.trannum); };
    c.tag_extras = [](zarnik::data::trkState_t& rec, const shell::order_fields&) {
        rec.postpayOrder = rec.orderTagState == zarnik::data::PAYWAITING ? 1 : 0;
    };
    c.codes.register_failed.http = 404;
    c.form.postpay_trannum = false;
    c.form.plain_not_ready = true;
    c.form.log_postpay_id = false;
    c.form.outcome_stamps = true;
    c.autocafe_refused = true;
    c.refuse_order_block = true;
    c.bans_before_state = true;
    c.relock_any_busy = true;
    c.store_reserved_trannum = false;
    c.recheck_before_reserve = true;
    shell::run_order_intake(*this, plugin.server, c);
}

void order::get_order_status() {
    const std::string module = plugin.getLogId("/order/get");
    WEB_LOG_INFO(module) << "Принят запрос на получение данных заказа";
    const std::string queryKey = request().get("apikey");
    int parseErr = 0;
    const nlohmann::json body = shell::read_post_body(request(), parseErr);
    std::shared_ptr<web::http::context> ctx = release_context();
    nlohmann::json reply = nlohmann::json::object();
    int http = 403;
    std::string text = "Операция не поддерживается";
    std::string label = " : Заказ '' (''):";
    try {
        shell::check_request_body(body, parseErr, kGetRules.parse_text, kGetRules.missing_text);
        shell::log_request_body(module, body);
        const std::string id = common::_js::_json_str_value(body, "id", "");
        const std::string orderid = common::_js::_json_str_value(body, "orderid", "");
        label = " : Заказ '" + orderid + "' ('" + id + "'):";
        shell::check_credentials(kGetRules, queryKey, body,
                                 {plugin.apiName(), plugin.key, plugin.server.get_nodeKey(), plugin.proxykey});
        if (orderid.empty()) throw ExceptionHTTP("Номер заказа платежной системы не задан", 400);
    } catch (const ExceptionHTTP& e) {
        text = e.what();
        http = e.response_code();
    }
    WEB_LOG_ERROR(module) << text << label;
    reply["msg"] = text;
    reply["err"] = 0;
    reply["HTTP"] = http;
    ctx->response().set_header("Content-Language", "ru");
    ctx->response().content_type("application/json");
    ctx->response().status(http);
    ctx->response().out() << web::json_text(reply);
    ctx->complete_response();
}

void order::do_order_exec() {
    shell::exec_choices c;
    set_engine_choices(c, plugin, "/order/fueling", kExecRules);
    c.texts.run_start = "Обработка выполнения заказа :";
    c.refusal_line = [](const std::string& text, const shell::order_fields& o) {
        return "Ошибка выполнения заказа : Заказ '" + o.orderid + "' ('" + o.id + "') : " + text;
    };
    c.label_with_id = true;
    c.reports = shell::reports_of(*this);
    shell::set_run_timings(c, plugin);
    c.form.refusal_msg_always = true;
    c.form.register_failed_msg = true;
    c.form.register_failed_status = true;
    c.form.fuelling_message = false;
    c.form.completed_message = false;
    c.form.report_details = false;
    c.form.fixed_reasonid = "error";
    c.report_ttl = plugin.expire_timeout();
    c.stop_until_accepted = true;
    shell::run_order_exec(*this, plugin.server, c);
}

int order::__upstream_data(const std::string& url, const nlohmann::json& data, std::string& reply, int timeout) {
    // No transfer may wait without a limit: the run's worker thread would be held for ever.
    const int limit = timeout > 0 ? timeout : plugin.send_timeout();
    return plugin.upstream(plugin.getLogId("/order/upstream"), url, data, reply, limit);
}

shell::order_report_route order::report_route() {
    static const shell::order_report_paths paths{"/order/canceled", "/order/volume", "/order/message",
                                                 "/order/completed"};
    return {plugin, paths, [this](const std::string& u, const nlohmann::json& d, std::string& r, int t) {
                return __upstream_data(u, d, r, t);
            }};
}

void order::_send_canceled(const std::string& apikey, const nlohmann::json& data, const std::string& reason) {
    const shell::attempt_plan plan{plugin.send_cancel_attempts(), plugin.send_cancel_pause(),
                                   plugin.send_cancel_timeout()};
    shell::send_order_canceled_in_rounds(report_route(), plan, shell::final_report_rounds(plugin, data), apikey, data,
                                         reason);
}

void order::_send_completed(const std::string& apikey, const nlohmann::json& data) {
    const shell::attempt_plan plan{plugin.send_complete_attempts(), plugin.send_complete_pause(),
                                   plugin.send_complete_timeout()};
    shell::send_order_completed_in_rounds(report_route(), plan, shell::final_report_rounds(plugin, data), apikey,
                                          data);
}

void order::_send_volume(const std::string& apikey, const nlohmann::json& data, double volume) {
    shell::send_order_volume(report_route(), {1, 0, plugin.send_vol_timeout()}, apikey, data, volume);
}

void order::_send_message(const std::string& apikey, const nlohmann::json& data, const std::string& text) {
    shell::send_order_message(report_route(), {1, 0, plugin.send_msg_timeout()}, apikey, data, text);
}

}  // namespace kedrol
}  // namespace plug
}  // namespace floxen
