// The server's own pages, with the server as a process: fixed answers, /ping/l3 against the agent's heartbeat,
// and the /status page in its OK and ERROR variants.
#include <gtest/gtest.h>

#include <ctime>

#include "harness.h"

namespace ztest {
namespace {

// Each test adjusts a base_config(), hands it to start() and then talks to the server over HTTP,
// reading its log afterwards. TearDown() ends the process, so the tests contain no stop of their
// own.
class ServerPages : public ::testing::Test {
protected:
    // ASSERT_TRUE returns from this helper only, not from the calling test, and it needs a void
    // function. The log is attached because it is the only trace of why the process did not come
    // up.
    void start(nlohmann::json cfg) {
        proc = std::make_unique<server_process>(dir, cfg);
        proc->start();
        ASSERT_TRUE(proc->wait_ready()) << proc->log();
    }
    void TearDown() override {
        // proc is still null when a test fails before start(), and the process may already be gone
        // when start-up failed. A server that is still running must end with exit code 0 on
        // SIGTERM, so every test here checks the orderly shutdown too.
        if (proc && proc->running()) {
            EXPECT_EQ(proc->stop(SIGTERM), 0) << proc->log();
        }
    }
    // The order matters: members are destroyed in reverse, so the process goes first and the
    // folder with its key file last, as scratch_dir requires.
    scratch_dir dir;
    listener zarnik;
    std::unique_ptr<server_process> proc;
};

TEST_F(ServerPages, FixedAnswersAndUnknownPaths) {
    nlohmann::json cfg = base_config(dir, zarnik.port());
    // An empty array is a plugin list with nothing in it, which differs from the absent list used
    // in StatusPageErrorsInLimitedMode.
    cfg["flox"]["modules"] = nlohmann::json::array();
    start(cfg);
    // The query string plays no part in choosing the page: /ping?x=1 gives 412 like /ping. A
    // trailing slash or a further path element does, so /ping/ and /ping/l3/x give 404.
    struct {
        const char* target;
        int status;
    } cases[] = {
        {"/", 410},          {"/ping", 412},          {"/ping?x=1", 412},  {"/station", 412},
        {"/ping/l3/x", 404}, {"/station/other", 404}, {"/status/x", 404},  {"/nothing", 404},
        {"/ping/", 404},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(http_get(proc->port(), c.target).status, c.status) << c.target;
    }
}

TEST_F(ServerPages, PingL3FollowsTheAgentHeartbeat) {
    nlohmann::json cfg = base_config(dir, zarnik.port());
    cfg["flox"]["modules"] = nlohmann::json::array();
    segment seg(dir.path());
    ASSERT_TRUE(seg.ok());
    // Replaces the tmp_path of base_config(), so that the server attaches the segment whose
    // heartbeat this test sets. It has to be in place before start() writes the configuration.
    cfg["tmp_path"] = seg.folder();
    start(cfg);

    // The limit is inclusive: with the clock at 1000, a heartbeat of 880 is 120 s old and gives
    // 200, while 879 is 121 s old and gives 417.
    struct {
        const char* name;
        long long age;  // seconds before now; -1: agentTime 0
        int status;
    } cases[] = {
        {"never written", -1, 417},
        {"fresh", 0, 200},
        {"exactly 120 s", 120, 200},
        {"121 s", 121, 417},
        {"an hour", 3600, 417},
    };
    for (const auto& c : cases) {
        // The server reads its own clock: repeat when a second boundary passed during the request.
        for (int attempt = 0; attempt < 5; ++attempt) {
            time_t before = time(nullptr);
            seg.set_agent_time(c.age < 0 ? 0 : before - c.age);
            int got = http_get(proc->port(), "/ping/l3").status;
            // The answer counts only if the whole request fell within one second. Otherwise a
            // heartbeat set to be 120 s old may have been 121 s old when the server looked, and
            // the result would say nothing.
            if (time(nullptr) != before) continue;
            EXPECT_EQ(got, c.status) << c.name;
            break;
        }
    }
    // Three cases expect 417 because of the heartbeat: never written, 121 s and an hour. Repeated
    // attempts can log the line again, hence at least three and not exactly three.
    EXPECT_GE(count_of(proc->log(), "Aгент cостояния ТРК не активен"), 3);
}

TEST_F(ServerPages, PingL3WithoutZarnikServer) {
    // Slow by nature: the probe's connection attempts to a closed port.
    nlohmann::json cfg = base_config(dir, free_port());
    cfg["flox"]["modules"] = nlohmann::json::array();
    segment seg(dir.path());
    ASSERT_TRUE(seg.ok());
    cfg["tmp_path"] = seg.folder();
    // A fresh heartbeat rules out the agent as the reason for the 417, which leaves the closed
    // Zarnik port.
    seg.set_agent_time(time(nullptr));
    start(cfg);
    EXPECT_EQ(http_get(proc->port(), "/ping/l3").status, 417);
    EXPECT_EQ(count_of(proc->log(), "Ошибка подключения к серверу Zarnik"), 1);
}

TEST_F(ServerPages, StatusPageAllOk) {
    nlohmann::json cfg = base_config(dir, zarnik.port());
    // Four entries for four kinds of table row: the plugin's own description, a configured one
    // with markup, a disabled plugin and one whose loading fails. The second has its own path
    // because the first already takes the default mount of the same API.
    cfg["flox"]["modules"] = nlohmann::json::array(
        {{{"plugin", "ZtestGood"}, {"api", "ztest"}},
         {{"plugin", "ZtestGood"}, {"api", "ztest"}, {"description", "<script>x</script>"}, {"path", "/p2"}},
         {{"plugin", "ZtestGood"}, {"api", "ztest"}, {"enabled", false}, {"description", "Выключен"}},
         {{"plugin", "ZtestThrowStd"}, {"api", "ztest"}, {"description", "Платежи"}}});
    start(cfg);
    http_reply r = http_get(proc->port(), "/status");
    ASSERT_EQ(r.status, 200);
    const std::string ok = "<td><span class=\"ok\">OK</span></td>";
    const std::string err = "<td><span class=\"err\">ERROR</span></td>";
    const std::string on = "<td><span class=\"ok\">ON</span></td>";
    const std::string off = "<td><span class=\"err\">OFF</span></td>";
    EXPECT_NE(r.body.find("<td><span>Cвязь с сервером Zarnik</span></td>" + ok), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("<td><span>Доступ к данным состояния ТРК</span></td>" + ok), std::string::npos);
    // This line stays OK although one of the plugins below fails to load; a single failure shows
    // in that plugin's row only.
    EXPECT_NE(r.body.find("<td><span>Загрузка внешних плагинов</span></td>" + ok), std::string::npos);
    // The plugin's own description, escaped; the configured one, escaped; a disabled entry; a failed one.
    EXPECT_NE(r.body.find("<tr><td><span>Тестовый плагин &lt;b&gt;&amp;</span></td><td><span>1.0</span></td>" +
                          ok + on + "</tr>"),
              std::string::npos)
        << r.body;
    EXPECT_NE(r.body.find("<tr><td><span>&lt;script&gt;x&lt;/script&gt;</span></td><td><span>1.0</span></td>" +
                          ok + on + "</tr>"),
              std::string::npos);
    EXPECT_EQ(r.body.find("<script>"), std::string::npos);
    // Loaded and enabled are separate columns. The disabled plugin shows ERROR and OFF, the failed
    // one ERROR and ON, and both have "-" for the version, as no plugin object supplied one.
    EXPECT_NE(r.body.find("<tr><td><span>Выключен</span></td><td><span>-</span></td>" + err + off + "</tr>"),
              std::string::npos);
    EXPECT_NE(r.body.find("<tr><td><span>Платежи</span></td><td><span>-</span></td>" + err + on + "</tr>"),
              std::string::npos);
    const std::string tail = "</tbody></table>\n</div>\n</body>\n</html>";
    // Must be fatal: with a body shorter than the tail, the unsigned subtraction below would wrap
    // round and substr would throw.
    ASSERT_GE(r.body.size(), tail.size());
    EXPECT_EQ(r.body.substr(r.body.size() - tail.size()), tail);
    EXPECT_EQ(r.body.compare(0, 6, "<html>"), 0);
}

TEST_F(ServerPages, StatusPageErrorsInLimitedMode) {
    // No plugin list, a segment folder that does not exist, and no Zarnik server.
    nlohmann::json cfg = base_config(dir, free_port());
    cfg["tmp_path"] = dir.file("missing");
    start(cfg);
    http_reply r = http_get(proc->port(), "/status");
    // The page itself is still answered with 200; the errors appear only in its cells.
    ASSERT_EQ(r.status, 200);
    const std::string err = "<td><span class=\"err\">ERROR</span></td>";
    EXPECT_NE(r.body.find("<td><span>Cвязь с сервером Zarnik</span></td>" + err), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("<td><span>Доступ к данным состояния ТРК</span></td>" + err), std::string::npos);
    EXPECT_NE(r.body.find("<td><span>Загрузка внешних плагинов</span></td>" + err), std::string::npos);
    // The table keeps its heading and has an empty body when there is no plugin list, and the page
    // is still closed properly.
    EXPECT_NE(r.body.find("<thead><tr><th>плагин</th><th>версия</th><th>загружен</th><th>вкл.</th></tr></thead>"
                          "<tbody></tbody></table>\n</div>\n</body>\n</html>"),
              std::string::npos);
    std::string log = proc->log();
    EXPECT_NE(log.find("Не удалось прочитать список плагинов"), std::string::npos);
    EXPECT_NE(log.find("Нет подключенных платежных систем - проверьте настройки "), std::string::npos);
    EXPECT_NE(log.find("Сервер готов к работе: в ограниченном режиме"), std::string::npos);
    EXPECT_NE(log.find("Ошибка получения доступа к SharedMem"), std::string::npos);
}

}  // namespace
}  // namespace ztest
