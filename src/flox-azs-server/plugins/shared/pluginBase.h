// The plugin shell every payment plugin is built on: identity (API name, description, settings root), the
// settings table read once from the plugin's configuration file, the accessors over it, the log-module rule,
// the rate limiter, the information page of the mount path and the one-time set-up of the outbound HTTP
// library. A plugin class derives from pluginBase, passes its identity to the constructor, attaches its
// sub-applications and exports its two C entry points with FLOXEN_PLUGIN_ENTRY_POINTS (PluginApi.h).
// Thread-safety: read-only after construction; handlers on any worker thread read it without a lock.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "flox-azs-server/PluginApi.h"
#include "flox-azs-server/plugins/shared/providerTransport.h"

namespace zarnik {
namespace ctl {
class zarnikCtl;
}
}  // namespace zarnik

namespace floxen {
namespace plug {
namespace shell {

// Every setting of the shared table, with the table's defaults. The fields are named by their keys.
struct plugin_settings {
    bool postpay_allow = false;  // default: the server's node_is_postpay()
    int expire_timeout = 259200;
    int expire_attempts = 0;
    int send_timeout = 10;
    int send_attempts = 10;
    int send_pause = 5;
    int send_complete_timeout = 0;   // default: send_timeout as read
    int send_complete_attempts = 0;  // default: send_attempts as read
    int send_complete_pause = 0;     // default: send_pause as read
    int send_cancel_timeout = 0;     // default: send_timeout as read
    int send_cancel_attempts = 0;    // default: send_attempts as read
    int send_cancel_pause = 0;       // default: send_pause as read
    int resend_wait = 120;
    bool resend_incr_wait = true;
    int resend_incr_step = 300;
    int resend_max_wait = 1200;
    int trk_start_wait = 120;
    int volume_send_interval = 3;
    int send_vol_timeout = 0;  // default: volume_send_interval as read
    bool send_notificattions = true;
    int notify_send_interval = 5;
    int send_msg_timeout = 0;  // default: notify_send_interval as read (before the fix-ups)
    int ip_protocol = 4;
    std::string key;
    std::string proxykey;
    std::string baseurl;
    double ctl_overfill_order = 0;
    double ctl_underfill_order = -1;
    double ctl_overfill_lock = 0.5;
    double ctl_overfill_lock_min_order = 5;
    bool ctl_overfill_lock_allow = false;
    bool ctl_autocafe_allow = false;
    bool ctl_prncheck_manual = false;  // default: the server's is_prncheck_manual()
    int trk_idle_timeout = 3600;  // seconds an order run may see no change of its dispenser; <= 0: no bound
};

// The keys of the shared table in reading order ("postpay_allow" ... "trk_idle_timeout").
const std::vector<std::string>& all_setting_keys();
// all_setting_keys() without the given ones (a plugin that has no such setting).
std::vector<std::string> setting_keys_except(const std::vector<std::string>& left_out);

// How a plugin reads its settings. lenient: the typed JSON readers (common::_js), which take numbers given
// as text, booleans given as words and so on. strict: only a value of the setting's own JSON type counts (a
// whole number for an int, a boolean, a string, a number for a double); anything else gives the default,
// except that a postpay_allow present as neither null nor a boolean is a settings error.
enum class settings_mode { lenient, strict };

// Reads the settings named by `keys` (in table order, whatever order `keys` has) at "<root>.<key>" of
// `settings` in the given mode into `s`. `s` holds the defaults on entry: the server-dependent
// ones (postpay_allow, ctl_prncheck_manual) are the caller's. A default that names another setting takes that
// setting's value as read just before. When both notification keys are read, the two fix-ups follow:
// notify_send_interval below 1 turns send_notificattions off, and send_notificattions off makes
// notify_send_interval 0. Lenient mode never throws for bad or missing values; strict mode throws
// common::except::Exception naming the setting for a postpay_allow of another type.
void read_settings(const nlohmann::json& settings, const std::string& root, const std::vector<std::string>& keys,
                   plugin_settings& s, settings_mode mode = settings_mode::lenient);

// What a plugin supplies to the shell.
struct plugin_identity {
    std::string apiName;       // fixed API name, e.g. "PROIL"
    std::string description;   // one-line description
    std::string settingsRoot;  // top-level object of the settings file; empty: apiName
    std::vector<std::string> settingKeys = all_setting_keys();  // which settings of the table it reads
    settings_mode mode = settings_mode::lenient;
};

class pluginBase : public floxen::plug::PluginApi {
public:
    // Builds the PluginApi part, sets the identity, reads the settings (see read_settings) and sets up the
    // outbound HTTP library once for this plugin object. Maps the mount path itself to api_call. Fails only
    // on a settings error of strict mode (see read_settings); a failed HTTP library set-up only makes every
    // later transfer answer 500.
    pluginBase(floxen::floxen_server& server, floxen::sender::FloxSender& sender, floxen::jobs::FloxJobber& jobber,
               web::service& service, nlohmann::json& settings, plugin_identity identity);
    ~pluginBase() override;

    // ---- The plugin interface ----
    std::pair<int, int> apiVersion() const override { return {1, 0}; }
    const char* apiName() const override { return apiName_.c_str(); }
    const char* apiDescr() const override { return description_.c_str(); }
    const char* apiKey() const override { return key.c_str(); }
    void api_call() override { default_response(); }
    floxen::sender::FloxSender& sender() override { return _sender; }
    floxen::jobs::FloxJobber& jobber() override { return _jobber; }

    // The information page: 200 and "<html>...<p> Плагин : NAME Версия : 1.0</p>...<p> Описание : ...</p>...".
    void default_response();

    // Log module: the server's application name, "/", the API name, then "/" (unless path begins with one)
    // and path; nothing after the API name for an empty path ("flox/PROIL/ping").
    std::string getLogId(const std::string& path) const;

    // Rate limiter: false when interval <= 0 or when no more than interval seconds passed since `last`;
    // otherwise stores the current time in `last` and returns true. Changes only the caller's `last`.
    bool notify(long& last, int interval) const;

    // A copy of the proxykey setting.
    std::string peer_key() const { return proxykey; }

    // ---- Settings accessors (a value "not above 0" falls back as noted) ----
    bool postpay_allow() const { return s_.postpay_allow; }
    int start_trk_timeout() const { return s_.trk_start_wait; }
    bool notify_enable() const { return s_.send_notificattions; }
    int notify_timer() const { return s_.notify_send_interval; }
    int volume_timer() const { return s_.volume_send_interval; }
    int ip_protocol() const { return s_.ip_protocol; }
    int expire_timeout() const { return s_.expire_timeout > 0 ? s_.expire_timeout : 259200; }
    int expire_attempts() const { return s_.expire_attempts; }
    int send_timeout() const { return s_.send_timeout > 0 ? s_.send_timeout : 10; }
    int send_attempts() const { return s_.send_attempts > 0 ? s_.send_attempts : 10; }
    int send_pause() const { return s_.send_pause > 0 ? s_.send_pause : 5; }
    int send_complete_timeout() const { return s_.send_complete_timeout > 0 ? s_.send_complete_timeout : send_timeout(); }
    int send_complete_attempts() const {
        return s_.send_complete_attempts > 0 ? s_.send_complete_attempts : send_attempts();
    }
    int send_complete_pause() const { return s_.send_complete_pause > 0 ? s_.send_complete_pause : send_pause(); }
    int send_cancel_timeout() const { return s_.send_cancel_timeout > 0 ? s_.send_cancel_timeout : send_timeout(); }
    int send_cancel_attempts() const { return s_.send_cancel_attempts > 0 ? s_.send_cancel_attempts : send_attempts(); }
    int send_cancel_pause() const { return s_.send_cancel_pause > 0 ? s_.send_cancel_pause : send_pause(); }
    int send_vol_timeout() const { return s_.send_vol_timeout > 0 ? s_.send_vol_timeout : volume_timer(); }
    int send_msg_timeout() const { return s_.send_msg_timeout > 0 ? s_.send_msg_timeout : notify_timer(); }
    int batch_wait() const { return s_.resend_wait > 0 ? s_.resend_wait : 120; }
    int batch_wait_max() const { return s_.resend_max_wait > 0 ? s_.resend_max_wait : 1200; }
    int batch_wait_step() const { return s_.resend_incr_step > 0 ? s_.resend_incr_step : 300; }
    bool batch_wait_incr() const { return s_.resend_incr_wait; }
    bool is_autocafe_order_allow() const { return s_.ctl_autocafe_allow; }
    bool is_prncheck_manual() const { return s_.ctl_prncheck_manual; }
    int trk_idle_timeout() const { return s_.trk_idle_timeout; }
    // baseurl + "/canceled", "/completed", "/volume", "/notify"; empty for an empty baseurl.
    std::string get_api_cancel_url() const { return api_url("/canceled"); }
    std::string get_api_complete_url() const { return api_url("/completed"); }
    std::string get_api_volume_url() const { return api_url("/volume"); }
    std::string get_api_notify_url() const { return api_url("/notify"); }
    // Every setting as read (after the fix-ups).
    const plugin_settings& settings_values() const { return s_; }

    // One POST of `data` to `url` (see shell::upstream_post) with this plugin's ip_protocol, logged under
    // `module`. Returns the HTTP status, 503 for an empty url, 500 when no transfer was possible.
    int upstream(const std::string& module, const std::string& url, const nlohmann::json& data, std::string& reply,
                 int timeout) const;
    // The same with the headers and log marks of `style`.
    int upstream(const std::string& module, const std::string& url, const nlohmann::json& data, std::string& reply,
                 int timeout, const post_style& style) const;

    // The dispenser-state segment through the server object's controller client (records, lock, tags). Used
    // by one request at a time, as the server object is.
    zarnik::ctl::zarnikCtl& segment() const;

    // Test seam: extra transfer options (a trusted CA for a local HTTPS peer). Set before the plugin serves.
    void set_transport_options(const transport_options& o) { transportOpts_ = o; }

    // Settings members read as members by the handlers.
    std::string baseurl;
    std::string proxykey;
    std::string key;

protected:
    // Attaches `child` (made with new; owned from now on) under `name` with the URL format "/<name>{1}" and
    // the pattern "/<name>(/(.*))?", group 1 (the rest of the path) going to the child.
    void attach_child(web::application* child, const std::string& name);

private:
    std::string api_url(const char* suffix) const { return baseurl.empty() ? std::string() : baseurl + suffix; }

    std::string apiName_;
    std::string description_;
    plugin_settings s_;
    transport_library curl_;
    transport_options transportOpts_;
};

}  // namespace shell
}  // namespace plug
}  // namespace floxen
