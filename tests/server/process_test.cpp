// The server as a process: stop signals, restart by SIGHUP with a request in flight, a bad configuration, and
// the database profile against a real PostgreSQL.
#include <gtest/gtest.h>

#include <sys/shm.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include "harness.h"

namespace ztest {
namespace {

nlohmann::json good_plugin_modules(const scratch_dir& dir) {
    dir.write("good.json", R"({"ZTEST": {"trace": ")" + dir.file("trace.txt") + R"("}})");
    return nlohmann::json::array({{{"plugin", "ZtestGood"}, {"api", "ztest"}, {"cf", dir.file("good.json")}}});
}

// The server's own pages alone (an empty plugin list), on a scratch folder and a controller port of its own,
// started and ready.
struct bare_server {
    scratch_dir dir;
    listener zarnik;
    server_process proc{dir, without_plugins(dir, zarnik)};
    bool ready() {
        proc.start();
        return proc.wait_ready();
    }
    static nlohmann::json without_plugins(const scratch_dir& dir, const listener& zarnik) {
        nlohmann::json cfg = base_config(dir, zarnik.port());
        cfg["flox"]["modules"] = nlohmann::json::array();
        return cfg;
    }
};

std::string read_all(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(ServerProcess, StopSignalsExitWithZero) {
    const char* const hup = "Перезапуск сервера приложений";
    const char* const end = "Завершение работы сервера приложений";
    struct {
        std::vector<int> signals;  // sent back to back
        std::vector<const char*> lines;  // expected in this order
    } cases[] = {
        {{SIGTERM}, {"Остановка сервера приложений по сигналу [ 15 ]", end}},
        {{SIGINT}, {"Остановка сервера приложений по сигналу [ 2 ]", end}},
        // The stop comes before the loop has looked at the SIGHUP: the SIGHUP is still logged.
        {{SIGHUP, SIGTERM}, {hup, "Остановка сервера приложений по сигналу [ 15 ]", end}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines.front());
        bare_server s;
        server_process& proc = s.proc;
        ASSERT_TRUE(s.ready()) << proc.log();
        EXPECT_EQ(http_get(proc.port(), "/ping").status, 412);
        for (int sig : c.signals) proc.signal(sig);
        EXPECT_EQ(proc.wait_exit(), 0) << proc.log();
        std::string log = proc.log();
        size_t prev = 0;
        for (const char* line : c.lines) {
            size_t at = log.find(line, prev);
            EXPECT_NE(at, std::string::npos) << line << "\n" << log;
            if (at != std::string::npos) prev = at;
        }
    }
}

// The server keeps the segment it made, as the station's programs do; the scratch folder that owns its key
// file removes it, whether the test stopped the server or left it to the harness (as a failed assertion
// does). The segment is named by its id, read while the key file is there.
TEST(ServerProcess, SegmentGoesWithTheScratchFolder) {
    struct {
        const char* name;
        bool stop;
    } cases[] = {{"stopped by the test", true}, {"left running", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int id = -1;
        {
            bare_server s;
            server_process& proc = s.proc;
            ASSERT_TRUE(s.ready()) << proc.log();
            // The liveness check attaches the segment, making it when there is none.
            http_get(proc.port(), "/ping/l3");
            id = shmget(s.dir.key(), 0, 0);
            ASSERT_NE(id, -1) << proc.log();
            if (c.stop) {
                EXPECT_EQ(proc.stop(SIGTERM), 0) << proc.log();
            }
        }
        EXPECT_TRUE(segment_gone(id));
    }
}

TEST(ServerProcess, BadConfigurationExitsWithOne) {
    scratch_dir dir;
    dir.write("broken.json", "{\"service\": {\"port\": ");
    struct {
        const char* name;
        std::vector<std::string> args;
    } cases[] = {
        {"missing file", {"-c", dir.file("absent.json")}},
        {"not JSON", {"-c", dir.file("broken.json")}},
    };
    for (const auto& c : cases) {
        std::remove(dir.file("server.log").c_str());
        server_process proc(dir, nlohmann::json::object());
        proc.start(c.args);
        EXPECT_EQ(proc.wait_exit(), 1) << c.name << proc.log();
        std::string log = proc.log();
        // One error line from the logger and the same message alone on stderr.
        const std::string tag = "flox, error: ";
        size_t at = log.find(tag);
        ASSERT_NE(at, std::string::npos) << c.name << log;
        size_t end = log.find(" (main.cpp:", at);
        ASSERT_NE(end, std::string::npos) << log;
        const std::string message = log.substr(at + tag.size(), end - at - tag.size());
        EXPECT_FALSE(message.empty());
        EXPECT_NE(log.find("\n" + message + "\n"), std::string::npos) << c.name << log;
        EXPECT_EQ(count_of(log, tag), 1) << log;
        EXPECT_EQ(log.find("Сервер готов к работе"), std::string::npos) << c.name;
    }
}

TEST(ServerProcess, RestartReadsConfigurationAgainAndFinishesRunningRequest) {
    scratch_dir dir;
    listener zarnik;
    nlohmann::json cfg = base_config(dir, zarnik.port());
    cfg["flox"]["modules"] = good_plugin_modules(dir);
    server_process proc(dir, cfg);
    proc.start();
    ASSERT_TRUE(proc.wait_ready()) << proc.log();
    const pid_t pid = proc.pid();

    // A request that is still running when the restart comes.
    auto slow = std::async(std::launch::async, [&] { return http_get(proc.port(), "/api/_ztest/slow?ms=2000"); });
    ASSERT_TRUE(proc.wait_log("Подключение сервиса : ZTEST")) << proc.log();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    cfg["flox"]["Id"] = "NODE-2";
    proc.rewrite_config(cfg);
    proc.signal(SIGHUP);
    ASSERT_TRUE(proc.wait_log("Запуск сервера приложений", 2)) << proc.log();

    http_reply r = slow.get();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "done");

    ASSERT_TRUE(proc.wait_ready());
    http_reply info = http_get(proc.port(), "/api/_ztest/info");
    ASSERT_EQ(info.status, 200) << proc.log();
    EXPECT_EQ(nlohmann::json::parse(info.body)["node"], "NODE-2");
    EXPECT_EQ(proc.pid(), pid);
    EXPECT_TRUE(proc.running());

    // The replaced service goes once its request has ended: its plugin object is released.
    ASSERT_TRUE(proc.wait_log("Выгрузка библитотек")) << proc.log();
    for (int i = 0; i < 100 && count_of(read_all(dir.file("trace.txt")), "dealloc\n") < 1; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_GE(count_of(read_all(dir.file("trace.txt")), "dealloc\n"), 1);

    std::string log = proc.log();
    size_t hup = log.find("Перезапуск сервера приложений");
    size_t restart = log.find("Рестарт сервера приложений");
    size_t again = log.find("Запуск сервера приложений", log.find("Запуск сервера приложений") + 1);
    ASSERT_NE(hup, std::string::npos) << log;
    ASSERT_NE(restart, std::string::npos);
    EXPECT_LT(hup, restart);
    EXPECT_LT(restart, again);

    EXPECT_EQ(proc.stop(SIGTERM), 0) << proc.log();
    std::string trace = read_all(dir.file("trace.txt"));
    EXPECT_EQ(count_of(trace, "alloc\n") - count_of(trace, "dealloc\n"), count_of(trace, "dealloc\n")) << trace;
}

TEST(ServerProcess, RepeatedRestartsReleaseEveryServerObject) {
    scratch_dir dir;
    listener zarnik;
    nlohmann::json cfg = base_config(dir, zarnik.port());
    cfg["flox"]["modules"] = good_plugin_modules(dir);
    server_process proc(dir, cfg);
    proc.start();
    ASSERT_TRUE(proc.wait_ready());
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(http_get(proc.port(), "/api/_ztest").status, 200) << proc.log();
        proc.signal(SIGHUP);
        ASSERT_TRUE(proc.wait_log("Запуск сервера приложений", i + 2)) << proc.log();
        ASSERT_TRUE(proc.wait_ready());
    }
    EXPECT_EQ(http_get(proc.port(), "/api/_ztest").status, 200);
    EXPECT_EQ(proc.stop(SIGTERM), 0) << proc.log();
    std::string trace = read_all(dir.file("trace.txt"));
    const int deallocs = count_of(trace, "dealloc\n");
    EXPECT_EQ(deallocs, 6) << trace;
    EXPECT_EQ(count_of(trace, "alloc\n") - deallocs, deallocs) << trace;
}

TEST(ServerProcess, ClientGoneBeforeTheAnswer) {
    scratch_dir dir;
    listener zarnik;
    nlohmann::json cfg = base_config(dir, zarnik.port());
    cfg["flox"]["modules"] = good_plugin_modules(dir);
    server_process proc(dir, cfg);
    proc.start();
    ASSERT_TRUE(proc.wait_ready());
    // The client gives up after one second; the handler writes to a closed peer a second later.
    EXPECT_EQ(http_get(proc.port(), "/api/_ztest/slow?ms=2000", 1).status, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_TRUE(proc.running());
    EXPECT_EQ(http_get(proc.port(), "/api/_ztest").status, 200);
    EXPECT_EQ(proc.stop(SIGTERM), 0) << proc.log();
}

// Database profile variants. Needs the test PostgreSQL (ZTEST_PG_*).
TEST(ServerProcess, DatabaseProfile) {
    const char* host = std::getenv("ZTEST_PG_HOST");
    if (!host) {
        if (std::getenv("ZTEST_REQUIRE_PG")) FAIL() << "ZTEST_PG_HOST is not set";
        GTEST_SKIP() << "no test PostgreSQL";
    }
    scratch_dir dir;
    listener zarnik;
    nlohmann::json good{{"dbhost", host},
                        {"dbport", std::atoi(std::getenv("ZTEST_PG_PORT"))},
                        {"dbname", std::getenv("ZTEST_PG_DB")},
                        {"dbuser", std::getenv("ZTEST_PG_USER")},
                        {"dbpass", std::getenv("ZTEST_PG_PASSWORD")},
                        {"db_conn_poolsize", 2}};
    dir.write("good.conf", good.dump());
    dir.write("broken.conf", good.dump() + " trailing");
    dir.write("array.conf", "[1, 2]");
    struct {
        const char* profile;
        bool db;
        bool setdb;
        const char* dbname;
        int pool;
        const char* log;
    } cases[] = {
        {"good.conf", true, true, std::getenv("ZTEST_PG_DB"), 2, "Настроен пул на 2 соединений"},
        {"broken.conf", false, false, "zardb", 5, "Ошибка в формате файла профиля подключения к БД АСУТП"},
        {"array.conf", false, true, "zardb", 5, nullptr},
        {"absent.conf", false, true, "zardb", 5, "' - файл не найден )"},
    };
    for (const auto& c : cases) {
        nlohmann::json cfg = base_config(dir, zarnik.port());
        cfg["flox"]["db_profile"] = c.profile;
        cfg["flox"]["modules"] = good_plugin_modules(dir);
        server_process proc(dir, cfg);
        proc.start();
        ASSERT_TRUE(proc.wait_ready()) << proc.log();
        http_reply info = http_get(proc.port(), "/api/_ztest/info");
        ASSERT_EQ(info.status, 200) << c.profile << proc.log();
        nlohmann::json j = nlohmann::json::parse(info.body);
        EXPECT_EQ(j["db"], c.db) << c.profile;
        EXPECT_EQ(j["setdb"], c.setdb) << c.profile;
        EXPECT_EQ(j["dbname"], c.dbname) << c.profile;
        EXPECT_EQ(j["pool"], c.pool) << c.profile;
        if (c.log) {
            EXPECT_NE(proc.log().find(c.log), std::string::npos) << c.profile << proc.log();
        }
        EXPECT_EQ(proc.stop(SIGTERM), 0) << proc.log();
        std::remove(dir.file("server.log").c_str());
    }
}

}  // namespace
}  // namespace ztest
