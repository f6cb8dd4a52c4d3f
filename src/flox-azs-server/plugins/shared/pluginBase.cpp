#include "flox-azs-server/plugins/shared/pluginBase.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <ctime>
#include <ostream>

#include "common/except/Exception.h"
#include "common/json/_utils.h"
#include "flox-azs-server/floxen_server.h"

namespace floxen {
namespace plug {
namespace shell {

namespace {

using S = plugin_settings;

// One row of the settings table. `member` names the field of the kind given; `same_as` (int rows only), when
// set, names the field whose value as read so far is this row's default.
struct setting_row {
    const char* key;
    enum { boolean, integer, real, text } kind;
    bool S::*b = nullptr;
    int S::*i = nullptr;
    double S::*d = nullptr;
    std::string S::*t = nullptr;
    int S::*same_as = nullptr;
};

setting_row B(const char* k, bool S::*m) { return {k, setting_row::boolean, m, nullptr, nullptr, nullptr, nullptr}; }
setting_row I(const char* k, int S::*m, int S::*same = nullptr) {
    return {k, setting_row::integer, nullptr, m, nullptr, nullptr, same};
}
setting_row D(const char* k, double S::*m) { return {k, setting_row::real, nullptr, nullptr, m, nullptr, nullptr}; }
setting_row T(const char* k, std::string S::*m) { return {k, setting_row::text, nullptr, nullptr, nullptr, m, nullptr}; }

// The reading order is part of the contract: a default that names another setting sees that setting's
// value as read at this point.
const std::vector<setting_row>& table() {
    static const std::vector<setting_row> rows = {
        B("postpay_allow", &S::postpay_allow),
        I("expire_timeout", &S::expire_timeout),
        I("expire_attempts", &S::expire_attempts),
        I("send_timeout", &S::send_timeout),
        I("send_attempts", &S::send_attempts),
        I("send_pause", &S::send_pause),
        I("send_complete_timeout", &S::send_complete_timeout, &S::send_timeout),
        I("send_complete_attempts", &S::send_complete_attempts, &S::send_attempts),
        I("send_complete_pause", &S::send_complete_pause, &S::send_pause),
        I("send_cancel_timeout", &S::send_cancel_timeout, &S::send_timeout),
        I("send_cancel_attempts", &S::send_cancel_attempts, &S::send_attempts),
        I("send_cancel_pause", &S::send_cancel_pause, &S::send_pause),
        I("resend_wait", &S::resend_wait),
        B("resend_incr_wait", &S::resend_incr_wait),
        I("resend_incr_step", &S::resend_incr_step),
        I("resend_max_wait", &S::resend_max_wait),
        I("trk_start_wait", &S::trk_start_wait),
        I("volume_send_interval", &S::volume_send_interval),
        I("send_vol_timeout", &S::send_vol_timeout, &S::volume_send_interval),
        B("send_notificattions", &S::send_notificattions),
        I("notify_send_interval", &S::notify_send_interval),
        I("send_msg_timeout", &S::send_msg_timeout, &S::notify_send_interval),
        I("ip_protocol", &S::ip_protocol),
        T("key", &S::key),
        T("proxykey", &S::proxykey),
        T("baseurl", &S::baseurl),
        D("ctl_overfill_order", &S::ctl_overfill_order),
        D("ctl_underfill_order", &S::ctl_underfill_order),
        D("ctl_overfill_lock", &S::ctl_overfill_lock),
        D("ctl_overfill_lock_min_order", &S::ctl_overfill_lock_min_order),
        B("ctl_overfill_lock_allow", &S::ctl_overfill_lock_allow),
        B("ctl_autocafe_allow", &S::ctl_autocafe_allow),
        B("ctl_prncheck_manual", &S::ctl_prncheck_manual),
        I("trk_idle_timeout", &S::trk_idle_timeout),
    };
    return rows;
}

bool wanted(const std::vector<std::string>& keys, const char* key) {
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// The value at "<root>.<key>", or null when absent or JSON null.
const nlohmann::json* strict_lookup(const nlohmann::json& settings, const std::string& root, const char* key) {
    if (!settings.is_object()) {
        return nullptr;
    }
    auto r = settings.find(root);
    if (r == settings.end() || !r->is_object()) {
        return nullptr;
    }
    auto v = r->find(key);
    if (v == r->end() || v->is_null()) {
        return nullptr;
    }
    return &*v;
}

// One row in strict mode: the value only when it has the row's own JSON type.
void read_strict(const nlohmann::json& settings, const std::string& root, const setting_row& r, plugin_settings& s) {
    const nlohmann::json* v = strict_lookup(settings, root, r.key);
    switch (r.kind) {
        case setting_row::boolean:
            if (v != nullptr && v->is_boolean()) {
                s.*r.b = v->get<bool>();
            } else if (v != nullptr && r.b == &S::postpay_allow) {
                // Whether post-paid fills are offered must not silently fall back to the server's rule.
                throw common::except::Exception("Параметр " + root + "." + r.key +
                                                " должен быть логическим значением (true или false)");
            }
            break;
        case setting_row::integer:
            if (r.same_as != nullptr) {
                s.*r.i = s.*r.same_as;
            }
            if (v != nullptr && v->is_number()) {
                const double d = v->get<double>();
                if (d == std::floor(d) && d >= static_cast<double>(INT_MIN) && d <= static_cast<double>(INT_MAX)) {
                    s.*r.i = static_cast<int>(d);
                }
            }
            break;
        case setting_row::real:
            if (v != nullptr && v->is_number()) {
                s.*r.d = v->get<double>();
            }
            break;
        case setting_row::text:
            if (v != nullptr && v->is_string()) {
                s.*r.t = v->get<std::string>();
            }
            break;
    }
}

}  // namespace

const std::vector<std::string>& all_setting_keys() {
    static const std::vector<std::string> keys = [] {
        std::vector<std::string> k;
        for (const auto& r : table()) {
            k.emplace_back(r.key);
        }
        return k;
    }();
    return keys;
}

std::vector<std::string> setting_keys_except(const std::vector<std::string>& left_out) {
    std::vector<std::string> k;
    for (const auto& key : all_setting_keys()) {
        if (std::find(left_out.begin(), left_out.end(), key) == left_out.end()) {
            k.push_back(key);
        }
    }
    return k;
}

void read_settings(const nlohmann::json& settings, const std::string& root, const std::vector<std::string>& keys,
                   plugin_settings& s, settings_mode mode) {
    using namespace common::_js;
    for (const auto& r : table()) {
        if (!wanted(keys, r.key)) {
            continue;
        }
        if (mode == settings_mode::strict) {
            read_strict(settings, root, r, s);
            continue;
        }
        const std::string path = root + "." + r.key;
        switch (r.kind) {
            case setting_row::boolean:
                s.*r.b = _json_bool_value(settings, path, s.*r.b);
                break;
            case setting_row::integer:
                if (r.same_as != nullptr) {
                    s.*r.i = s.*r.same_as;
                }
                s.*r.i = _json_int_value(settings, path, s.*r.i);
                break;
            case setting_row::real:
                s.*r.d = _json_dbl_value(settings, path, s.*r.d);
                break;
            case setting_row::text:
                s.*r.t = _json_str_value(settings, path, s.*r.t);
                break;
        }
    }
    if (wanted(keys, "notify_send_interval") && wanted(keys, "send_notificattions")) {
        if (s.notify_send_interval < 1) {
            s.send_notificattions = false;
        }
        if (!s.send_notificattions) {
            s.notify_send_interval = 0;
        }
    }
}

pluginBase::pluginBase(floxen::floxen_server& server, floxen::sender::FloxSender& sender,
                       floxen::jobs::FloxJobber& jobber, web::service& service, nlohmann::json& settings,
                       plugin_identity identity)
    : PluginApi(server, sender, jobber, service, settings),
      apiName_(identity.apiName),
      description_(identity.description),
      curl_(server.get_appName() + std::string("/") + identity.apiName) {
    s_.postpay_allow = server.node_is_postpay();
    s_.ctl_prncheck_manual = server.is_prncheck_manual();
    const std::string root = identity.settingsRoot.empty() ? identity.apiName : identity.settingsRoot;
    read_settings(settings, root, identity.settingKeys, s_, identity.mode);
    key = s_.key;
    proxykey = s_.proxykey;
    baseurl = s_.baseurl;
    transportOpts_.ip_protocol = s_.ip_protocol;

    dispatcher().assign("", &pluginBase::api_call, this);
    mapper().assign("");
}

pluginBase::~pluginBase() = default;

zarnik::ctl::zarnikCtl& pluginBase::segment() const { return server.ctl; }

void pluginBase::default_response() {
    response().status(200);
    std::ostream& out = response().out();
    const std::pair<int, int> v = apiVersion();
    out << "<html>\n"
        << "<body>\n"
        << "<div>\n"
        << "<p> Плагин : " << apiName_ << " Версия : " << v.first << "." << v.second << "</p>\n"
        << "<p> Описание : " << description_ << "</p>\n"
        << "</div>\n"
        << "</body>\n"
        << "</html>\n";
    out.flush();
}

std::string pluginBase::getLogId(const std::string& path) const {
    std::string id = std::string(server.get_appName()) + "/" + apiName();
    if (!path.empty()) {
        if (path[0] != '/') {
            id += "/";
        }
        id += path;
    }
    return id;
}

bool pluginBase::notify(long& last, int interval) const {
    if (interval <= 0) {
        return false;
    }
    long now = static_cast<long>(std::time(nullptr));
    if (now - last <= interval) {
        return false;
    }
    last = now;
    return true;
}

int pluginBase::upstream(const std::string& module, const std::string& url, const nlohmann::json& data,
                         std::string& reply, int timeout) const {
    return upstream_post(module, url, data, reply, timeout, transportOpts_, curl_.ok());
}

int pluginBase::upstream(const std::string& module, const std::string& url, const nlohmann::json& data,
                         std::string& reply, int timeout, const post_style& style) const {
    return upstream_post(module, url, data, reply, timeout, transportOpts_, curl_.ok(), style);
}

void pluginBase::attach_child(web::application* child, const std::string& name) {
    attach(child, name, "/" + name + "{1}", "/" + name + "(/(.*))?", 1);
}

}  // namespace shell
}  // namespace plug
}  // namespace floxen
