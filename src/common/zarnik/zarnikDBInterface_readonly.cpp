// The read-only form of the JSON query, for query texts that come from outside the station (the data-dump
// plugin). Three guards work together on the one pooled connection: the extended query protocol takes a
// single statement only, so the text cannot COMMIT the transaction and go on; the transaction is READ ONLY,
// so that statement cannot write; and statement_timeout is LOCAL to it, so it cannot keep the connection.
// Whatever the statement did to the session (SET, SET ROLE, ...) is undone by the closing ROLLBACK.
#include "common/zarnik/zarnikDBInterface.h"

#include <climits>
#include <utility>

#include <libpq-fe.h>

#include "common/except/Exception.h"

namespace zarnik {
namespace database {

namespace {

using common::db::PGBackend;
using common::db::PGConnection;

struct result_deleter {
    void operator()(PGresult* r) const { PQclear(r); }
};
using result_ptr = std::unique_ptr<PGresult, result_deleter>;

// A borrowed connection that goes back to the pool it came from when the scope ends, on every path.
class lent_connection {
public:
    lent_connection(std::shared_ptr<PGBackend> pool, std::shared_ptr<PGConnection> conn)
        : pool_(std::move(pool)), conn_(std::move(conn)), handle_(conn_->connection()) {}
    ~lent_connection() { pool_->freeConnection(std::move(conn_)); }
    lent_connection(const lent_connection&) = delete;
    lent_connection& operator=(const lent_connection&) = delete;

    PGconn* get() const { return handle_.get(); }

private:
    std::shared_ptr<PGBackend> pool_;
    std::shared_ptr<PGConnection> conn_;
    std::shared_ptr<PGconn> handle_;
};

// Rolls back the connection's transaction, whatever state the statement left it in, when the scope ends:
// the next borrower always starts outside a transaction and with the session as it was.
class rollback_on_exit {
public:
    explicit rollback_on_exit(PGconn* conn) : conn_(conn) {}
    ~rollback_on_exit() {
        if (PQstatus(conn_) != CONNECTION_OK) return;
        const PGTransactionStatusType ts = PQtransactionStatus(conn_);
        if (ts == PQTRANS_INTRANS || ts == PQTRANS_INERROR) {
            result_ptr r(PQexec(conn_, "ROLLBACK"));
        }
    }
    rollback_on_exit(const rollback_on_exit&) = delete;
    rollback_on_exit& operator=(const rollback_on_exit&) = delete;

private:
    PGconn* conn_;
};

std::string trim_right(const char* text) {
    std::string s = text ? text : "";
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
}

// A COPY result repeats until its data is exchanged: refuse the data in, drain the data out.
void end_copy(PGconn* conn, ExecStatusType status) {
    if (status == PGRES_COPY_IN) {
        PQputCopyEnd(conn, "COPY FROM STDIN не поддерживается");
    } else if (status == PGRES_COPY_OUT) {
        char* buf = nullptr;
        while (PQgetCopyData(conn, &buf, 0) > 0) {
            PQfreemem(buf);
            buf = nullptr;
        }
    }
}

bool is_copy(ExecStatusType status) {
    return status == PGRES_COPY_IN || status == PGRES_COPY_OUT || status == PGRES_COPY_BOTH;
}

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
    int count = 0;

    std::shared_ptr<PGBackend> pool = current_pool();
    if (!pool) throw common::except::Exception("Отсутствует пул подключений к БД");

    std::string failure;
    nlohmann::json single;  // the one counted value, for the case that only one row parses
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
        while (PGresult* raw = PQgetResult(conn.get())) {
            result_ptr r(raw);
            const ExecStatusType status = PQresultStatus(r.get());
            pgstatus = static_cast<int>(status);
            if (status == PGRES_TUPLES_OK && PQntuples(r.get()) > 0) {
                out = nlohmann::json::array();
                if (PQnfields(r.get()) < 1) continue;
                const int rows = PQntuples(r.get());
                for (int i = 0; i < rows; ++i) {
                    if (PQgetisnull(r.get(), i, 0)) continue;
                    const char* text = PQgetvalue(r.get(), i, 0);
                    const int length = PQgetlength(r.get(), i, 0);
                    nlohmann::json value = nlohmann::json::parse(text, text + length, nullptr, false);
                    if (value.is_discarded()) continue;
                    if (++count == 1) single = value;
                    out.push_back(std::move(value));
                }
            } else if (status == PGRES_FATAL_ERROR || status == PGRES_BAD_RESPONSE) {
                failure = "Ошибка получения данных : " + trim_right(PQresultErrorMessage(r.get()));
            } else if (is_copy(status)) {
                end_copy(conn.get(), status);
                failure = "Ошибка получения данных : COPY не поддерживается";
            }
        }
    }
    if (!failure.empty()) {
        pgstatus = static_cast<int>(PGRES_FATAL_ERROR);
        throw common::except::Exception(failure);
    }
    if (count == 1) out = std::move(single);
    return count;
}

}  // namespace database
}  // namespace zarnik
