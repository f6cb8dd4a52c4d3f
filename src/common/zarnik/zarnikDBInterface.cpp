/*
 * Holds a replaceable pool of PostgreSQL connections, tests it and runs JSON queries on it. Each
 * operation takes its own shared copy of the pool pointer, borrows a connection through
 * lent_connection and reads all results before giving it back, so a reconnect can swap the pool
 * under running queries. pool_lock_ guards just the pointer; connected_ and reconnecting_ are
 * atomics read without it. A pool is published first and tested afterwards, and one that fails its
 * test is dropped again.
 */
#include "common/zarnik/zarnikDBInterface.h"

#include <chrono>
#include <new>
#include <thread>
#include <utility>

#include <libpq-fe.h>

#include "common/except/Exception.h"
#include "common/util/_str.h"
#include "common/web/log.h"
#include "common/zarnik/zarnikDBInterface_internal.h"

namespace zarnik {
namespace database {

const std::string _lnam = "zarnik/database";

namespace {

using common::db::PGBackend;
using common::db::PGConnection;
using detail::end_copy;
using detail::is_copy;
using detail::lent_connection;
using detail::result_error;
using detail::result_ptr;

// A statement text may open a transaction and leave it open (or failed); the next borrower must start clean.
void leave_idle(PGconn* conn) {
    // Works only once all results have been read: while a command is still running libpq reports
    // the connection as active, and neither branch would match. A text such as "BEGIN; SELECT 1"
    // ends in INTRANS; an error after BEGIN ends in INERROR, where the server refuses further
    // statements until the rollback.
    const PGTransactionStatusType ts = PQtransactionStatus(conn);
    if (ts == PQTRANS_INTRANS || ts == PQTRANS_INERROR) {
        result_ptr r(PQexec(conn, "ROLLBACK"));
    }
}

// Reads every result of the test query; true when the first row's first column reads as 1.
bool read_test_results(PGconn* conn) {
    int value = 0;
    // Reads until libpq returns null even after an error, since the connection cannot take another
    // query before that. Text that is not a number counts as 0, so the test fails.
    while (PGresult* raw = PQgetResult(conn)) {
        result_ptr r(raw);
        const ExecStatusType status = PQresultStatus(r.get());
        if (status == PGRES_TUPLES_OK && PQntuples(r.get()) > 0 && PQnfields(r.get()) > 0) {
            int parsed = 0;
            if (common::_str::_stoi(PQgetvalue(r.get(), 0, 0), &parsed, nullptr, 10) < 0) parsed = 0;
            value = parsed;
        } else if (status == PGRES_FATAL_ERROR) {
            WEB_LOG_ERROR(_lnam) << "Ошибка выполнения тестового запроса к БД : " << result_error(r.get());
        } else if (is_copy(status)) {
            end_copy(conn, status);
        }
    }
    return value == 1;
}

}  // namespace

DBInterface::DBInterface() = default;

DBInterface::~DBInterface() {
    db_finish();
    std::lock_guard<std::mutex> guard(pool_lock_);
    pool_.reset();
}

// Returns a copy, so the caller's pool stays alive if db_finish drops pool_ a moment later. The
// lock covers the copy alone and is never held during a query.
std::shared_ptr<common::db::PGBackend> DBInterface::current_pool() {
    std::lock_guard<std::mutex> guard(pool_lock_);
    return pool_;
}

void DBInterface::db_init(common::db::PGConnection_Params& params) {
    // While the flag is up, db_reconnect returns at once and check_pool_connection borrows
    // nothing.
    reconnecting_.store(true);
    _db_init(params);
    reconnecting_.store(false);
}

void DBInterface::_db_init(common::db::PGConnection_Params& params) {
    WEB_LOG_INFO(_lnam) << "Инициализация подключения к БД : ";
    WEB_LOG_DEBUG(_lnam) << "Параметры подключения к БД : ";
    WEB_LOG_DEBUG(_lnam) << "  POOL SIZE = " << params.pool_size << "'";
    WEB_LOG_DEBUG(_lnam) << "  DBTIMEOUT = " << params.db_timeout << "'";
    WEB_LOG_DEBUG(_lnam) << "  HOST   = '" << params.host << "'";
    WEB_LOG_DEBUG(_lnam) << "  PORT   = '" << params.port << "'";
    WEB_LOG_DEBUG(_lnam) << "  DB     = '" << params.dbname << "'";
    WEB_LOG_DEBUG(_lnam) << "  USER   = '" << params.user << "'";
    // These two checks only log; params goes on to PGBackend unchanged.
    if (params.pool_size < 1) {
        WEB_LOG_WARNING(_lnam) << "Размер пула соединений " << params.pool_size << " меньше 1: используется 1";
    }
    if (params.db_timeout < 1) {
        WEB_LOG_WARNING(_lnam) << "Тайм-аут подключения к БД " << params.db_timeout
                               << " меньше 1 с: используется 5 с";
    }
    try {
        auto pool = std::make_shared<common::db::PGBackend>(params);
        {
            std::lock_guard<std::mutex> guard(pool_lock_);
            pool_ = pool;
        }
        // Must be set, with pool_ already published, before test_conn runs: that method goes
        // through current_pool and returns false unless connected_ is 1, which would drop a
        // working pool.
        connected_.store(1);
        WEB_LOG_DEBUG(_lnam) << "Выполнение тестового запроса";
        if (test_conn()) {
            WEB_LOG_INFO(_lnam) << "Настроен пул на " << pool->pool_size() << " соединений"
                                << " (" << pool->size() << " доступных )";
        } else {
            db_finish();
        }
    } catch (const std::bad_alloc&) {
        WEB_LOG_ERROR(_lnam) << "Ошибка выделения памяти для создания пула соединений";
        db_finish();
    } catch (const common::except::Exception& e) {
        WEB_LOG_ERROR(_lnam) << "Ошибка инициализация подключения к БД : " << e.what();
        db_finish();
    } catch (const std::exception& e) {
        WEB_LOG_ERROR(_lnam) << "Ошибка инициализация подключения к БД : " << e.what();
        db_finish();
    }
}

// Looks at the pointer and the flag without asking the server, so a link lost after start-up still
// reads as true; test_conn and check_pool_connection do ask.
bool DBInterface::status() {
    return current_pool() != nullptr && connected_.load() == 1;
}

bool DBInterface::test_conn() {
    std::shared_ptr<PGBackend> pool = current_pool();
    if (!pool || connected_.load() != 1) {
        WEB_LOG_ERROR(_lnam) << "Отсутствует пул подключений к БД";
        return false;
    }
    WEB_LOG_INFO(_lnam) << "Проверка соединения с БД";
    lent_connection conn(pool, pool->connection());
    if (PQsendQuery(conn.get(), "SELECT 1") != 1) {
        WEB_LOG_ERROR(_lnam) << "ОШИБКА передачи тестового запроса на проверку соединения с БД "
                             << common::db::pq_error_text(conn.get());
        return false;
    }
    if (read_test_results(conn.get())) {
        WEB_LOG_INFO(_lnam) << "Проверка соединения с БД и подключение - УСПЕШНО";
        return true;
    }
    WEB_LOG_ERROR(_lnam) << "Ошибка при проверки подключения к БД";
    return false;
}

// The deadline bounds the wait for a free connection, not the test query that follows. With
// pool_wait_ms 25 the tries fall at about 0, 10, 20 and 30 ms, and the last one ends the wait.
int DBInterface::check_pool_connection(common::db::PGConnection_Params& params) {
    std::shared_ptr<PGBackend> pool = current_pool();
    if (!pool || connected_.load() != 1) return 0;

    // Polling with try_connection (rather than waiting in connection()) keeps the wait bounded even when
    // another thread takes the connection that just became free.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(params.pool_wait_ms);
    std::shared_ptr<PGConnection> got;
    for (;;) {
        // The try comes before the deadline test, so a wait of 0 ms still gets one attempt. During
        // a reconnect the loop just sleeps on.
        if (!reconnecting_.load()) got = pool->try_connection();
        if (got || std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!got) return 0;

    lent_connection conn(pool, std::move(got));
    if (PQsendQuery(conn.get(), "SELECT 1") != 1) {
        WEB_LOG_ERROR(_lnam) << "Ошибка передачи запроса : " << common::db::pq_error_text(conn.get());
        return 0;
    }
    return read_test_results(conn.get()) ? 1 : 0;
}

void DBInterface::db_reconnect(common::db::PGConnection_Params& params) {
    bool expected = false;
    // Test and set are one atomic step, so of two threads arriving together one rebuilds the pool.
    // The other returns without waiting, so a return does not mean that the new pool is ready.
    if (!reconnecting_.compare_exchange_strong(expected, true)) {
        WEB_LOG_WARNING(_lnam) << "Процесс переподключения уже запущен ...";
        return;
    }
    // From here until _db_init publishes the new pool, status() is false and runSendQueryJson
    // throws.
    db_finish();
    _db_init(params);
    reconnecting_.store(false);
}

void DBInterface::db_finish() {
    // Declared outside the locked scope so that it is destroyed after the unlock; closing
    // connections under the lock would hold up every current_pool call. With no pool it stays
    // null, so repeated calls do no harm.
    std::shared_ptr<PGBackend> old;
    {
        std::lock_guard<std::mutex> guard(pool_lock_);
        old.swap(pool_);
        connected_.store(0);
    }
    // `old` closes the free connections here, outside the lock.
}

int DBInterface::runSendQueryJson(const std::string& query, nlohmann::json& out, int& pgstatus) {
    pgstatus = 0;

    std::shared_ptr<PGBackend> pool = current_pool();
    if (!pool) throw common::except::Exception("Отсутствует пул подключений к БД");

    detail::json_rows rows;
    {
        // This scope ends before finish_json_rows runs, so the connection is already back in the
        // pool when a database error is thrown.
        lent_connection conn(pool, pool->connection());
        if (PQsendQuery(conn.get(), query.c_str()) != 1) {
            throw common::except::Exception("Ошибка отправки запроса в БД : " +
                                            common::db::pq_error_text(conn.get()));
        }
        rows = detail::read_json_rows(conn.get(), out, pgstatus);
        // Needed because PQsendQuery accepts several statements in one text, BEGIN among them. It
        // has to follow read_json_rows, which empties the result queue.
        leave_idle(conn.get());
    }
    return detail::finish_json_rows(std::move(rows), out, pgstatus);
}

}  // namespace database
}  // namespace zarnik
