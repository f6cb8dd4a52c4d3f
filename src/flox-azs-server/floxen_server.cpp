#include "flox-azs-server/floxen_server.h"

#include <strings.h>

#include <exception>
#include <fstream>
#include <iterator>

#include "common/except/Exception.h"
#include "common/json/_utils.h"
#include "common/util/_str.h"
#include "common/util/ftools.h"
#include "common/web/json.h"
#include "common/web/log.h"
#include "flox-azs-server/ping.h"
#include "flox-azs-server/station.h"
#include "flox-azs-server/status.h"

namespace floxen {

namespace {

// The mount path comes from the configuration: matched as written, never as a pattern.
std::string regex_literal(const std::string& text) {
    static const std::string special = "\\^$.|?*+()[]{}";
    std::string out;
    for (char c : text) {
        if (special.find(c) != std::string::npos) out += '\\';
        out += c;
    }
    return out;
}

using common::_js::_json_bool_value;
using common::_js::_json_int_value;
using common::_js::_json_str_value;

// The whole file as one JSON value (nothing but white space may follow it): a discarded value when it is not.
nlohmann::json parse_whole(std::ifstream& in) {
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return nlohmann::json::parse(text, nullptr, false);
}

// The text of any exception a plugin's constructor may throw.
std::string current_exception_text() {
    try {
        throw;
    } catch (const common::except::Exception& e) {
        return e.what();
    } catch (const common::except::ExceptionHTTP& e) {
        return e.what();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "неизвестное исключение";
    }
}

}  // namespace

floxen_server::floxen_server(web::service& srv) : web::application(srv) {
    startTime = std::time(nullptr);
    try {
        const nlohmann::json& settings = srv.settings();

        modPath = std::string("/opt/zarnik-floxen/lib") + "/plugins";
        profilesPath = std::string("/etc/opt/zarnik-floxen") + "/profiles";
        dbParams.db_timeout = 5;
        dbParams.host = "localhost";
        dbParams.port = 5432;
        dbParams.dbname = "zardb";
        dbParams.user = "zarnik";
        dbParams.password.clear();
        dbParams.pool_size = 5;
        dbParamsSet = true;

        rootPath = _json_str_value(settings, "flox.root", "/flox");
        rootSuffix = rootPath;
        nodeKey = _json_str_value(settings, "flox.Id", "");
        modPath = _json_str_value(settings, "flox.modpath", modPath);
        profilesPath = _json_str_value(settings, "flox.profiles_path", profilesPath);
        profileName = _json_str_value(settings, "flox.db_profile", "database.conf");

        setup_database();

        postpay = _json_bool_value(settings, "flox.postpay_allow", false);
        prncheck = _json_bool_value(settings, "flox.ctl_prncheck_manual", false);
        setup_ctl();

        try {
            init_plugins();
            status["plugins"]["loaded"] = true;
        } catch (const common::except::Exception& e) {
            WEB_LOG_ERROR(appName) << e.what();
        }

        attach(new ping(*this), "ping", "/ping{1}", "/ping(/(.*))?", 1);
        attach(new floxen::status(*this), "status", "/status{1}", "/status(/(.*))?", 1);
        attach(new station(*this), "station", "/station{1}", "/station(/(.*))?", 1);

        dispatcher().assign("", &floxen_server::default_response, this);
        mapper().assign("");
        mapper().root(rootPath);

        std::string suffix;
        if (!_json_bool_value(status, "plugins.loaded", false)) {
            WEB_LOG_WARNING(appName) << "Нет подключенных платежных систем - проверьте настройки ";
            suffix = ": в ограниченном режиме";
        }
        WEB_LOG_INFO(appName) << "Сервер готов к работе" << suffix;
        startTime = std::time(nullptr);
    } catch (...) {
        // No plugin may outlive the sender, job runner, database and controller client it refers to.
        pluginLoader.release();
        throw;
    }
}

floxen_server::~floxen_server() { pluginLoader.release(); }

void floxen_server::setup_database() {
    if (!profileName.empty()) {
        WEB_LOG_INFO(appName) << "Установка параметров подключения к БД АСУТП (профиль подключения '"
                              << profileName << "')";
        std::string path = profilesPath + "/" + profileName;
        if (!common::ftools::FileExists(path)) {
            WEB_LOG_WARNING(appName) << "Профиль подключения к БД АСУТП '" << path << "' - файл не найден )";
        } else {
            std::ifstream in(path);
            if (!in.is_open()) {
                WEB_LOG_WARNING(appName) << "Отсутствует доступ к профилю подключения к БД АСУТП";
                dbParamsSet = false;
            } else {
                nlohmann::json profile = parse_whole(in);
                in.close();
                if (profile.is_discarded()) {
                    WEB_LOG_WARNING(appName) << "Ошибка в формате файла профиля подключения к БД АСУТП";
                    dbParamsSet = false;
                } else {
                    dbParams.host = _json_str_value(profile, "dbhost", dbParams.host);
                    dbParams.port = _json_int_value(profile, "dbport", dbParams.port);
                    dbParams.dbname = _json_str_value(profile, "dbname", dbParams.dbname);
                    dbParams.user = _json_str_value(profile, "dbuser", dbParams.user);
                    dbParams.password = _json_str_value(profile, "dbpass", dbParams.password);
                    dbParams.db_timeout = _json_int_value(profile, "db_conn_timeout", dbParams.db_timeout);
                    dbParams.pool_size = _json_int_value(profile, "db_conn_poolsize", dbParams.pool_size);
                }
            }
        }
    }
    if (dbParamsSet) {
        db.db_init(dbParams);
        if (!db.status()) {
            db.db_finish();
        }
    } else {
        WEB_LOG_WARNING(appName) << "Продолжение выполнение без подключения к БД АСУТП";
    }
}

void floxen_server::setup_ctl() {
    const nlohmann::json& settings = service().settings();
    std::string tmpPath = _json_str_value(settings, "tmp_path", "/tmp");

    std::string host = "127.0.0.1";
    unsigned int port = 65520;
    int place = 20;
    int placeType = 14;
    auto it = settings.is_object() ? settings.find("zarnikCtl") : settings.end();
    if (settings.is_object() && it != settings.end() && !it->is_null()) {
        host = _json_str_value(settings, "zarnikCtl.host", host);
        // The port is unsigned: a negative value counts as above 65535.
        int p = _json_int_value(settings, "zarnikCtl.port", 65520);
        port = (p <= 0 || p > 65535) ? 65520u : static_cast<unsigned int>(p);
        place = _json_int_value(settings, "zarnikCtl.place", place);
        placeType = _json_int_value(settings, "zarnikCtl.place_type", placeType);
    }
    ctl.sock().host = host;
    ctl.sock().port = port;
    ctl.set_wplace(place);
    ctl.set_wplace_typ(placeType);
    ctl.setIpcPath(tmpPath + "/" + "trkagent.mem");
    ctl.set_global_postpay_rule(postpay);
}

std::string floxen_server::root(std::string p) {
    if (p.empty()) {
        p = rootSuffix;
    }
    return rootPath + "/" + p;
}

void floxen_server::default_response() { response().status(410); }

void floxen_server::init_plugins() {
    const std::string module = appName + "/plugins";
    WEB_LOG_INFO(module) << "Подключение плагинов";
    status["plugins"]["loaded"] = false;

    const nlohmann::json& settings = service().settings();
    nlohmann::json list;
    if (settings.is_object() && settings.contains("flox") && settings["flox"].is_object() &&
        settings["flox"].contains("modules")) {
        list = settings["flox"]["modules"];
    }
    if (!list.is_array()) {
        throw common::except::Exception("Не удалось прочитать список плагинов");
    }

    for (auto& entry : list) {
        if (!entry.is_object()) {
            continue;
        }
        modInfo mi;
        mi.api = _json_str_value(entry, "api", "");
        mi.plugin = _json_str_value(entry, "plugin", "");
        mi.path = _json_str_value(entry, "path", "");
        mi.description = _json_str_value(entry, "description", "");
        mi.cf = _json_str_value(entry, "cf", "");
        mi.enabled = _json_bool_value(entry, "enabled", true);

        if (mi.plugin.empty()) {
            entry["loaded"] = false;
            entry["errstr"] = "Не задана библиотека";
            continue;
        }
        if (!mi.enabled) {
            entry["loaded"] = false;
            WEB_LOG_WARNING(module) << "Игнорируется плагин " << mi.plugin << " API : " << mi.api
                                    << " - НЕ ВКЛЮЧЕН";
            continue;
        }
        const std::string libPath = modPath + "/lib" + mi.plugin + ".so";
        WEB_LOG_INFO(module) << "Загрузка плагина " << mi.plugin << " имя API : " << mi.api;

        nlohmann::json plugSettings;
        std::string reason;
        if (mi.cf.empty()) {
            reason = "Файл конфигурации плагина не указан";
        } else if (!common::ftools::FileExists(mi.cf)) {
            reason = "Невозможно открыть файл конфигурации плагина (файл не найден '" + mi.cf + "')";
        } else {
            std::ifstream in(mi.cf);
            if (!in.is_open()) {
                reason = "Не возможно открыть файл конфигурации";
            } else {
                nlohmann::json v = parse_whole(in);
                in.close();
                if (v.is_discarded()) {
                    reason = "Ошибка в формате файла конфигурации";
                } else {
                    plugSettings = std::move(v);
                }
            }
        }
        if (!reason.empty()) {
            WEB_LOG_WARNING(module) << reason << ", будут использованы настройки по умолчанию";
        }

        try {
            pluginLoader.loadPlugins(libPath, *this, sender, jobber, service(), plugSettings);
            plug::PluginApi* p = pluginLoader.lastLoaded();
            const char* name = p ? p->apiName() : nullptr;
            if (p && name && strcasecmp(mi.api.c_str(), name) == 0) {
                std::pair<int, int> ver = p->apiVersion();
                std::string verText = std::to_string(ver.first) + "." + std::to_string(ver.second);
                const char* descr = p->apiDescr() ? p->apiDescr() : "";
                entry["loaded"] = true;
                entry["api"] = name;
                entry["ver"] = verText;
                if (mi.description.empty()) {
                    entry["description"] = descr;
                }
                WEB_LOG_INFO(appName) << "Подключение сервиса : " << name << " версия " << verText << " ("
                                      << descr << ")";
                std::string mountName = name;
                common::_str::toLower(mountName);
                std::string mountPath = mi.path.empty() ? "/api/_" + mountName : mi.path;
                add(*p, mountName, mountPath + "{1}", regex_literal(mountPath) + "(/(.*))?", 1);
            } else {
                entry["loaded"] = false;
                entry["errstr"] = "не соответствие API имени";
                WEB_LOG_ERROR(module) << "Плангин не будет использоваться : не соответствие API имени - " << mi.api;
            }
        } catch (...) {
            // Whatever a plugin's constructor throws only costs that plugin; the others and the server go on.
            std::string text = current_exception_text();
            entry["loaded"] = false;
            entry["errstr"] = text;
            WEB_LOG_ERROR(module) << "Ошибка загрузки плагина : " << text;
        }
    }

    status["plugins"]["list"] = list;
    WEB_LOG_DEBUG(module) << web::json_text(list);
}

}  // namespace floxen
