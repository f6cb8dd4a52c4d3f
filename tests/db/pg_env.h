// The test run's PostgreSQL, as scripts/test announces it in ZTEST_PG_*; shared by the database tests.
#pragma once

#include <string>

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include "common/db/PGConnection.h"

namespace pgtest {

// Connection parameters of the test role (ztest), or none with the reason in `why`.
bool params_from_env(common::db::PGConnection_Params& params, std::string& why);

// A superuser connection over the cluster's socket folder (ZTEST_PG_SOCKET_DIR), or null.
PGconn* admin_connect();

// Runs `sql` on `conn`; returns the first value of the first row ("" when none) and fails the test on error.
std::string exec(PGconn* conn, const std::string& sql);

// A name unique to this process, for roles and advisory-lock keys.
std::string unique_suffix();

// Fixture: `params` points at the test database. Skips with a clear message when ZTEST_PG_* are unset,
// fails instead when ZTEST_REQUIRE_PG=1.
class PgTest : public ::testing::Test {
protected:
    void SetUp() override;
    common::db::PGConnection_Params params;
};

}  // namespace pgtest
