// The read-only JSON query of the database interface against the test run's PostgreSQL, under the owner role
// (which could write): what must come back, what must be refused, and that the pooled connection is left
// clean for the next borrower.
#include <string>

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <nlohmann/json.hpp>

#include "../db/pg_env.h"
#include "common/except/Exception.h"
#include "common/zarnik/zarnikDBInterface.h"

namespace {

using nlohmann::json;
using zarnik::database::DBInterface;

class ReadOnlyQuery : public pgtest::PgTest {
protected:
    void SetUp() override {
        pgtest::PgTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        params.pool_size = 1;  // every query below meets the same connection
        db.db_init(params);
        ASSERT_TRUE(db.status());
        table = "kdrl_ro_" + pgtest::unique_suffix();
        side = connect_owner();
        ASSERT_NE(side, nullptr);
        pgtest::exec(side, "DROP TABLE IF EXISTS " + table);
        pgtest::exec(side, "CREATE TABLE " + table + " (a int)");
    }
    void TearDown() override {
        if (side) {
            pgtest::exec(side, "DROP TABLE IF EXISTS " + table);
            PQfinish(side);
        }
    }
    PGconn* connect_owner() {
        const std::string port = std::to_string(params.port);
        const char* keys[] = {"host", "port", "dbname", "user", "password", nullptr};
        const char* vals[] = {params.host.c_str(), port.c_str(), params.dbname.c_str(), params.user.c_str(),
                              params.password.c_str(), nullptr};
        PGconn* c = PQconnectdbParams(keys, vals, 0);
        if (PQstatus(c) != CONNECTION_OK) {
            ADD_FAILURE() << PQerrorMessage(c);
            PQfinish(c);
            return nullptr;
        }
        return c;
    }
    // The error text of a query that must fail ("" when it did not throw).
    std::string failure_of(const std::string& sql, int timeout_s = 5) {
        json out;
        int st = 0;
        try {
            db.runSendQueryJsonReadOnly(sql, out, st, timeout_s);
        } catch (const common::except::Exception& e) {
            return e.what();
        }
        return "";
    }
    int rows_in_table() { return std::stoi(pgtest::exec(side, "SELECT count(*) FROM " + table)); }

    DBInterface db;
    std::string table;
    PGconn* side = nullptr;
};

TEST_F(ReadOnlyQuery, RowsComeBackAsRunSendQueryJsonGivesThem) {
    struct row {
        const char* sql;
        int count;
        json out;
    } rows[] = {
        {"SELECT json_build_object('a', 1)", 1, json{{"a", 1}}},
        {"SELECT x FROM (VALUES ('{\"a\":1}'), ('{\"a\":2}')) v(x)", 2, json::array({{{"a", 1}}, {{"a", 2}}})},
        {"SELECT x FROM (VALUES ('{\"a\":1}'), ('not json'), (NULL)) v(x)", 1, json{{"a", 1}}},
        {"SELECT 1 WHERE false", 0, json()},
    };
    for (const row& r : rows) {
        json out;
        int st = 0;
        EXPECT_EQ(db.runSendQueryJsonReadOnly(r.sql, out, st, 5), r.count) << r.sql;
        EXPECT_EQ(out, r.out) << r.sql;
        EXPECT_EQ(st, PGRES_TUPLES_OK) << r.sql;
    }
}

TEST_F(ReadOnlyQuery, WritesAndWaysOutOfTheTransactionAreRefused) {
    struct row {
        std::string sql;
        const char* error;  // part of the database's text
    } rows[] = {
        {"INSERT INTO " + table + " VALUES (1) RETURNING to_json(a)", "read-only transaction"},
        {"WITH w AS (INSERT INTO " + table + " VALUES (2) RETURNING a) SELECT to_json(a) FROM w",
         "read-only transaction"},
        {"CREATE TABLE " + table + "_new (a int)", "read-only transaction"},
        {"COMMIT; INSERT INTO " + table + " VALUES (3)", "multiple commands"},
        {"SET TRANSACTION READ WRITE; INSERT INTO " + table + " VALUES (4)", "multiple commands"},
        {"SELECT set_config('transaction_read_only', 'off', false)", "read-write mode"},
    };
    for (const row& r : rows) {
        const std::string e = failure_of(r.sql);
        EXPECT_EQ(e.rfind("Ошибка получения данных : ", 0), 0u) << r.sql << " -> " << e;
        EXPECT_NE(e.find(r.error), std::string::npos) << r.sql << " -> " << e;
    }
    EXPECT_EQ(rows_in_table(), 0);
    EXPECT_EQ(pgtest::exec(side, "SELECT to_regclass('" + table + "_new') IS NULL"), "t");
}

TEST_F(ReadOnlyQuery, SessionChangesAreUndoneAndTheConnectionIsLeftIdle) {
    // A statement that changes the session for good, if it were committed.
    json out;
    int st = 0;
    ASSERT_EQ(db.runSendQueryJsonReadOnly("SELECT to_json(set_config('search_path', 'kdrl_nowhere', false))", out,
                                          st, 5),
              1);
    // A failed statement leaves the transaction aborted; the next borrower must not see that either.
    EXPECT_NE(failure_of("SELECT * FROM kdrl_no_such_table"), "");
    // The plain query runs outside any transaction on the same connection, with the session as it was.
    ASSERT_EQ(db.runSendQueryJson("SELECT json_build_object('ro', current_setting('transaction_read_only'), "
                                  "'path', current_setting('search_path'), 'timeout', current_setting('statement_timeout'), 'idle', now() = "
                                  "statement_timestamp())",
                                  out, st),
              1);
    EXPECT_EQ(out, (json{{"ro", "off"}, {"path", "\"$user\", public"}, {"timeout", "0"}, {"idle", true}}));

    // Session-level state that a rollback keeps: an advisory lock and a prepared statement.
    ASSERT_EQ(db.runSendQueryJsonReadOnly("SELECT json_build_object('locked', pg_try_advisory_lock(4242))", out, st, 5),
              1);
    EXPECT_EQ(out, (json{{"locked", true}}));
    ASSERT_EQ(db.runSendQueryJson("SELECT json_build_object('held', EXISTS (SELECT 1 FROM pg_locks WHERE locktype = "
                                  "'advisory' AND pid = pg_backend_pid()), 'prepared', (SELECT count(*) FROM "
                                  "pg_prepared_statements))",
                                  out, st),
              1);
    EXPECT_EQ(out, (json{{"held", false}, {"prepared", 0}}));
}

TEST_F(ReadOnlyQuery, StatementOverTheTimeOutIsCancelled) {
    const std::string e = failure_of("SELECT to_json(pg_sleep(10))", 1);
    EXPECT_NE(e.find("statement timeout"), std::string::npos) << e;
    EXPECT_EQ(db.check_pool_connection(params), 1);
}

TEST_F(ReadOnlyQuery, WithoutAPoolItThrowsTheInterfaceText) {
    db.db_finish();
    EXPECT_EQ(failure_of("SELECT 1").rfind("Отсутствует пул подключений к БД", 0), 0u);
}

}  // namespace
