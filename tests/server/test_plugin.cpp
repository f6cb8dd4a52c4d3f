// A small plugin library for the server's tests, built several times with different switches:
//   ZTEST_API_NAME   the API name it reports (default "ZTEST")
//   ZTEST_THROW      1 common::except::Exception, 2 common::except::ExceptionHTTP, 3 std::runtime_error,
//                    4 an int, from its constructor
//   ZTEST_NO_ALLOC / ZTEST_NO_DEALLOC   leave out an entry point
//   ZTEST_MISSING_SYMBOL   its /missing handler calls a function that nothing defines: a library that
//                    cannot bind, which must not load
// Its settings "ZTEST.trace" name a file that gets one line "alloc" per construction and "dealloc" per
// destruction, so a test can see that the server released its objects.
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/except/Exception.h"
#include "common/web/json.h"
#include "flox-azs-server/PluginApi.h"
#include "flox-azs-server/floxen_server.h"

#ifndef ZTEST_API_NAME
#define ZTEST_API_NAME "ZTEST"
#endif
#ifndef ZTEST_THROW
#define ZTEST_THROW 0
#endif

#ifdef ZTEST_MISSING_SYMBOL
extern "C" int ztest_function_nobody_defines();
#endif

namespace ztest {

class test_plugin : public floxen::plug::PluginApi {
public:
    test_plugin(floxen::floxen_server& server, floxen::sender::FloxSender& sender,
                floxen::jobs::FloxJobber& jobber, web::service& service, nlohmann::json& settings)
        : PluginApi(server, sender, jobber, service, settings) {
#if ZTEST_THROW == 1
        throw common::except::Exception("ztest: отказ конструктора");
#elif ZTEST_THROW == 2
        throw common::except::ExceptionHTTP("ztest: отказ http", 503);
#elif ZTEST_THROW == 3
        throw std::runtime_error("ztest: отказ std");
#elif ZTEST_THROW == 4
        throw 42;
#endif
        if (settings.is_object() && settings.contains("ZTEST") && settings["ZTEST"].is_object() &&
            settings["ZTEST"].contains("trace") && settings["ZTEST"]["trace"].is_string()) {
            trace_ = settings["ZTEST"]["trace"].get<std::string>();
        }
        trace("alloc");
        dispatcher().assign("", &test_plugin::api_call, this);
        dispatcher().assign("/slow", &test_plugin::slow, this);
        dispatcher().assign("/info", &test_plugin::info, this);
#ifdef ZTEST_MISSING_SYMBOL
        dispatcher().assign("/missing", [this] { response().out() << ztest_function_nobody_defines(); });
#endif
    }
    ~test_plugin() override { trace("dealloc"); }

    std::pair<int, int> apiVersion() const override { return {1, 0}; }
    const char* apiName() const override { return ZTEST_API_NAME; }
    const char* apiDescr() const override { return "Тестовый плагин <b>&"; }
    const char* apiKey() const override { return ""; }
    void api_call() override { response().out() << "ztest"; }
    floxen::sender::FloxSender& sender() override { return _sender; }
    floxen::jobs::FloxJobber& jobber() override { return _jobber; }

private:
    // Answers after the given number of milliseconds (at most 10 s): a request that is still running.
    void slow() {
        int ms = 0;
        try {
            ms = std::stoi(request().get("ms"));
        } catch (...) {
        }
        if (ms > 10000) ms = 10000;
        std::this_thread::sleep_for(std::chrono::milliseconds(ms > 0 ? ms : 0));
        response().out() << "done";
    }

    // What the plugin sees of its server object: inline accessors and functions resolved from the process.
    void info() {
        nlohmann::json o;
        o["app"] = server.get_appName();
        o["node"] = server.get_nodeKey();
        o["root"] = server.root("a");
        o["root_empty"] = server.root("");
        o["db"] = server.zarnik_db().status();
        o["setdb"] = server.is_setdb_params();
        o["dbname"] = server.db_conn_params().dbname;
        o["pool"] = server.db_conn_params().pool_size;
        o["postpay"] = server.node_is_postpay();
        o["prncheck"] = server.is_prncheck_manual();
        o["host"] = server.ctl.sock().host;
        o["port"] = server.ctl.sock().port;
        o["wplace"] = server.ctl.get_wplace();
        o["wplace_typ"] = server.ctl.get_wplace_typ();
        o["postpay_rule"] = server.ctl.all_postpay_allow();
        response().content_type("application/json");
        response().out() << web::json_text(o);
    }

    void trace(const char* what) {
        if (trace_.empty()) return;
        std::ofstream out(trace_, std::ios::app);
        out << what << "\n";
    }

    std::string trace_;
};

}  // namespace ztest

#ifndef ZTEST_NO_ALLOC
extern "C" floxen::plug::PluginApi* AllocPlugin(floxen::floxen_server& server, floxen::sender::FloxSender& sender,
                                                floxen::jobs::FloxJobber& jobber, web::service& service,
                                                nlohmann::json& settings) {
    return new ztest::test_plugin(server, sender, jobber, service, settings);
}
#endif
#ifndef ZTEST_NO_DEALLOC
extern "C" void DeallocPlugin(floxen::plug::PluginApi* p) { delete p; }
#endif
