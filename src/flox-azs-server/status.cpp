#include "flox-azs-server/status.h"

#include <sstream>

#include "common/except/Exception.h"
#include "common/json/_utils.h"
#include "common/util/_str.h"
#include "common/web/log.h"
#include "common/zarnik/zarnikCtl.h"
#include "flox-azs-server/floxen_server.h"

namespace floxen {

namespace {

// The page shows texts of the configuration and of the plugins: they must not become markup.
std::string html_escape(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

const char* mark(bool ok) {
    return ok ? "<td><span class=\"ok\">OK</span></td>" : "<td><span class=\"err\">ERROR</span></td>";
}

bool present(const nlohmann::json& v, const char* name) {
    return v.is_object() && v.contains(name) && !v[name].is_null();
}

}  // namespace

status::status(floxen_server& srv) : master(srv) {
    dispatcher().assign("", &status::srv_status, this);
    mapper().assign("");
}

std::string status::url() { return server.root("") + "/status"; }

void status::srv_status() {
    const std::string module = "status";
    nlohmann::json stat = server.stat();
    bool link = false;
    bool shm = false;
    bool plugins = false;

    zarnik::ctl::zarnikCtl probe(server.ctl.sock().host, server.ctl.sock().port);
    try {
        server.ctl.__try_Shm_Available();
        shm = server.ctl.is_shm();
        probe.__try_Ctl_Available(3);
        link = true;
    } catch (const common::except::ExceptionHTTP& e) {
        WEB_LOG_ERROR(module) << e.what();
    }
    if (present(stat, "plugins")) {
        plugins = common::_js::_json_bool_value(stat["plugins"], "loaded", false);
    }
    long up = server.uptime();
    std::string uptime = common::_str::formatLongTime(&up);

    response().status(200);
    response().out() << render(stat, uptime, link, shm, plugins);
    probe.close();
}

std::string status::render(const nlohmann::json& stat, const std::string& uptime, bool link, bool shm,
                           bool plugins) {
    std::ostringstream o;
    o << "<html>\n" << "<head>\n" << "<meta charset=\"utf-8\">\n" << "<style>\n" << ".ok { color:green; }\n"
      << ".err { color:red; }\n" << "span { padding: 0em 2em 0em 2em; }\n"
      << "span.inf { color:blue;font-weight:bold; }\n" << "</style>\n" << "</head>\n";
    o << "<body>\n" << "<div>" << "<table>" << "<tbody>";
    o << "<tr>" << "<td><span class=\"inf\">Server Up Time</span></td>" << "<td><span class=\"inf\">"
      << html_escape(uptime) << "</span></td>" << "</tr>";
    o << "<tr>" << "<td colspan=\"2\"></td>" << "</tr>";
    o << "<tr>" << "<td><span>Cвязь с сервером Zarnik</span></td>" << mark(link) << "</tr>";
    o << "<tr>" << "<td><span>Доступ к данным состояния ТРК</span></td>" << mark(shm) << "</tr>";
    o << "<tr>" << "<td colspan=\"2\"></td>" << "</tr>";
    o << "<tr>" << "<td><span>Загрузка внешних плагинов</span></td>" << mark(plugins) << "</tr>";
    o << "</tbody>" << "</table>\n<hr/>\n";
    o << "<table style=\"border: 1px solid grey;\">"
      << "<thead><tr><th>плагин</th><th>версия</th><th>загружен</th><th>вкл.</th></tr></thead>" << "<tbody>";
    if (plugins && present(stat, "plugins") && present(stat["plugins"], "list") &&
        stat["plugins"]["list"].is_array()) {
        for (const auto& e : stat["plugins"]["list"]) {
            using common::_js::_json_bool_value;
            using common::_js::_json_str_value;
            // A description that is there but not readable as text falls back to the api name.
            const std::string noText = "\x01";
            std::string name = _json_str_value(e, "description", noText);
            if (name == noText) {
                name = _json_str_value(e, "api", "");
            }
            std::string ver = _json_str_value(e, "ver", "-");
            bool loaded = _json_bool_value(e, "loaded", false);
            bool enabled = _json_bool_value(e, "enabled", true);
            o << "<tr>" << "<td><span>" << html_escape(name) << "</span></td>" << "<td><span>"
              << html_escape(ver) << "</span></td>"
              << (loaded ? "<td><span class=\"ok\">OK</span></td>" : "<td><span class=\"err\">ERROR</span></td>")
              << (enabled ? "<td><span class=\"ok\">ON</span></td>" : "<td><span class=\"err\">OFF</span></td>")
              << "</tr>";
        }
    }
    o << "</tbody>" << "</table>\n" << "</div>\n" << "</body>\n" << "</html>";
    return o.str();
}

}  // namespace floxen
