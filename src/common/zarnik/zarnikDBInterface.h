// The station process database as the server and the plugins see it: a pool of PostgreSQL connections, a
// health check and a query whose rows come back as JSON.
// Safe for concurrent use by any number of request threads: queries and checks run in parallel up to the pool
// size, further ones wait for a free connection; a reconnect replaces the pool while the old one lives on until
// its last borrower has given its connection back.
#ifndef COMMON_ZARNIK_ZARNIKDBINTERFACE_H
#define COMMON_ZARNIK_ZARNIKDBINTERFACE_H

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "common/db/PGBackend.h"
#include "common/db/PGConnection.h"

namespace zarnik {
namespace database {

// Module name of this component's log lines: "zarnik/database".
extern const std::string _lnam;

class DBInterface {
public:
    DBInterface();
    ~DBInterface();

    DBInterface(const DBInterface&) = delete;
    DBInterface& operator=(const DBInterface&) = delete;

    // Builds the pool from params and runs the test query on one connection. Never throws: a failure is
    // logged at error level and leaves the interface without a pool (status() false).
    // REQUIRES params to outlive the pool (until db_finish, the next db_init or destruction, and until every
    // lent connection is back).
    void db_init(common::db::PGConnection_Params& params);

    // True when a pool exists and the interface is connected.
    bool status();

    // Runs "SELECT 1" on one pooled connection (waiting for one without limit). True when it answered 1;
    // false (with an error log line) without a pool or on any failure.
    bool test_conn();

    // 1 when a pooled connection became free within params.pool_wait_ms (polled every 10 ms, no reconnect
    // running) and answered "SELECT 1" with 1; else 0.
    int check_pool_connection(common::db::PGConnection_Params& params);

    // Closes the pool and builds it again from params. When a reconnect is already running it only logs the
    // warning "Процесс переподключения уже запущен ..." and returns. Connections that other threads hold stay
    // valid until they are given back.
    void db_reconnect(common::db::PGConnection_Params& params);

    // Drops the pool (free connections close now, lent ones when given back); status() becomes false.
    void db_finish();

    // Sends `query` unchanged and parses the first column of every row as one JSON document. Rows that do
    // not parse (SQL NULL included) are skipped. Returns the number of values collected: with 2 or more, out
    // is the array of them; with exactly 1, out is that value itself; with rows but none valid, out is an
    // empty array; with no rows at all, out is left as passed. pgstatus gets the ExecStatusType of the last
    // result (PGRES_FATAL_ERROR, 7, on an SQL error).
    // Throws common::except::Exception "Ошибка отправки запроса в БД : ..." when the query cannot be sent,
    // "Ошибка получения данных : ..." when the database reports an error, and "Отсутствует пул подключений к
    // БД" without a pool. The connection is back in the pool, ready for the next query, on every path.
    int runSendQueryJson(const std::string& query, nlohmann::json& out, int& pgstatus);

    // runSendQueryJson for a query text from outside the station: `query` runs as ONE statement (the
    // extended protocol refuses a text of several, so it cannot end the transaction and go on writing) in a
    // READ ONLY transaction with statement_timeout = timeout_s seconds (below 1: 30), and the transaction is
    // rolled back afterwards. Out, pgstatus and the returned count as for runSendQueryJson. Throws
    // common::except::Exception "Ошибка отправки запроса в БД : ..." when the transaction cannot be opened or
    // the query cannot be sent, "Ошибка получения данных : ..." when the database reports an error (a write
    // attempt, the time-out, several statements), "Отсутствует пул подключений к БД" without a pool. The
    // connection is back in the pool, idle and outside any transaction, on every path.
    int runSendQueryJsonReadOnly(const std::string& query, nlohmann::json& out, int& pgstatus, int timeout_s);

private:
    std::shared_ptr<common::db::PGBackend> current_pool();
    void _db_init(common::db::PGConnection_Params& params);

    std::mutex pool_lock_;  // guards pool_ (the pointer, not the pool)
    std::shared_ptr<common::db::PGBackend> pool_;
    std::atomic<int> connected_{0};
    std::atomic<bool> reconnecting_{false};
};

}  // namespace database
}  // namespace zarnik

#endif  // COMMON_ZARNIK_ZARNIKDBINTERFACE_H
