#include "flox-azs-server/plugins/zarnik-flox-proil/order.h"

#include <cstdio>
#include <ctime>

#include "common/util/_str.h"
#include "common/web/json.h"
#include "flox-azs-server/floxen_server.h"
#include "flox-azs-server/plugins/shared/bodyReader.h"
#include "flox-azs-server/plugins/shared/credentials.h"
#include "flox-azs-server/plugins/shared/logMask.h"
#include "flox-azs-server/plugins/shared/orderExec.h"
#include "flox-azs-server/plugins/shared/orderIntake.h"
#include "flox-azs-server/plugins/shared/providerTransport.h"
#include "flox-azs-server/plugins/zarnik-flox-proil/_genUUID.h"
#include "flox-azs-server/plugins/zarnik-flox-proil/zarnikProilPay.h"

namespace floxen {
namespace plug {
namespace proil {

namespace {

std::string fixed6(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%f", v);
    return buf;
}

}  // namespace

// ---- order request ----------------------------------------------------------------------------------------

order_request order_request::read(const std::string& query_apikey, const nlohmann::json& body) {
    const shell::order_fields f = shell::read_order_fields(query_apikey, body);
    order_request r;
    r.appName = f.appName;
    r.apikey = f.apikey;
    r.proxykey = f.proxykey;
    r.nodekey = f.nodekey;
    r.nodeapikey = f.nodeapikey;
    r.token = f.token;
    r.id = f.id;
    r.orderid = f.orderid;
    r.trannum = f.trannum;
    r.postpayId = f.postpayId;
    r.trk = f.trk;
    r.prodcod = f.prodcod;
    r.paycod = f.paycod;
    r.price = f.price;
    r.vol = f.vol;
    r.sum = f.sum;
    r.postpay = f.postpay;
    return r;
}

void order_request::normalise() {
    shell::order_fields f;
    f.price = price;
    f.vol = vol;
    f.sum = sum;
    shell::round_order_amounts(f);
    price = f.price;
    vol = f.vol;
    sum = f.sum;
}

std::optional<amount_refusal> check_amounts(const order_request& r) {
    // A NaN (a body may say "nan") compares false with everything, so it is refused as well.
    if (!(r.price > 0)) {
        return amount_refusal{"Не задана цена продукта", invalidOrderPrice, e_stationWrongPrice};
    }
    if (!(r.vol > 0)) {
        return amount_refusal{"Не задан объем заказа", invalidOrderCost, e_stationMinOrderCost};
    }
    if (!(r.sum > 0)) {
        return amount_refusal{"Не задана cумма заказа", invalidOrderCost, e_stationMinOrderCost};
    }
    return std::nullopt;
}

// ---- order reply ------------------------------------------------------------------------------------------

void order_reply::outcome(const std::string& msg, int err, __orderErrors_t error, __orderStatus_t state,
                          __orderCancelCodes_t reason, int http) {
    v_["msg"] = msg;
    v_["err"] = err;
    v_["errStatus"] = __orderError_as_str(error);
    v_["ordStatus"] = __orderStatus_as_str(state);
    v_["reasonId"] = __orderCancelCode_as_str(reason);
    v_["HTTP"] = http;
}

void order_reply::ctl_reply(const zarnik::data::cntlMsgResult& res, const std::string& sent) {
    if (!res.empty) {
        v_["res"] = res.RES;
    }
    if (!res.Cmd.empty()) {
        v_["cmd"] = res.Cmd;
    } else if (!sent.empty()) {
        v_["cmd"] = sent;
    }
    if (!res.TCOD.empty()) {
        v_["tcod"] = res.TCOD;
    }
    if (!res.TXT.empty()) {
        v_["txt"] = res.TXT;
    }
}

void order_reply::registered_at(double ts) {
    v_["timeset"] = common::_str::tojson_localtime(ts, common::_str::SECPREC_USEC, false);
    v_["timesetUTC"] = fixed6(ts);
}

void order_reply::price_mismatch(const std::string& nodeid, int prd, int prs) {
    v_["nodeid"] = nodeid;
    v_["action"] = "CHPRS";
    v_["prd"] = prd;
    v_["prs"] = prs;
}

int order_reply::http() const {
    auto it = v_.find("HTTP");
    return (it != v_.end() && it->is_number_integer()) ? it->get<int>() : 200;
}

void order_reply::send(web::http::context& ctx) const {
    ctx.response().set_header("Content-Language", "ru");
    ctx.response().content_type("application/json");
    ctx.response().status(http());
    ctx.response().out() << web::json_text(v_);
    ctx.response().out().flush();
    ctx.complete_response();
}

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

namespace {

shell::order_fields to_fields(const order_request& r) {
    shell::order_fields f;
    f.appName = r.appName;
    f.apikey = r.apikey;
    f.proxykey = r.proxykey;
    f.nodekey = r.nodekey;
    f.nodeapikey = r.nodeapikey;
    f.token = r.token;
    f.id = r.id;
    f.orderid = r.orderid;
    f.trannum = r.trannum;
    f.postpayId = r.postpayId;
    f.trk = r.trk;
    f.prodcod = r.prodcod;
    f.paycod = r.paycod;
    f.price = r.price;
    f.vol = r.vol;
    f.sum = r.sum;
    f.postpay = r.postpay;
    return f;
}

shell::order_vocabulary proil_words() {
    shell::order_vocabulary w;
    w.state = [](int v) { return __orderStatus_as_str(static_cast<__orderStatus_t>(v)); };
    w.error = [](int v) { return __orderError_as_str(static_cast<__orderErrors_t>(v)); };
    w.reason = [](int v) { return __orderCancelCode_as_str(static_cast<__orderCancelCodes_t>(v)); };
    return w;
}

shell::order_fields read_fields(const std::string& query, const nlohmann::json& body) {
    return to_fields(order_request::read(query, body));
}

// The PROIL side of both order engines: its keys, words, field reader and rounding.
void set_engine_choices(shell::order_engine_choices& c, zarnikProilPay& plugin, const char* path, shell::endpoint e) {
    c.module = plugin.getLogId(path);
    c.rules = shell::reference_rules(e);
    c.keys = {plugin.apiName(), plugin.key, plugin.server.get_nodeKey(), plugin.proxykey};
    c.words = proil_words();
    c.read = read_fields;
    c.normalise = shell::round_order_amounts;
}

}  // namespace

void order::do_order_create() {
    shell::intake_choices c;
    set_engine_choices(c, plugin, "/order", shell::endpoint::order);
    c.postpay_allow = plugin.postpay_allow();
    // The identifier the station snapshot offers for the same finished fill.
    c.postpay_id = [](const std::string& nodeKey, const zarnik::data::trkState_t& rec) {
        return uuid_v3_text(nodeKey + "&" + std::to_string(rec.trannum) + "&" + std::to_string(rec.trkNum));
    };
    shell::run_order_intake(*this, plugin.server, c);
}

void order::do_order_exec() {
    shell::exec_choices c;
    set_engine_choices(c, plugin, "/order/fueling", shell::endpoint::order_fueling);
    c.reports = shell::reports_of(*this);
    shell::set_run_timings(c, plugin);
    shell::run_order_exec(*this, plugin.server, c);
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
