// The connection pool: lending order, waiting for a returned connection, strict creation, connect errors.
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "common/db/PGBackend.h"
#include "common/except/Exception.h"
#include "pg_env.h"

using common::db::PGBackend;
using common::db::PGConnection;
using common::db::PGConnection_Params;
using pgtest::PgTest;

namespace {

class PgPool : public PgTest {};

TEST_F(PgPool, LendsFirstInFirstOutAndTheNextBorrowerWaitsForTheReturnedOne) {
    params.pool_size = 3;
    PGBackend pool(params);
    ASSERT_EQ(pool.pool_size(), 3);
    ASSERT_EQ(pool.size(), 3u);

    auto c1 = pool.connection();
    auto c2 = pool.connection();
    auto c3 = pool.connection();
    EXPECT_NE(c1, c2);
    EXPECT_NE(c2, c3);
    EXPECT_TRUE(pool.is_empty());
    // With nothing free, try_connection returns null at once, whereas connection() waits.
    EXPECT_EQ(pool.try_connection(), nullptr);

    std::atomic<bool> got{false};
    std::shared_ptr<PGConnection> fourth;
    std::thread borrower([&] {
        fourth = pool.connection();
        got = true;
    });
    // Gives a borrower that wrongly does not wait the time to show it. A correct pool passes
    // however the threads are scheduled.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(got) << "a borrower must wait while every connection is lent";
    pool.freeConnection(c2);
    borrower.join();
    // Read after the join, so the thread's write to fourth is complete.
    EXPECT_EQ(fourth, c2);

    pool.freeConnection(c3);
    pool.freeConnection(c1);
    // Two, not three: c2 went straight on to the waiting borrower and is still lent.
    EXPECT_EQ(pool.size(), 2u);
    // c1 was lent first but c3 was returned first, so getting c3 shows that the order of return
    // decides.
    EXPECT_EQ(pool.connection(), c3) << "the oldest returned connection is lent first";
    EXPECT_EQ(PQstatus(fourth->connection().get()), CONNECTION_OK);
}

TEST_F(PgPool, SizeBelowOneIsTakenAsOne) {
    for (int size : {0, -4}) {
        params.pool_size = size;
        PGBackend pool(params);
        EXPECT_EQ(pool.pool_size(), 1) << size;
        EXPECT_EQ(pool.size(), 1u) << size;
        EXPECT_NE(pool.connection(), nullptr) << size;
    }
}

TEST_F(PgPool, ConnectFailureNamesLibpqReasonButNeverThePassword) {
    // Each case spoils one parameter and leaves the others valid, so the reason in the message can
    // come only from that one.
    struct Case {
        const char* name;
        std::string user, password, dbname;
        const char* reason;
    } cases[] = {
        {"wrong password", params.user, "Wr0ng-Pa55-zx", params.dbname, "password authentication failed"},
        {"no such database", params.user, params.password, "no_such_db_zx", "does not exist"},
    };
    for (const Case& c : cases) {
        PGConnection_Params p = params;
        p.user = c.user;
        p.password = c.password;
        p.dbname = c.dbname;
        p.pool_size = 2;
        try {
            PGBackend pool(p);
            ADD_FAILURE() << c.name << ": the pool was built";
        } catch (const common::except::Exception& e) {
            EXPECT_EQ(e.what().rfind("Ошибка подключения к БД : ", 0), 0u) << c.name << ": " << e.what();
            EXPECT_NE(e.what().find(c.reason), std::string::npos) << c.name << ": " << e.what();
            // Only the made-up password is searched for; the other case logs in with the test
            // role's real one.
            if (p.password != params.password) {
                EXPECT_EQ(e.what().find(p.password), std::string::npos) << c.name << ": " << e.what();
            }
        }
    }
}

// A role allowed one session: the pool's second connection is refused, and the first must not stay open.
TEST_F(PgPool, RefusedSecondConnectionFailsTheWholePoolAndClosesTheFirst) {
    // Creating a role and watching its sessions needs more rights than the test role is assumed to
    // have.
    PGconn* admin = pgtest::admin_connect();
    ASSERT_NE(admin, nullptr) << "needs ZTEST_PG_SOCKET_DIR for a superuser connection";
    const std::string role = "zt_limit_" + pgtest::unique_suffix();
    // Process ids are reused, so a role left by an interrupted run could carry the same name.
    pgtest::exec(admin, "DROP ROLE IF EXISTS " + role);
    // The limit does not bind superusers, so the pool has to log in as this plain role. Of the
    // three connections asked for, the first is accepted and the second refused.
    pgtest::exec(admin, "CREATE ROLE " + role + " LOGIN PASSWORD 'lim1t-pw' CONNECTION LIMIT 1");

    PGConnection_Params p = params;
    p.user = role;
    p.password = "lim1t-pw";
    p.pool_size = 3;
    try {
        PGBackend pool(p);
        ADD_FAILURE() << "the pool was built";
    } catch (const common::except::Exception& e) {
        EXPECT_EQ(e.what().rfind("Ошибка подключения к БД : ", 0), 0u) << e.what();
        EXPECT_NE(e.what().find("too many connections"), std::string::npos) << e.what();
    }

    // The first connection's backend ends shortly after the client closes it.
    std::string open = "?";
    // Starting from "?" makes the loop query at least once. It polls up to 500 times with 20 ms
    // sleeps, about ten seconds, because a backend can outlive the client's close for a moment.
    for (int i = 0; i < 500 && open != "0"; ++i) {
        open = pgtest::exec(admin, "SELECT count(*) FROM pg_stat_activity WHERE usename = '" + role + "'");
        if (open != "0") std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(open, "0") << "the pool left its first connection open";
    pgtest::exec(admin, "DROP ROLE " + role);
    PQfinish(admin);
}

}  // namespace
