// The pieces both forms of the JSON query share (the pooled and the read-only one): the lent connection,
// the owned result, the handling of COPY results and the reading of the rows as JSON. Internal to libzarnikDb:
// no caller outside src/common/zarnik includes it.
// Thread-safety: the functions keep no state; a lent_connection belongs to the one thread that borrowed it.
#ifndef COMMON_ZARNIK_ZARNIKDBINTERFACE_INTERNAL_H
#define COMMON_ZARNIK_ZARNIKDBINTERFACE_INTERNAL_H

#include <memory>
#include <string>
#include <utility>

#include <libpq-fe.h>
#include <nlohmann/json.hpp>

#include "common/db/PGBackend.h"
#include "common/db/PGConnection.h"

namespace zarnik {
namespace database {
namespace detail {

struct result_deleter {
    void operator()(PGresult* r) const { PQclear(r); }
};
using result_ptr = std::unique_ptr<PGresult, result_deleter>;

// A borrowed connection that goes back to the pool it came from when the scope ends, on every path.
class lent_connection {
public:
    lent_connection(std::shared_ptr<common::db::PGBackend> pool, std::shared_ptr<common::db::PGConnection> conn)
        : pool_(std::move(pool)), conn_(std::move(conn)), handle_(conn_->connection()) {}
    ~lent_connection() { pool_->freeConnection(std::move(conn_)); }
    lent_connection(const lent_connection&) = delete;
    lent_connection& operator=(const lent_connection&) = delete;

    PGconn* get() const { return handle_.get(); }

private:
    std::shared_ptr<common::db::PGBackend> pool_;
    std::shared_ptr<common::db::PGConnection> conn_;
    std::shared_ptr<PGconn> handle_;
};

// text (null reads as empty) without its trailing line feeds, carriage returns and spaces.
std::string trim_right(const char* text);

// The error message of r, trimmed as trim_right does.
std::string result_error(const PGresult* r);

// True for the COPY statuses (in, out, both).
bool is_copy(ExecStatusType status);

// A COPY result repeats until its data is exchanged, so reading results would never end: refuses the data
// in (COPY_IN) or drains the data out (COPY_OUT); the caller reports it as an error.
void end_copy(PGconn* conn, ExecStatusType status);

// What reading the results of a JSON query gave.
struct json_rows {
    int count = 0;          // values collected
    nlohmann::json single;  // the first value collected, for the case that only one row parses
    std::string failure;    // the error to throw ("Ошибка получения данных : ..."), empty when none
};

// Reads every result of the query sent on conn, parsing the first column of every row as one JSON document
// into out (an array, set afresh by each result with rows); rows that do not parse are skipped. pgstatus
// gets the status of each result in turn. Never throws; a failure is returned in json_rows::failure.
json_rows read_json_rows(PGconn* conn, nlohmann::json& out, int& pgstatus);

// The caller's side of read_json_rows, once the connection is back: throws common::except::Exception with the
// failure (pgstatus PGRES_FATAL_ERROR, also for a COPY or a bad response); otherwise puts the single value in
// out when exactly one was collected and returns the count.
int finish_json_rows(json_rows rows, nlohmann::json& out, int& pgstatus);

}  // namespace detail
}  // namespace database
}  // namespace zarnik

#endif
