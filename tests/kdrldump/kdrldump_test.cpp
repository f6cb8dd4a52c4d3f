// The data-dump plugin in the real server: flox-azs-server loads libkdrlDump and runs dump queries against
// the test run's PostgreSQL (owner role, so that refused writes show the endpoint's own guard). One server
// per test; the restart test brings its own private cluster so as not to disturb the tests beside it.
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <nlohmann/json.hpp>

#include "../db/pg_env.h"
#include "common/encoding/base64enc.h"
#include "harness.h"

namespace {

using nlohmann::json;
using namespace ztest;

const char* const kNode = "NODE-1";  // base_config's flox.Id
const char* const kProxy = "PROXY-kd9";
const char* const kKeyText = "205";  // the plugin's key, given in its settings as the number 205
const char* const kMount = "/api/_kdrldump";
const char* const kDump = "/api/_kdrldump/batch/dumpData";

std::string b64(const std::string& text) { return common::_enc::Base64(text, common::_enc::Base64::B64_TEXT).encode(); }

// One request to 127.0.0.1:port (Connection: close); status 0 when no answer came.
http_reply http_request(int port, const std::string& method, const std::string& target, const std::string& body) {
    return http_exchange(port, method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                                   "Content-Type: application/json\r\nContent-Length: " +
                                   std::to_string(body.size()) + "\r\n\r\n" + body);
}

http_reply post(int port, const std::string& target, const std::string& body) {
    return http_request(port, "POST", target, body);
}

// A body with the right application name and keys and the query `sql`.
std::string dump_body(const std::string& sql) {
    return json{{"appname", "KDRLDUMP"}, {"peerkey", kProxy}, {"nodekey", kNode}, {"nodeapikey", 205}, {"q", b64(sql)}}
        .dump();
}

std::string refusal(int code, const std::string& text) { return json{{"err", code}, {"msg", text}}.dump(); }

json plugin_settings(int query_timeout) {
    return json{{"KDRLDUMP",
                 {{"key", 205}, {"proxykey", kProxy}, {"baseurl", ""}, {"query_timeout", query_timeout}}}};
}

// The server with the data-dump plugin; the database profile as the test sets it.
class DumpServer : public pgtest::PgTest {
protected:
    void TearDown() override {
        if (proc && proc->running()) {
            EXPECT_EQ(proc->stop(SIGTERM), 0) << proc->log();
        }
    }
    // Starts the server with the database profile text `profile` and the plugin's settings file (`cf` empty:
    // the test's `settings` written to the scratch folder). A running server is stopped first.
    void start(const std::string& profile, const json& settings, std::string cf = "") {
        if (proc && proc->running()) {
            ASSERT_EQ(proc->stop(SIGTERM), 0) << proc->log();
        }
        if (cf.empty()) {
            cf = dir.file("kdrldump.json");
            dir.write("kdrldump.json", settings.dump());
        }
        json cfg = base_config(dir, zarnik.port());
        dir.write("database.conf", profile);  // after base_config, which writes its own
        cfg["flox"]["modules"] = json::array({{{"plugin", "kdrlDump"}, {"api", "KDRLDUMP"}, {"cf", cf}}});
        proc = std::make_unique<server_process>(dir, cfg);
        proc->start();
        ASSERT_TRUE(proc->wait_ready()) << proc->log();
    }
    // The test run's database as the owner role.
    std::string owner_profile() const {
        return json{{"dbhost", params.host},     {"dbport", params.port},      {"dbname", params.dbname},
                    {"dbuser", params.user},     {"dbpass", params.password}, {"db_conn_timeout", 5},
                    {"db_conn_poolsize", 2}}
            .dump();
    }
    void start_on_test_db(int query_timeout = 30) {
        start(owner_profile(), plugin_settings(query_timeout));
    }
    int port() const { return proc->port(); }

    scratch_dir dir;
    listener zarnik;
    std::unique_ptr<server_process> proc;
};

TEST_F(DumpServer, PluginPagesAndRoutes) {
    ASSERT_NO_FATAL_FAILURE(start_on_test_db());
    http_reply root = http_get(port(), kMount);
    EXPECT_EQ(root.status, 200);
    EXPECT_EQ(root.body,
              "<html>\n<body>\n<div>\n<p> Плагин : KDRLDUMP Версия : 1.0</p>\n"
              "<p> Описание : KDRL (Получение потоковых данных с АЗС)</p>\n</div>\n</body>\n</html>\n");
    for (const char* method : {"GET", "POST"}) {
        http_reply bare = http_request(port(), method, std::string(kMount) + "/batch", "");
        EXPECT_EQ(bare.status, 412) << method;
        EXPECT_EQ(bare.body, "") << method;
    }
    EXPECT_EQ(http_get(port(), kDump).status, 404) << "the endpoint is POST only";
    EXPECT_EQ(post(port(), std::string(kMount) + "/batch/other", dump_body("SELECT '{}'::json")).status, 404);
}

TEST_F(DumpServer, RefusalsInTheOrderOfTheChecks) {
    ASSERT_NO_FATAL_FAILURE(start_on_test_db());
    const std::string keys = std::string("?apikey=") + kProxy + "," + kNode + "," + kKeyText;
    const std::string sql = b64("SELECT '{}'::json");
    const char* kApp = "Неверно указана платежная система для авторизации";
    const char* kProxyText = "Ошибка авторизации (proxy key)";
    const char* kNodeText = "Ошибка авторизации (azs key)";
    const char* kApiText = "Ошибка авторизации (azs api key)";
    const char* kBadQuery = "Не верные данные запроса";
    struct row {
        std::string query;  // after the endpoint's path
        std::string body;
        int status;
        std::string text;
    } rows[] = {
        {"", "", 500, "Ошибка обработки принятых данных запроса"},
        {"", "{\"appname\":", 500, "Ошибка обработки принятых данных запроса"},
        {"", "{} x", 500, "Ошибка обработки принятых данных запроса"},
        {"", "null", 400, "Отсутствуют данные запроса"},
        {"", "{}", 407, kApp},
        {keys, json{{"appname", "kdrldump"}, {"q", sql}}.dump(), 407, kApp},
        {keys, json{{"appname", json::array({"KDRLDUMP"})}, {"q", sql}}.dump(), 407, kApp},
        {"", json{{"appname", "KDRLDUMP"}, {"q", sql}}.dump(), 407, kProxyText},
        // A body member replaces the query piece, an empty one too.
        {keys, json{{"appname", "KDRLDUMP"}, {"peerkey", "PROXY-other"}, {"q", sql}}.dump(), 407, kProxyText},
        {keys, json{{"appname", "KDRLDUMP"}, {"peerkey", ""}, {"q", sql}}.dump(), 407, kProxyText},
        {std::string("?apikey=") + kProxy + "%20," + kNode + "," + kKeyText, json{{"appname", "KDRLDUMP"}}.dump(),
         407, kProxyText},
        {keys, json{{"appname", "KDRLDUMP"}, {"nodekey", "node-1"}, {"q", sql}}.dump(), 407, kNodeText},
        {std::string("?apikey=") + kProxy + "," + kNode, json{{"appname", "KDRLDUMP"}, {"q", sql}}.dump(), 407,
         kApiText},
        {keys, json{{"appname", "KDRLDUMP"}, {"nodeapikey", 206}, {"q", sql}}.dump(), 407, kApiText},
        // Keys pass from here on.
        {keys, json{{"appname", "KDRLDUMP"}}.dump(), 400, kBadQuery},
        {keys, json{{"appname", "KDRLDUMP"}, {"q", ""}}.dump(), 400, kBadQuery},
        {keys, json{{"appname", "KDRLDUMP"}, {"q", b64(std::string("\0SELECT 1", 9))}}.dump(), 400, kBadQuery},
        {keys, json{{"appname", "KDRLDUMP"}, {"q", "="}}.dump(), 400, kBadQuery},
        {keys, json{{"appname", "KDRLDUMP"}, {"q", "===="}}.dump(), 400, kBadQuery},  // pads alone are no query
        {"", json{{"appname", "KDRLDUMP"}, {"peerkey", kProxy}, {"nodekey", kNode}, {"nodeapikey", kKeyText}}.dump(),
         400, kBadQuery},
    };
    for (const row& r : rows) {
        http_reply a = post(port(), kDump + r.query, r.body);
        EXPECT_EQ(a.status, r.status) << r.query << " " << r.body;
        EXPECT_EQ(a.body, refusal(r.status, r.text)) << r.query << " " << r.body;
        EXPECT_NE(a.headers.find("Content-Type: application/json; charset=utf-8"), std::string::npos) << a.headers;
        EXPECT_TRUE(proc->wait_log(r.text + " [HTTP/" + std::to_string(r.status) + "]", 1, 10)) << r.text;
    }
    // Keys from the query alone, the body naming the application only: the text after the first zero byte
    // is not part of the query.
    http_reply a = post(port(), kDump + keys,
                        json{{"appname", "KDRLDUMP"}, {"q", b64(std::string("SELECT '[7]'::json\0 garbage", 27))}}.dump());
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "[7]");
}

TEST_F(DumpServer, QueryResults) {
    ASSERT_NO_FATAL_FAILURE(start_on_test_db());
    PGconn* side = pgtest::admin_connect();
    ASSERT_NE(side, nullptr);
    const std::string table = "kdrl_dump_" + pgtest::unique_suffix();
    pgtest::exec(side, "DROP TABLE IF EXISTS " + table);
    pgtest::exec(side, "CREATE TABLE " + table + " (a int)");
    pgtest::exec(side, "ALTER TABLE " + table + " OWNER TO " + params.user);

    const char* kNotFound = "Не найдены данные по текущему запросу";
    struct row {
        std::string sql;
        int status;
        std::string body;  // exact reply; for 500 the start of "msg"
        const char* part = "";  // for 500: part of "msg" (the database's text)
    } rows[] = {
        {"SELECT json_build_object('a', 1, 'b', 'текст')", 200, R"({"a":1,"b":"текст"})"},
        {"SELECT '[1,2]'::json", 200, "[1,2]"},
        {"SELECT x FROM (VALUES ('{\"a\":1}'), ('{\"a\":2}')) v(x)", 200, R"([{"a":1},{"a":2}])"},
        {"SELECT x FROM (VALUES ('{\"a\":1}'), ('no json')) v(x)", 200, R"({"a":1})"},
        {"SELECT x FROM (VALUES ('no json'), (NULL)) v(x)", 404, refusal(404, kNotFound)},
        {"SELECT 1 WHERE false", 404, refusal(404, kNotFound)},
        {"SELECT '5'", 400, refusal(400, "Получены не корректные данные из БД АСУТП")},
        {"SELECT '\"text\"'", 400, refusal(400, "Получены не корректные данные из БД АСУТП")},
        {"SELECT * FROM kdrl_no_such_table", 500, "Ошибка получения данных : ", "kdrl_no_such_table"},
        {"INSERT INTO " + table + " VALUES (1) RETURNING to_json(a)", 500, "Ошибка получения данных : ",
         "read-only transaction"},
        {"DROP TABLE " + table, 500, "Ошибка получения данных : ", "read-only transaction"},
        {"COMMIT; INSERT INTO " + table + " VALUES (2)", 500, "Ошибка получения данных : ", "multiple commands"},
    };
    for (const row& r : rows) {
        http_reply a = post(port(), kDump, dump_body(r.sql));
        EXPECT_EQ(a.status, r.status) << r.sql << " -> " << a.body;
        EXPECT_NE(a.headers.find("Content-Type: application/json\r"), std::string::npos) << a.headers;
        if (r.status != 500) {
            EXPECT_EQ(a.body, r.body) << r.sql;
            continue;
        }
        json reply = json::parse(a.body, nullptr, false);
        ASSERT_TRUE(reply.is_object()) << a.body;
        EXPECT_EQ(reply.value("err", 0), 500);
        const std::string msg = reply.value("msg", "");
        EXPECT_EQ(msg.rfind(r.body, 0), 0u) << msg;
        EXPECT_NE(msg.find(r.part), std::string::npos) << msg;
    }
    EXPECT_EQ(pgtest::exec(side, "SELECT count(*) FROM " + table), "0") << "a dump wrote to the database";
    pgtest::exec(side, "DROP TABLE IF EXISTS " + table);
    PQfinish(side);
    EXPECT_TRUE(proc->wait_log("Завершение выполнения запроса на получение данных из БД АСУТП", 4, 10));
}

TEST_F(DumpServer, StatementOverTheTimeOutEndsIn500AndFreesTheConnection) {
    ASSERT_NO_FATAL_FAILURE(start_on_test_db(1));
    http_reply slow = post(port(), kDump, dump_body("SELECT to_json(pg_sleep(20))"));
    EXPECT_EQ(slow.status, 500);
    EXPECT_NE(slow.body.find("statement timeout"), std::string::npos) << slow.body;
    http_reply next = post(port(), kDump, dump_body("SELECT '{\"ok\":true}'::json"));
    EXPECT_EQ(next.status, 200);
    EXPECT_EQ(next.body, R"({"ok":true})");
}

TEST_F(DumpServer, NoKeyReachesTheLog) {
    ASSERT_NO_FATAL_FAILURE(start_on_test_db());
    const std::string proxy = "PROXY-secret-in-query";
    http_reply a = post(port(), kDump + std::string("?apikey=") + proxy + ",N-secret,K-secret",
                        json{{"appname", "KDRLDUMP"},
                             {"peerkey", "P-secret-in-body"},
                             {"nodekey", "N-secret-in-body"},
                             {"nodeapikey", "K-secret-in-body"},
                             {"q", b64("SELECT 1")}}
                            .dump());
    EXPECT_EQ(a.status, 407);
    ASSERT_TRUE(proc->wait_log("Ошибка авторизации (proxy key) [HTTP/407]", 1, 10));
    ASSERT_EQ(post(port(), kDump, dump_body("SELECT '{}'::json")).status, 200);
    const std::string log = proc->log();
    EXPECT_NE(log.find(R"(Данные запроса : {"appname":"KDRLDUMP","nodeapikey":"***","nodekey":"***","peerkey":"***")"),
              std::string::npos)
        << log;
    for (const std::string& secret : {std::string("secret"), std::string(kProxy)}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in\n" << log;
    }
}

TEST_F(DumpServer, DatabaseProfileProblems) {
    // A profile that cannot be parsed: no connection parameters.
    ASSERT_NO_FATAL_FAILURE(start("{ broken", plugin_settings(30)));
    http_reply a = post(port(), kDump, dump_body("SELECT '{}'::json"));
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(a.body, refusal(500, "Отсустствуют параметры соединения с БД"));

    // A database that does not answer: one reconnection, then the alert and 500.
    ASSERT_NO_FATAL_FAILURE(start(json{{"dbhost", "127.0.0.1"}, {"dbport", free_port()}, {"dbname", "nothing"},
                                       {"db_conn_timeout", 2}, {"db_conn_poolsize", 1}}
                                      .dump(),
                                  plugin_settings(30)));
    a = post(port(), kDump, dump_body("SELECT '{}'::json"));
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(a.body, refusal(500, "Отсутствует подключение к БД АСУТП"));
    EXPECT_TRUE(proc->wait_log("Восстановление подключения к БД АСУТП", 1, 10)) << proc->log();
}

TEST_F(DumpServer, SampleSettingsLoadAndRefuseEverything) {
    ASSERT_NO_FATAL_FAILURE(start(owner_profile(), json(), ZTEST_SAMPLE_SETTINGS));
    EXPECT_EQ(http_get(port(), kMount).status, 200);
    http_reply a = post(port(), kDump + std::string("?apikey=,") + kNode + ",", dump_body("SELECT '{}'::json"));
    EXPECT_EQ(a.status, 407);
    EXPECT_EQ(a.body, refusal(407, "Ошибка авторизации (proxy key)"));
}

TEST_F(DumpServer, RunsUnderTheReadOnlyRoleOfTheScripts) {
    const char* user = std::getenv("ZTEST_PG_RO_USER");
    const char* password = std::getenv("ZTEST_PG_RO_PASSWORD");
    ASSERT_TRUE(user && password) << "ZTEST_PG_RO_USER/PASSWORD are not set";
    // A table of the owner role, which the read-only role may read by the scripts' default privileges.
    const std::string port_text = std::to_string(params.port);
    const char* keys[] = {"host", "port", "dbname", "user", "password", nullptr};
    const char* vals[] = {params.host.c_str(), port_text.c_str(), params.dbname.c_str(), params.user.c_str(),
                          params.password.c_str(), nullptr};
    PGconn* owner = PQconnectdbParams(keys, vals, 0);
    ASSERT_EQ(PQstatus(owner), CONNECTION_OK) << PQerrorMessage(owner);
    const std::string table = "kdrl_ro_role_" + pgtest::unique_suffix();
    pgtest::exec(owner, "DROP TABLE IF EXISTS " + table);
    pgtest::exec(owner, "CREATE TABLE " + table + " (a int); INSERT INTO " + table + " VALUES (1), (2)");

    ASSERT_NO_FATAL_FAILURE(start(json{{"dbhost", params.host}, {"dbport", params.port}, {"dbname", params.dbname},
                                       {"dbuser", user}, {"dbpass", password}, {"db_conn_poolsize", 1}}
                                      .dump(),
                                  plugin_settings(30)));
    http_reply a = post(port(), kDump,
                        dump_body("SELECT json_build_object('who', current_user, 'a', json_agg(a ORDER BY a)) FROM " +
                                  table));
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, json({{"a", {1, 2}}, {"who", user}}).dump());
    pgtest::exec(owner, "DROP TABLE IF EXISTS " + table);
    PQfinish(owner);
}

// A PostgreSQL cluster of the test's own, which it may restart.
class private_cluster {
public:
    explicit private_cluster(const scratch_dir& dir) : dir_(dir.path()) {
        const char* bin = std::getenv("ZTEST_PG_BIN");
        if (!bin || !*bin) return;
        bin_ = bin;
        if (geteuid() == 0 && run("chown postgres: '" + dir_ + "'") != 0) return;
        if (run(as_owner() + "'" + bin_ + "/initdb' -D '" + dir_ + "/data' -U postgres --auth-local=trust " +
                "--auth-host=trust -E UTF8 --locale=C.UTF-8 >'" + dir_ + "/initdb.log' 2>&1") != 0) {
            return;
        }
        for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) {
            const int p = free_port();
            if (run(as_owner() + "'" + bin_ + "/pg_ctl' -D '" + dir_ + "/data' -l '" + dir_ + "/server.log' -w -t 30 " +
                    "-o '-p " + std::to_string(p) + " -k " + dir_ + " -c listen_addresses=127.0.0.1 -c fsync=off' " +
                    "start >/dev/null") == 0) {
                port_ = p;
            }
        }
    }
    ~private_cluster() {
        if (port_ != 0) {
            run(as_owner() + "'" + bin_ + "/pg_ctl' -D '" + dir_ + "/data' -m immediate -w stop >/dev/null 2>&1");
        }
    }
    private_cluster(const private_cluster&) = delete;
    private_cluster& operator=(const private_cluster&) = delete;

    int port() const { return port_; }  // 0: not running
    std::string why() const { return bin_.empty() ? "ZTEST_PG_BIN is not set" : "see " + dir_ + "/*.log"; }
    bool restart() {
        return run(as_owner() + "'" + bin_ + "/pg_ctl' -D '" + dir_ + "/data' -m fast -w -t 30 restart >/dev/null") ==
               0;
    }

private:
    static int run(const std::string& cmd) { return std::system(cmd.c_str()); }
    static std::string as_owner() { return geteuid() == 0 ? "runuser -u postgres -- " : ""; }

    std::string dir_;
    std::string bin_;
    int port_ = 0;
};

TEST_F(DumpServer, ReconnectsAfterTheDatabaseRestarted) {
    scratch_dir pgdir;
    private_cluster pg(pgdir);
    ASSERT_NE(pg.port(), 0) << "private PostgreSQL did not start: " << pg.why();
    ASSERT_NO_FATAL_FAILURE(start(json{{"dbhost", "127.0.0.1"}, {"dbport", pg.port()}, {"dbname", "postgres"},
                                       {"dbuser", "postgres"}, {"db_conn_poolsize", 2}}
                                      .dump(),
                                  plugin_settings(30)));
    const std::string sql = "SELECT json_build_object('up', true)";
    http_reply before = post(port(), kDump, dump_body(sql));
    ASSERT_EQ(before.status, 200) << before.body << proc->log();

    ASSERT_TRUE(pg.restart());
    http_reply after = post(port(), kDump, dump_body(sql));
    EXPECT_EQ(after.status, 200) << after.body << proc->log();
    EXPECT_EQ(after.body, R"({"up":true})");
    EXPECT_TRUE(proc->wait_log("Восстановление подключения к БД АСУТП", 1, 10)) << proc->log();
    EXPECT_TRUE(proc->running());
}

}  // namespace
