// The read-only form of the JSON query, for query texts that come from outside the station (the data-dump
// plugin). Three guards work together on the one pooled connection: the extended query protocol takes a
// single statement only, so the text cannot COMMIT the transaction and go on; the transaction is READ ONLY,
// so that statement cannot write; and statement_timeout is LOCAL to it, so it cannot keep the connection.
// Whatever the statement did to the session (SET, SET ROLE, ...) is undone by the closing ROLLBACK, and what
// outlives a transaction (prepared statements, advisory locks, temporary tables) by DISCARD ALL after it.
#include "common/zarnik/zarnikDBInterface.h"

#include <climits>
#include <utility>

#include <libpq-fe.h>

#include "common/except/Exception.h"
#include "common/zarnik/zarnikDBInterface_internal.h"

namespace zarnik {
namespace database {

namespace {

using common::db::PGBackend;

using detail::lent_connection;
using detail::result_ptr;
using detail::trim_right;

// Rolls back the connection's transaction, whatever state the statement left it in, and discards the
// session state when the scope ends: the next borrower always starts outside a transaction and with the
// session as it was.
class rollback_on_exit {
public:
    explicit rollback_on_exit(PGconn* conn) : conn_(conn) {}
    ~rollback_on_exit() {
        if (PQstatus(conn_) != CONNECTION_OK) return;
        const PGTransactionStatusType ts = PQtransactionStatus(conn_);
        if (ts == PQTRANS_INTRANS || ts == PQTRANS_INERROR) {
            result_ptr r(PQexec(conn_, "ROLLBACK"));
        }
        if (PQtransactionStatus(conn_) == PQTRANS_IDLE) {
            result_ptr d(PQexec(conn_, "DISCARD ALL"));
        }
    }
    rollback_on_exit(const rollback_on_exit&) = delete;
    rollback_on_exit& operator=(const rollback_on_exit&) = delete;

private:
    PGconn* conn_;
};

// The statement time-out in milliseconds as PostgreSQL takes it (at most INT_MAX).
long long timeout_ms(int timeout_s) {
    const long long s = timeout_s > 0 ? timeout_s : 30;
    const long long ms = s * 1000;
    return ms > INT_MAX ? INT_MAX : ms;
}

}  // namespace

int DBInterface::runSendQueryJsonReadOnly(const std::string& query, nlohmann::json& out, int& pgstatus,
                                          int timeout_s) {
    pgstatus = 0;

    std::shared_ptr<PGBackend> pool = current_pool();
    if (!pool) throw common::except::Exception("Отсутствует пул подключений к БД");

    detail::json_rows rows;
    {
        lent_connection conn(pool, pool->connection());
        rollback_on_exit rollback(conn.get());  // runs before the connection goes back

        const std::string open =
            "BEGIN READ ONLY; SET LOCAL statement_timeout = " + std::to_string(timeout_ms(timeout_s));
        result_ptr opened(PQexec(conn.get(), open.c_str()));
        if (!opened || PQresultStatus(opened.get()) != PGRES_COMMAND_OK) {
            std::string why = opened ? trim_right(PQresultErrorMessage(opened.get())) : std::string();
            if (why.empty()) why = common::db::pq_error_text(conn.get());
            throw common::except::Exception("Ошибка отправки запроса в БД : " + why);
        }
        opened.reset();

        if (PQsendQueryParams(conn.get(), query.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0) != 1) {
            throw common::except::Exception("Ошибка отправки запроса в БД : " +
                                            common::db::pq_error_text(conn.get()));
        }
        rows = detail::read_json_rows(conn.get(), out, pgstatus);
    }
    return detail::finish_json_rows(std::move(rows), out, pgstatus);
}

}  // namespace database
}  // namespace zarnik
