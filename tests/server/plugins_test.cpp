// Plugin loading and mounting with small test plugin libraries: what each kind of entry gives in the status
// list, in the log and in the mounted URLs, and that the server object's functions reach a plugin.
#include <gtest/gtest.h>

#include <unistd.h>

#include <dirent.h>

#include <fstream>
#include <future>
#include <map>

#include "harness.h"

namespace ztest {
namespace {

// The plugin list as the server logs it at debug level after processing it.
nlohmann::json logged_list(const std::string& log) {
    // The list is found by its shape, an array that starts with an object, so the first configured
    // entry must be an object and so must the last, since the end is sought as "}]". This is why
    // EveryKindOfEntry keeps its plain string in the middle.
    size_t at = log.find("[{\"");
    while (at != std::string::npos) {
        size_t end = log.find('\n', at);
        std::string line = log.substr(at, end == std::string::npos ? std::string::npos : end - at);
        // The last "}]" of the line is taken, so arrays nested in an entry do not cut the list
        // short. Adding 2 keeps both characters and drops whatever follows them on the line.
        size_t close = line.rfind("}]");
        if (close != std::string::npos) {
            // With exceptions turned off, text that is not JSON gives a discarded value, for which
            // is_array() is false, and the search goes on with the next candidate.
            nlohmann::json j = nlohmann::json::parse(line.substr(0, close + 2), nullptr, false);
            if (j.is_array()) return j;
        }
        at = log.find("[{\"", at + 1);
    }
    // Null when no list was logged; callers check is_array() before they index the result.
    return nullptr;
}

// The tests share a folder of plugin links and two plugin settings files, made afresh by SetUp()
// for each test. Most start the server through start(); SettingsReachThePlugins runs servers of
// its own and leaves proc null.
class PluginLoading : public ::testing::Test {
protected:
    void SetUp() override {
        // A plugin folder of our own: links to the built test plugins and a file that is no shared object.
        modpath = dir.file("plugins");
        mkdir(modpath.c_str(), 0755);
        // ZtestMissing is absent here because EveryKindOfEntry needs a name without a file. A new
        // test plugin must be added to this list before a configuration can name it. symlink()
        // succeeds even when its target does not exist, so the assertion covers the making of the
        // link and not the presence of the built library.
        for (const char* name : {"ZtestGood", "ZtestOtherName", "ZtestThrowZarnik", "ZtestThrowHttp",
                                 "ZtestThrowStd", "ZtestThrowInt", "ZtestNoAlloc", "ZtestNoDealloc",
                                 "ZtestMissingSymbol"}) {
            std::string lib = std::string("/lib") + name + ".so";
            ASSERT_EQ(symlink((plugin_dir() + lib).c_str(), (modpath + lib).c_str()), 0) << lib;
        }
        // Has the name and the place of a library, so the server finds it and only dlopen refuses
        // it. That is a different failure from a file that is not there.
        std::ofstream(modpath + "/libZtestText.so") << "not a library\n";
        // The raw strings are joined round the path, giving {"ZTEST": {"trace":
        // "<folder>/trace.txt"}}. Plugins configured with this file record their creation and
        // release there, which the tests count after the server has ended.
        dir.write("good.json", R"({"ZTEST": {"trace": ")" + dir.file("trace.txt") + R"("}})");
        // The text after the closing brace makes the file invalid JSON as a whole; the plugin is
        // then expected to load with its default settings.
        dir.write("bad.json", R"({"ZTEST": {"trace": 1}} trailing)");
    }
    void TearDown() override {
        // Tests that stop the server themselves to read its trace or final log arrive here with
        // running() false, and the exit code is not checked twice.
        if (proc && proc->running()) {
            EXPECT_EQ(proc->stop(SIGTERM), 0) << proc->log();
        }
    }
    void start(const nlohmann::json& modules, std::vector<std::string> env = {}) {
        nlohmann::json cfg = base_config(dir, zarnik.port());
        // modpath is read at the time of the call, so a test can point it at another folder before
        // calling start().
        cfg["flox"]["modpath"] = modpath;
        cfg["flox"]["modules"] = modules;
        proc = std::make_unique<server_process>(dir, cfg, env);
        proc->start();
        ASSERT_TRUE(proc->wait_ready()) << proc->log();
    }

    // Declared before proc so that it outlives the server process, which works on files in this
    // folder.
    scratch_dir dir;
    listener zarnik;
    std::string modpath;
    std::unique_ptr<server_process> proc;
};

TEST_F(PluginLoading, EveryKindOfEntry) {
    const std::string good_cf = dir.file("good.json");
    // The numbers on the right are the positions used in the checks below. Inserting an entry
    // shifts them, so add new ones at the end or renumber the cases. Entries 0 and 1 use the same
    // library and settings; entry 1 needs its own path because both APIs are the same once case is
    // ignored.
    nlohmann::json modules = nlohmann::json::array({
        {{"plugin", "ZtestGood"}, {"api", "ztest"}, {"cf", good_cf}},                          // 0
        {{"plugin", "ZtestGood"}, {"api", "ZTEST"}, {"path", "/pay/x"}, {"cf", good_cf}},      // 1 same library
        {{"plugin", "ZtestOtherName"}, {"api", "ztest"}},                                      // 2
        {{"plugin", "ZtestThrowZarnik"}, {"api", "ztest"}},                                    // 3
        {{"plugin", "ZtestThrowHttp"}, {"api", "ztest"}},                                      // 4
        {{"plugin", "ZtestThrowStd"}, {"api", "ztest"}},                                       // 5
        {{"plugin", "ZtestThrowInt"}, {"api", "ztest"}},                                       // 6
        {{"plugin", "ZtestNoAlloc"}, {"api", "ztest"}},                                        // 7
        {{"plugin", "ZtestText"}, {"api", "ztest"}},                                           // 8
        {{"plugin", "ZtestMissing"}, {"api", "ztest"}},                                        // 9
        {{"api", "ztest"}},                                                                    // 10
        {{"plugin", "ZtestGood"}, {"api", "ztest"}, {"enabled", "no"}},                        // 11
        "not an object",                                                                       // 12
        {{"plugin", "ZtestGood"}, {"api", "ztest"}, {"path", "/bad/cf"}, {"cf", dir.file("bad.json")}},  // 13
        {{"plugin", "ZtestGood"}, {"api", "ztest"}, {"path", "/no.cf"}, {"cf", dir.file("none.json")}},  // 14
    });
    start(modules);
    ASSERT_EQ(http_get(proc->port(), "/api/_ztest").status, 200);  // builds the first server object
    const std::string log = proc->log();
    nlohmann::json list = logged_list(log);
    ASSERT_TRUE(list.is_array()) << log;
    // A failed or skipped entry keeps its place in the list, so position i in the log belongs to
    // position i in the configuration.
    ASSERT_EQ(list.size(), modules.size());

    const std::string lib = modpath + "/lib";
    // Entry 12 is left out because it is a string, and value() throws on anything but an object.
    // It is compared on its own further down.
    struct {
        size_t index;
        bool loaded;
        const char* errstr;  // nullptr: no errstr member
    } cases[] = {
        {0, true, nullptr},
        {1, true, nullptr},
        {2, false, "не соответствие API имени"},
        {3, false, "ztest: отказ конструктора"},
        {4, false, "ztest: отказ http"},
        {5, false, "ztest: отказ std"},
        {6, false, "неизвестное исключение"},
        {7, false, nullptr},  // "Ошибка загрузки плагина <path>", checked below
        {8, false, nullptr},
        {9, false, nullptr},
        {10, false, "Не задана библиотека"},
        {11, false, nullptr},
        {13, true, nullptr},
        {14, true, nullptr},
    };
    for (const auto& c : cases) {
        const nlohmann::json& e = list[c.index];
        // The default is the opposite of what is expected, so a missing "loaded" member fails the
        // check. For entry 11, which expects false, an absent member would read as true.
        EXPECT_EQ(e.value("loaded", !c.loaded), c.loaded) << c.index << " " << e.dump();
        if (c.errstr) {
            EXPECT_EQ(e.value("errstr", std::string()), c.errstr) << c.index;
        }
    }
    // The entry was configured as "ztest"; the list carries the name in upper case, along with the
    // version and description that came from the plugin.
    EXPECT_EQ(list[0]["api"], "ZTEST");
    EXPECT_EQ(list[0]["ver"], "1.0");
    EXPECT_EQ(list[0]["description"], "Тестовый плагин <b>&");
    EXPECT_EQ(list[7]["errstr"], "Ошибка загрузки плагина " + lib + "ZtestNoAlloc.so");
    EXPECT_EQ(list[8]["errstr"], "Ошибка загрузки плагина " + lib + "ZtestText.so");
    EXPECT_EQ(list[9]["errstr"], "Библиотека " + lib + "ZtestMissing.so не найдена");
    // Being switched off is not an error, so there is no errstr. The text "no" in "enabled" counts
    // as off here, like the value false.
    EXPECT_FALSE(list[11].contains("errstr"));
    EXPECT_EQ(list[12], "not an object");

    // Log lines of the failures.
    EXPECT_NE(log.find("Ошибка загрузки плагина : ztest: отказ std"), std::string::npos);
    EXPECT_NE(log.find("Ошибка загрузки плагина : неизвестное исключение"), std::string::npos);
    EXPECT_NE(log.find("Ошибка определения функции загрузки плагина (" + lib + "ZtestNoAlloc.so)"),
              std::string::npos);
    // The search stops at the separator because the loader's own message follows it, and that
    // wording depends on the system.
    EXPECT_NE(log.find("Ошибка вызова dlopen " + lib + "ZtestText.so : "), std::string::npos);
    EXPECT_NE(log.find("Плангин не будет использоваться : не соответствие API имени - ztest"), std::string::npos);
    EXPECT_NE(log.find("Игнорируется плагин ZtestGood API : ztest - НЕ ВКЛЮЧЕН"), std::string::npos);
    EXPECT_NE(log.find("Ошибка в формате файла конфигурации, будут использованы настройки по умолчанию"),
              std::string::npos);
    EXPECT_NE(log.find("Невозможно открыть файл конфигурации плагина (файл не найден '" + dir.file("none.json") +
                       "'), будут использованы настройки по умолчанию"),
              std::string::npos);
    EXPECT_NE(log.find("Подключение сервиса : ZTEST версия 1.0 (Тестовый плагин <b>&)"), std::string::npos);
    // Some plugins did load, so the warning about having none must not appear despite all the
    // failures.
    EXPECT_EQ(log.find("Нет подключенных платежных систем"), std::string::npos);

    // Mounted URLs.
    struct {
        // A null body means that only the status is compared. The entries with a broken or missing
        // settings file answer like the good one, and /pay/x/slow shows that a plugin's sub-paths
        // hang below a configured path as well.
        const char* target;
        int status;
        const char* body;
    } urls[] = {
        {"/api/_ztest", 200, "ztest"}, {"/pay/x", 200, "ztest"},     {"/pay/x/slow?ms=1", 200, "done"},
        {"/bad/cf", 200, "ztest"},     {"/api/_ztest/none", 404, nullptr},
        {"/no.cf", 200, "ztest"},      {"/noXcf", 404, nullptr},  // a mount path is no pattern
    };
    for (const auto& u : urls) {
        http_reply r = http_get(proc->port(), u.target);
        EXPECT_EQ(r.status, u.status) << u.target;
        if (u.body) {
            EXPECT_EQ(r.body, u.body) << u.target;
        }
    }

    // The plugin reaches the server object: inline accessors and functions resolved from the process.
    http_reply info = http_get(proc->port(), "/api/_ztest/info");
    ASSERT_EQ(info.status, 200);
    nlohmann::json j = nlohmann::json::parse(info.body);
    EXPECT_EQ(j["app"], "flox");
    EXPECT_EQ(j["node"], "NODE-1");
    EXPECT_EQ(j["root"], "/flox/a");
    EXPECT_EQ(j["db"], false);
    EXPECT_EQ(j["setdb"], true);
    EXPECT_EQ(j["dbname"], "nothing");
    EXPECT_EQ(j["host"], "127.0.0.1");
    // The port comes from base_config(), which was given the listener's port, so this shows a
    // configured value passing through the server object into the plugin.
    EXPECT_EQ(j["port"], zarnik.port());
    EXPECT_EQ(j["wplace"], 20);
    EXPECT_EQ(j["wplace_typ"], 14);

    // Only the two plugins with the trace setting write to it: one server object so far.
    EXPECT_EQ(proc->stop(SIGTERM), 0) << proc->log();
    std::ifstream trace(dir.file("trace.txt"));
    std::string all((std::istreambuf_iterator<char>(trace)), std::istreambuf_iterator<char>());
    // "alloc\n" is also the end of "dealloc\n", so the first count holds both kinds of line. With
    // two objects made and released it is 4, and 4 - 2 = 2 equals the releases. The check holds
    // only if every created object was released.
    EXPECT_EQ(count_of(all, "alloc\n") - count_of(all, "dealloc\n"), count_of(all, "dealloc\n")) << all;
    EXPECT_GE(count_of(all, "dealloc\n"), 2) << all;
}

TEST_F(PluginLoading, PluginWithoutDeallocIsLoadedAndKeptAtExit) {
    // Its object cannot be released, so it stays in place on purpose: no leak report for this process.
    start(nlohmann::json::array({{{"plugin", "ZtestNoDealloc"}, {"api", "ztest"}}}),
          {"ASAN_OPTIONS=detect_leaks=0"});
    EXPECT_EQ(http_get(proc->port(), "/api/_ztest").status, 200);
    // An object that cannot be released must not spoil the shutdown: the exit code is still 0. The
    // log is searched after the exit, when it is complete.
    EXPECT_EQ(proc->stop(SIGTERM), 0) << proc->log();
    EXPECT_NE(proc->log().find("Не найдена функция высвобождения плагина"), std::string::npos);
}

// A library that cannot bind every symbol is not loaded, with the loader's own text in the log, and the server
// goes on serving its pages and the other plugins. Bound lazily it would load and end the whole process at the
// first request that reached the missing function.
TEST_F(PluginLoading, LibraryThatCannotBindIsNotLoaded) {
    // The library that fails comes first, so the second entry shows that loading carries on after
    // a failure.
    start(nlohmann::json::array({{{"plugin", "ZtestMissingSymbol"}, {"api", "ztest"}, {"path", "/broken"}},
                                 {{"plugin", "ZtestGood"}, {"api", "ztest"}}}));
    // The plugins are loaded when a server object is built, which this request brings about; the
    // log is read only afterwards.
    ASSERT_EQ(http_get(proc->port(), "/api/_ztest").status, 200);
    const std::string log = proc->log();
    nlohmann::json list = logged_list(log);
    ASSERT_TRUE(list.is_array() && list.size() == 2) << log;
    const std::string lib = modpath + "/libZtestMissingSymbol.so";
    // The defaults here and for the second entry are the wrong answers, so a missing "loaded"
    // member fails in both cases.
    EXPECT_FALSE(list[0].value("loaded", true)) << list.dump();
    EXPECT_EQ(list[0].value("errstr", std::string()), "Ошибка загрузки плагина " + lib);
    EXPECT_TRUE(list[1].value("loaded", false)) << list.dump();
    size_t at = log.find("Ошибка вызова dlopen " + lib + " : ");
    ASSERT_NE(at, std::string::npos) << log;
    // Searching from the dlopen line onwards ties the symbol's name to this failure. A mention
    // earlier in the log would not count.
    EXPECT_NE(log.find("ztest_function_nobody_defines", at), std::string::npos) << log;

    // Nothing was mounted at /broken, so the request ends as an ordinary 404 and never gets to the
    // library's unresolved function.
    EXPECT_EQ(http_get(proc->port(), "/broken/missing").status, 404);
    EXPECT_EQ(http_get(proc->port(), "/api/_ztest").body, "ztest");
    EXPECT_EQ(http_get(proc->port(), "/status").status, 200);
    EXPECT_TRUE(proc->running());
}

// Every plugin library the build produced loads into the server and answers its mount path. Run against the
// release build as well, this is what a station installs.
TEST_F(PluginLoading, EveryPluginOfTheBuildLoads) {
    // Maps the library name, without "lib" and ".so", to the API name that goes into the
    // configuration. A name that differs from the plugin's own is refused when loading, as the
    // ZtestOtherName entry shows.
    const std::map<std::string, std::string> api_of = {
        {"ProilFlox", "PROIL"},         {"E100NeoFlox", "E100NEO"},         {"KedrolFlox", "KEDROL"},
        {"KedrolDummyFlox", "KEDROL-DUMMY"}, {"SmartGasFlox", "SMARTGAS"}, {"kdrlDump", "KDRLDUMP"},
    };
    nlohmann::json modules = nlohmann::json::array();
    std::vector<std::string> mounts;
    DIR* d = opendir(plugin_dir().c_str());
    ASSERT_NE(d, nullptr) << plugin_dir();
    while (dirent* e = readdir(d)) {
        const std::string file = e->d_name;
        // Seven characters is the shortest usable name: "lib", one letter and ".so". The length is
        // tested first because the subtraction for the ending would wrap round on a shorter name
        // such as "..". The test plugins are passed over, as several of them are built to fail.
        if (file.size() < 7 || file.compare(0, 3, "lib") != 0 || file.compare(file.size() - 3, 3, ".so") != 0 ||
            file.compare(0, 8, "libZtest") == 0) {
            continue;
        }
        // Takes off three characters at each end: libProilFlox.so has 15, so 9 remain and give
        // ProilFlox.
        const std::string name = file.substr(3, file.size() - 6);
        auto it = api_of.find(name);
        if (it == api_of.end()) {
            // Not fatal, so the plugins that are known still get tested in the same run, while a
            // new library cannot go unnoticed.
            ADD_FAILURE() << "a plugin library this test does not know: " << file << " (add its API name above)";
            continue;
        }
        modules.push_back({{"plugin", name}, {"api", it->second}});
        std::string lower = it->second;
        // tolower is defined only for values of unsigned char and EOF, so a plain char that may be
        // negative is cast first. The result is the default mount: KEDROL-DUMMY becomes
        // /api/_kedrol-dummy.
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        mounts.push_back("/api/_" + lower);
    }
    closedir(d);
    // Without this an empty folder would pass, as the loops below would have nothing to check.
    ASSERT_FALSE(modules.empty()) << "no plugin library in " << plugin_dir();
    // Switches from the links made by SetUp() to the real build folder; it must come before
    // start(), which copies modpath into the configuration.
    modpath = plugin_dir();
    start(modules);
    for (const std::string& m : mounts) {
        EXPECT_EQ(http_get(proc->port(), m).status, 200) << m << "\n" << proc->log();
    }
    // The folder is read in no particular order, so the entries are not matched by position; each
    // one simply has to be loaded.
    nlohmann::json list = logged_list(proc->log());
    ASSERT_TRUE(list.is_array() && list.size() == modules.size()) << proc->log();
    for (const nlohmann::json& e : list) {
        EXPECT_TRUE(e.value("loaded", false)) << e.dump() << "\n" << proc->log();
    }
}

// Settings as the plugins see them through the server object.
TEST_F(PluginLoading, SettingsReachThePlugins) {
    // A port of 0, 70000 or -1 falls back to 65520, and the place and its type to 20 and 14.
    // Numbers given as text are accepted: "8080" becomes 8080 and "3" becomes 3. The two root
    // columns are the results for a sub-path "a" and for an empty one.
    struct {
        const char* name;
        nlohmann::json flox;  // merged into "flox"
        nlohmann::json ctl;   // the "zarnikCtl" object (null: left out)
        int port;
        int wplace;
        int wplace_typ;
        bool postpay;
        const char* root_a;
        const char* root_empty;
    } cases[] = {
        {"port 0", {}, {{"port", 0}}, 65520, 20, 14, false, "/flox/a", "/flox//flox"},
        {"port above 65535", {}, {{"port", 70000}}, 65520, 20, 14, false, "/flox/a", "/flox//flox"},
        {"negative port", {}, {{"port", -1}}, 65520, 20, 14, false, "/flox/a", "/flox//flox"},
        {"port as text", {}, {{"port", "8080"}, {"place", 7}, {"place_type", "3"}}, 8080, 7, 3, false, "/flox/a",
         "/flox//flox"},
        {"no zarnikCtl object", {{"root", "/x"}, {"postpay_allow", "yes"}, {"ctl_prncheck_manual", true}}, nullptr,
         65520, 20, 14, true, "/x/a", "/x//x"},
    };
    for (const auto& c : cases) {
        nlohmann::json cfg = base_config(dir, zarnik.port());
        cfg["flox"]["modpath"] = modpath;
        cfg["flox"]["modules"] = nlohmann::json::array({{{"plugin", "ZtestGood"}, {"api", "ztest"}}});
        // An empty {} in the table makes a null value, not an object, and then nothing is merged.
        // Otherwise single members are replaced and the rest of the base "flox" settings stay.
        for (auto it = c.flox.begin(); c.flox.is_object() && it != c.flox.end(); ++it) {
            cfg["flox"][it.key()] = it.value();
        }
        // Erasing the object tests a configuration without it, which is not the same as one where
        // it is present but holds a bad port.
        if (c.ctl.is_null()) {
            cfg.erase("zarnikCtl");
        } else {
            cfg["zarnikCtl"] = c.ctl;
        }
        // A local process for each case, stopped before the next one starts, so that each
        // configuration is read from the beginning.
        server_process p(dir, cfg);
        p.start();
        ASSERT_TRUE(p.wait_ready()) << p.log();
        http_reply info = http_get(p.port(), "/api/_ztest/info");
        ASSERT_EQ(info.status, 200) << c.name << p.log();
        nlohmann::json j = nlohmann::json::parse(info.body);
        EXPECT_EQ(j["port"], c.port) << c.name;
        EXPECT_EQ(j["host"], "127.0.0.1") << c.name;
        EXPECT_EQ(j["wplace"], c.wplace) << c.name;
        EXPECT_EQ(j["wplace_typ"], c.wplace_typ) << c.name;
        EXPECT_EQ(j["postpay"], c.postpay) << c.name;
        // The plugin reports the setting by two routes, and both must agree. The text "yes" in
        // postpay_allow counts as true.
        EXPECT_EQ(j["postpay_rule"], c.postpay) << c.name;
        // The only case without a zarnikCtl object is also the only one that sets
        // ctl_prncheck_manual, so the null test doubles as the expected value. A new case that
        // breaks this pairing needs a column of its own.
        EXPECT_EQ(j["prncheck"], c.ctl.is_null()) << c.name;
        EXPECT_EQ(j["root"], c.root_a) << c.name;
        EXPECT_EQ(j["root_empty"], c.root_empty) << c.name;
        EXPECT_EQ(p.stop(SIGTERM), 0) << p.log();
        // All cases share one folder, so the log file is deleted once its server has ended.
        std::remove(dir.file("server.log").c_str());
    }
}

// Concurrent requests get server objects of their own, each with its own plugin objects; all of them are
// released at the end.
TEST_F(PluginLoading, ConcurrentRequestsGetTheirOwnServerObjects) {
    // One plugin entry with the trace setting, so each server object adds exactly one "alloc" and,
    // when released, one "dealloc" line.
    start(nlohmann::json::array(
        {{{"plugin", "ZtestGood"}, {"api", "ztest"}, {"cf", dir.file("good.json")}}}));
    std::vector<std::future<http_reply>> slow;
    for (int i = 0; i < 3; ++i) {
        // launch::async forces a thread for each request. Under the default policy the calls might
        // be put off until get() and run one after another. The 1000 ms wait in the plugin keeps
        // the three requests overlapping, so none can take over a server object that another has
        // finished with.
        slow.push_back(std::async(std::launch::async,
                                  [&] { return http_get(proc->port(), "/api/_ztest/slow?ms=1000"); }));
    }
    for (auto& f : slow) {
        http_reply r = f.get();
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "done");
    }
    // This line is logged once for each plugin set up in a server object, so three lines mean
    // three objects.
    EXPECT_EQ(count_of(proc->log(), "Подключение сервиса : ZTEST"), 3) << proc->log();
    EXPECT_EQ(proc->stop(SIGTERM), 0) << proc->log();
    std::ifstream trace(dir.file("trace.txt"));
    std::string all((std::istreambuf_iterator<char>(trace)), std::istreambuf_iterator<char>());
    EXPECT_EQ(count_of(all, "dealloc\n"), 3) << all;
    // Three "alloc" lines plus the three "dealloc" lines that end in the same text make 6.
    EXPECT_EQ(count_of(all, "alloc\n"), 6) << all;  // "dealloc" lines count too
}

// Nothing configured but the service and an empty plugin list: the server's defaults.
TEST(ServerDefaults, NoFloxSettings) {
    // Declared before the process so that the folder is removed last; this test has no fixture to
    // see to that.
    scratch_dir dir;
    // Built by hand because base_config() would fill in the very settings whose defaults are
    // tested. One plugin is listed without a modpath, so that the log shows the default folder it
    // is looked for in.
    nlohmann::json cfg = {{"service", {{"ip", "127.0.0.1"}, {"port", free_port()}, {"worker_threads", 2}}},
                          {"logging", {{"level", "debug"}}},
                          {"flox", {{"modules", {{{"plugin", "ZtestGood"}, {"api", "ztest"}}}}}}};
    server_process p(dir, cfg);
    p.start();
    ASSERT_TRUE(p.wait_ready()) << p.log();
    EXPECT_EQ(http_get(p.port(), "/").status, 410);
    // The empty node key refuses every key, the empty one included.
    EXPECT_EQ(http_get(p.port(), "/station/prices?key=").status, 407);
    EXPECT_EQ(p.stop(SIGTERM), 0) << p.log();
    std::string log = p.log();
    // The last line and the one about the profile expect that neither file exists at its default
    // place, so the test needs a machine where the server's own package is not installed there.
    for (const char* line : {
             "Установка параметров подключения к БД АСУТП (профиль подключения 'database.conf')",
             "Профиль подключения к БД АСУТП '/etc/opt/zarnik-floxen/profiles/database.conf' - файл не найден )",
             "  DB     = 'zardb'",
             "  USER   = 'zarnik'",
             "  HOST   = 'localhost'",
             "Библиотека /opt/zarnik-floxen/lib/plugins/libZtestGood.so не найдена",
         }) {
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
}

}  // namespace
}  // namespace ztest
