/*
 * Connects the database tests to the PostgreSQL server described by environment variables. SetUp
 * fills the fixture's params from them and so decides, before a test body starts, whether the test
 * runs, is skipped or fails. Tests build pools and sessions from params, and use the superuser
 * session for what the test role may not do. SQL errors in exec become test failures, not
 * exceptions.
 */
#include "pg_env.h"

#include <cstdlib>
#include <unistd.h>

namespace pgtest {

namespace {

const char* env(const char* name) {
    const char* v = std::getenv(name);
    // A variable set to an empty string counts as unset.
    return (v && *v) ? v : nullptr;
}

}  // namespace

bool params_from_env(common::db::PGConnection_Params& params, std::string& why) {
    const char* host = env("ZTEST_PG_HOST");
    const char* port = env("ZTEST_PG_PORT");
    const char* db = env("ZTEST_PG_DB");
    const char* user = env("ZTEST_PG_USER");
    const char* password = env("ZTEST_PG_PASSWORD");
    if (!host || !port || !db || !user || !password) {
        why = "ZTEST_PG_HOST/PORT/DB/USER/PASSWORD are not set: no test PostgreSQL (run ./scripts/test, or "
              "source scripts/lib/pg-cluster.sh and call pg_cluster_start DIR)";
        return false;
    }
    params.host = host;
    params.port = std::atoi(port);
    params.dbname = db;
    params.user = user;
    params.password = password;
    params.db_timeout = 5;
    return true;
}

PGconn* admin_connect() {
    const char* dir = env("ZTEST_PG_SOCKET_DIR");
    const char* port = env("ZTEST_PG_PORT");
    const char* db = env("ZTEST_PG_DB");
    if (!dir || !port || !db) return nullptr;
    const char* keys[] = {"host", "port", "dbname", "user", "connect_timeout", nullptr};
    // libpq takes a host that starts with a slash as a socket folder; the port then selects the
    // socket file in it.
    const char* vals[] = {dir, port, db, "postgres", "5", nullptr};
    PGconn* c = PQconnectdbParams(keys, vals, 0);
    if (PQstatus(c) != CONNECTION_OK) {
        ADD_FAILURE() << "superuser connection over " << dir << ": " << PQerrorMessage(c);
        // A failed PGconn must be freed too, but only after its error message has been read.
        PQfinish(c);
        return nullptr;
    }
    return c;
}

std::string exec(PGconn* conn, const std::string& sql) {
    PGresult* r = PQexec(conn, sql.c_str());
    std::string value;
    const ExecStatusType st = PQresultStatus(r);
    if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK) {
        ADD_FAILURE() << sql << ": " << PQresultErrorMessage(r);
    } else if (st == PGRES_TUPLES_OK && PQntuples(r) > 0 && PQnfields(r) > 0) {
        // Copied before PQclear, which frees the memory PQgetvalue points into. An SQL NULL also
        // comes out as "".
        value = PQgetvalue(r, 0, 0);
    }
    PQclear(r);
    return value;
}

// Digits only, so it fits both a role name and a numeric lock key; repeated calls give the same
// value.
std::string unique_suffix() { return std::to_string(static_cast<long>(getpid())); }

void PgTest::SetUp() {
    std::string why;
    if (params_from_env(params, why)) return;
    const char* require = std::getenv("ZTEST_REQUIRE_PG");
    if (require && std::string(require) == "1") {
        FAIL() << "ZTEST_REQUIRE_PG=1 but " << why;
    }
    GTEST_SKIP() << why;
}

}  // namespace pgtest
