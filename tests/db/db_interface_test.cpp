// The station database interface: start-up, the health checks, reconnecting under load and the JSON query.
#include <poll.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/except/Exception.h"
#include "common/web/log.h"
#include "common/zarnik/zarnikDBInterface.h"
#include "pg_env.h"
#include "support/log_capture.h"
#include "support/loopback.h"

using nlohmann::json;
using zarnik::database::DBInterface;

namespace {

using ztest::log_capture;

// The two helpers let a test park a pool query at a known point. The side session takes an
// advisory lock, a thread runs a pool query asking for the same key, and wait_until_blocked
// returns once the server shows that request waiting. The side session is not part of the pool, so
// it can still unlock or end a backend while every pool connection is lent. The caller closes it
// with PQfinish.
class DbInterface : public pgtest::PgTest {
protected:
    // A second, plain libpq session of the test role: holds advisory locks that make pool queries wait.
    PGconn* side_session() {
        // A named string, because vals keeps a bare pointer into it until the connect call
        // returns.
        const std::string port = std::to_string(params.port);
        const char* keys[] = {"host", "port", "dbname", "user", "password", nullptr};
        const char* vals[] = {params.host.c_str(), port.c_str(), params.dbname.c_str(), params.user.c_str(),
                              params.password.c_str(), nullptr};
        PGconn* c = PQconnectdbParams(keys, vals, 0);
        // libpq hands back a PGconn object even for a failed connect, so the check reads its
        // status and the caller still has to finish it.
        EXPECT_EQ(PQstatus(c), CONNECTION_OK) << PQerrorMessage(c);
        return c;
    }
    // Waits until some session waits for advisory lock `key`.
    void wait_until_blocked(PGconn* side, const std::string& key) {
        // At most 1000 rounds with 10 ms sleeps, so about ten seconds plus the time of the
        // queries.
        for (int i = 0; i < 1000; ++i) {
            // For a lock taken with one bigint key, pg_locks shows the low 32 bits in objid. A key
            // made from a process id fits there, so comparing objid alone finds it.
            if (pgtest::exec(side, "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted "
                                   "AND objid = " + key) == "1") {
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // FAIL returns from this helper only. The calling test goes on to unlock and join its
        // holder thread, which would otherwise be destroyed while joinable.
        FAIL() << "no pool query came to wait for the lock";
    }
    std::string lock_key() { return pgtest::unique_suffix(); }
};

TEST_F(DbInterface, InitBuildsAndTestsThePoolWithoutLoggingThePassword) {
    log_capture log;
    params.pool_size = 2;
    params.password = params.password;  // the real one; it must not show up anywhere
    DBInterface db;
    EXPECT_FALSE(db.status());
    // Without a pool the check answers false and logs the reason; it does not throw.
    EXPECT_FALSE(db.test_conn());
    EXPECT_TRUE(log.contains("Отсутствует пул подключений к БД"));

    db.db_init(params);
    EXPECT_TRUE(db.status());
    EXPECT_TRUE(db.test_conn());
    EXPECT_EQ(db.check_pool_connection(params), 1);
    EXPECT_TRUE(log.contains("Настроен пул на 2 соединений (2 доступных )"));
    EXPECT_TRUE(log.contains("Проверка соединения с БД и подключение - УСПЕШНО"));
    EXPECT_TRUE(log.contains("  USER   = '" + params.user + "'"));
    // The start-up log lists parameters by label, as the USER line shows, so the search is for the
    // label PASSWORD and does not depend on the value.
    for (const auto& line : log.lines()) {
        EXPECT_EQ(line.find("PASSWORD"), std::string::npos) << line;
    }

    db.db_finish();
    EXPECT_FALSE(db.status());
    EXPECT_EQ(db.check_pool_connection(params), 0);
}

TEST_F(DbInterface, InitFailureIsLoggedAndLeavesNoPool) {
    log_capture log;
    params.password = "N0t-The-Pa55";
    DBInterface db;
    db.db_init(params);
    EXPECT_FALSE(db.status());
    EXPECT_TRUE(log.contains("Ошибка инициализация подключения к БД : Ошибка подключения к БД : "));
    EXPECT_TRUE(log.contains("password authentication failed"));
    for (const auto& line : log.lines()) EXPECT_EQ(line.find("N0t-The-Pa55"), std::string::npos) << line;
    json out;
    int st = -1;
    // With no pool a query throws, so a caller can tell this from a query that found no rows,
    // which returns 0.
    EXPECT_THROW(db.runSendQueryJson("SELECT '1'", out, st), common::except::Exception);
}

TEST_F(DbInterface, RunSendQueryJsonTurnsFirstColumnsIntoJson) {
    // The count is the number of rows whose first column parsed as JSON. No rows leave out
    // untouched, one valid value is stored bare, several become an array, and rows without a valid
    // value give an empty array. For example, the rows '{"a":1' and '[1,2]' give count 1 and out
    // [1,2], not [[1,2]].
    struct Case {
        const char* name;
        const char* sql;
        int count;
        json expected;  // out afterwards; it starts as the string "before"
    } cases[] = {
        {"two rows", R"(SELECT v FROM (VALUES ('{"a":1}'), ('{"a":2}')) t(v))", 2, json::parse(R"([{"a":1},{"a":2}])")},
        {"one row", R"(SELECT '{"a":1}')", 1, json::parse(R"({"a":1})")},
        {"one valid of two", R"(SELECT v FROM (VALUES ('{"a":1'), ('[1,2]')) t(v))", 1, json::parse("[1,2]")},
        {"NULL skipped", R"(SELECT v FROM (VALUES (NULL::text), ('"x"'), ('7')) t(v))", 2, json::parse(R"(["x",7])")},
        {"json column", R"(SELECT json_build_object('n', 5, 's', 'ы'))", 1, json::parse(R"({"n":5,"s":"ы"})")},
        {"trailing garbage skipped", R"(SELECT '{"a":1} x')", 0, json::array()},
        {"nested too deep skipped", "SELECT repeat('[', 100000) || repeat(']', 100000)", 0, json::array()},
        {"no rows", "SELECT '1' WHERE false", 0, "before"},
        {"rows without columns", "SELECT FROM generate_series(1, 2)", 0, json::array()},
        {"no result rows at all", "SET application_name = 'zt'", 0, "before"},
    };
    params.pool_size = 1;
    DBInterface db;
    db.db_init(params);
    ASSERT_TRUE(db.status());
    for (const Case& c : cases) {
        // The starting string separates an untouched out from one that was set to an empty array.
        json out = "before";
        int st = -1;
        EXPECT_EQ(db.runSendQueryJson(c.sql, out, st), c.count) << c.name;
        EXPECT_EQ(out, c.expected) << c.name << ": " << out.dump();
        // The SET case ends with PGRES_COMMAND_OK, the SELECT cases with PGRES_TUPLES_OK.
        EXPECT_TRUE(st == PGRES_TUPLES_OK || st == PGRES_COMMAND_OK) << c.name << ": " << st;
    }
}

TEST_F(DbInterface, FailedQueriesThrowAndLeaveTheConnectionReady) {
    // The cases leave the session in different states: idle, inside an aborted transaction, or in
    // the middle of a COPY in either direction. The same connection must take a normal query after
    // each of them.
    struct Case {
        const char* name;
        const char* sql;
        const char* reason;
    } cases[] = {
        {"syntax error", "SELEC 1", "syntax error"},
        {"error inside an open transaction", "BEGIN; SELECT 1/0", "division by zero"},
        {"COPY out", "COPY (SELECT 1) TO STDOUT", "COPY"},
        {"COPY in", "CREATE TEMP TABLE zt_copy(a int); COPY zt_copy FROM STDIN", "COPY"},
    };
    params.pool_size = 1;  // every query runs on the same connection
    DBInterface db;
    db.db_init(params);
    ASSERT_TRUE(db.status());
    for (const Case& c : cases) {
        json out;
        int st = -1;
        try {
            db.runSendQueryJson(c.sql, out, st);
            ADD_FAILURE() << c.name << ": no exception";
        } catch (const common::except::Exception& e) {
            // rfind with position 0 can match only at the start, so this is a prefix test.
            EXPECT_EQ(e.what().rfind("Ошибка получения данных : ", 0), 0u) << c.name << ": " << e.what();
            EXPECT_NE(e.what().find(c.reason), std::string::npos) << c.name << ": " << e.what();
        }
        // The COPY cases report this status too, although libpq's own result for them would be
        // PGRES_COPY_OUT or PGRES_COPY_IN.
        EXPECT_EQ(st, PGRES_FATAL_ERROR) << c.name;
        json next;
        // This succeeds only if the failed call gave the single connection back and ended its
        // transaction or COPY.
        EXPECT_EQ(db.runSendQueryJson(R"(SELECT '{"ok":true}')", next, st), 1) << c.name;
        EXPECT_EQ(next, json::parse(R"({"ok":true})")) << c.name;
    }

    // A transaction the query text left open is not carried over to the next borrower.
    json out;
    int st = -1;
    // A temporary table is visible only in its own session, and the pool has just one. If the
    // transaction had stayed open, or had been committed, the next query would find the table and
    // yield false.
    db.runSendQueryJson("BEGIN; CREATE TEMP TABLE zt_open_tx(a int); SELECT '1'", out, st);
    EXPECT_EQ(db.runSendQueryJson("SELECT to_json(to_regclass('pg_temp.zt_open_tx') IS NULL)", out, st), 1);
    EXPECT_EQ(out, json(true)) << "the open transaction was not rolled back";
}

TEST_F(DbInterface, ReconnectWhileAnotherThreadHoldsAConnection) {
    // With the only connection stuck in the holder thread, the query after the reconnect can be
    // served only by a new one.
    params.pool_size = 1;
    DBInterface db;
    db.db_init(params);
    ASSERT_TRUE(db.status());

    PGconn* side = side_session();
    const std::string key = lock_key();
    pgtest::exec(side, "SELECT pg_advisory_lock(" + key + ")");

    json held_out;
    int held_count = -1;
    std::thread holder([&] {
        int st = 0;
        // An exception leaving the thread function would end the whole test program, so it is
        // turned into a test failure here.
        try {
            held_count = db.runSendQueryJson(
                "SELECT json_build_object('done', true) FROM (SELECT pg_advisory_lock(" + key + ")) s", held_out, st);
        } catch (const common::except::Exception& e) {
            ADD_FAILURE() << e.what();
        }
    });
    wait_until_blocked(side, key);

    // The lock is released only further down, so this call must not wait for the lent connection;
    // if it did, the test would hang.
    db.db_reconnect(params);
    EXPECT_TRUE(db.status());
    json out;
    int st = -1;
    EXPECT_EQ(db.runSendQueryJson(R"(SELECT '{"fresh":1}')", out, st), 1) << "the new pool must serve at once";

    pgtest::exec(side, "SELECT pg_advisory_unlock(" + key + ")");
    holder.join();
    // The query begun on the old pool still finishes on its old connection and delivers its
    // result. Both variables are written by the thread, so they are read after the join.
    EXPECT_EQ(held_count, 1);
    EXPECT_EQ(held_out, json::parse(R"({"done":true})"));
    EXPECT_EQ(db.check_pool_connection(params), 1);
    PQfinish(side);
}

TEST_F(DbInterface, CheckPoolConnectionGivesUpAfterThePoolWait) {
    params.pool_size = 1;
    // Limits the wait for a lent connection to 200 ms; the check below then reports 0 while the
    // holder is still blocked.
    params.pool_wait_ms = 200;
    DBInterface db;
    db.db_init(params);
    ASSERT_TRUE(db.status());

    PGconn* side = side_session();
    const std::string key = lock_key();
    pgtest::exec(side, "SELECT pg_advisory_lock(" + key + ")");
    std::thread holder([&] {
        json out;
        int st = 0;
        db.runSendQueryJson("SELECT to_json(1) FROM (SELECT pg_advisory_lock(" + key + ")) s", out, st);
    });
    wait_until_blocked(side, key);

    EXPECT_EQ(db.check_pool_connection(params), 0) << "every connection is lent";
    pgtest::exec(side, "SELECT pg_advisory_unlock(" + key + ")");
    holder.join();
    // No reconnect is needed here: the connection came back to the same pool when the holder's
    // query ended.
    EXPECT_EQ(db.check_pool_connection(params), 1);
    PQfinish(side);
}

TEST_F(DbInterface, BrokenPooledConnectionFailsChecksUntilReconnect) {
    params.pool_size = 1;
    DBInterface db;
    db.db_init(params);
    ASSERT_TRUE(db.status());
    json pid;
    int st = -1;
    // The pool has one connection, so this process id names the very backend that later checks and
    // queries will use.
    ASSERT_EQ(db.runSendQueryJson("SELECT to_json(pg_backend_pid())", pid, st), 1);

    PGconn* side = side_session();
    // PostgreSQL lets a role end its own sessions, so the side session needs no superuser rights.
    EXPECT_EQ(pgtest::exec(side, "SELECT pg_terminate_backend(" + std::to_string(pid.get<int>()) + ")"), "t");
    PQfinish(side);

    EXPECT_EQ(db.check_pool_connection(params), 0);
    EXPECT_FALSE(db.test_conn());
    json out;
    // The query throws and does not reconnect by itself; only db_reconnect below replaces the
    // connection.
    EXPECT_THROW(db.runSendQueryJson("SELECT '1'", out, st), common::except::Exception);
    EXPECT_TRUE(db.status()) << "a broken connection does not drop the pool by itself";

    db.db_reconnect(params);
    EXPECT_EQ(db.check_pool_connection(params), 1);
    EXPECT_EQ(db.runSendQueryJson("SELECT '1'", out, st), 1);
}

// A listening socket that never answers: libpq connects, sends its start-up packet and waits.
class silent_server {
public:
    silent_server() {
        unsigned int port = 0;
        // Nobody calls accept. The kernel completes the TCP handshake for the backlog, so the
        // client's connect succeeds and the time is spent waiting for a server reply.
        fd_ = ztest::bind_loopback(16, port);
        if (fd_ < 0) ADD_FAILURE() << "cannot listen";
        port_ = static_cast<int>(port);
    }
    ~silent_server() { close(fd_); }
    int port() const { return port_; }
    // True once a client connection is waiting in the backlog.
    bool wait_for_client() {
        pollfd p{fd_, POLLIN, 0};
        // A listening socket becomes readable when a connection is pending. The wait ends after
        // ten seconds.
        return poll(&p, 1, 10000) == 1;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

TEST_F(DbInterface, UnansweringHostIsGivenUpAfterTheConnectTimeoutAndASecondReconnectIsRefused) {
    log_capture log;
    silent_server silent;
    common::db::PGConnection_Params dead = params;
    dead.host = "127.0.0.1";
    dead.port = silent.port();
    dead.db_timeout = 2;  // libpq's smallest

    DBInterface db;
    db.db_init(params);
    ASSERT_TRUE(db.status());
    // Runs in a thread because it blocks for the connect timeout, about two seconds.
    std::thread first([&] { db.db_reconnect(dead); });
    // The pending client proves that the first reconnect is already under way, so the second call
    // is certain to overlap it.
    ASSERT_TRUE(silent.wait_for_client());

    // Refused although its parameters are good: it logs the message and returns without building a
    // pool.
    db.db_reconnect(params);
    EXPECT_TRUE(log.contains("Процесс переподключения уже запущен ..."));
    EXPECT_EQ(db.check_pool_connection(params), 0) << "no pool while the reconnect runs";
    first.join();

    // The old pool is gone once a reconnect has started, and a failed one does not bring it back.
    EXPECT_FALSE(db.status());
    EXPECT_TRUE(log.contains("Ошибка инициализация подключения к БД : Ошибка подключения к БД : "));
    EXPECT_TRUE(log.contains("timeout expired"));

    db.db_reconnect(params);  // the flag is clear again
    EXPECT_TRUE(db.status());
}

}  // namespace
