/*
 * Turns the results of a query into JSON in two steps. read_json_rows needs the connection and
 * records an error in json_rows instead of throwing; finish_json_rows runs without the connection
 * and throws that error or settles the shape of out. Splitting them lets the caller give the
 * connection back in between.
 */
#include "common/zarnik/zarnikDBInterface_internal.h"

#include "common/except/Exception.h"
#include "common/json/_parse.h"

namespace zarnik {
namespace database {
namespace detail {

std::string trim_right(const char* text) {
    std::string s = text ? text : "";
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
}

std::string result_error(const PGresult* r) { return trim_right(PQresultErrorMessage(r)); }

bool is_copy(ExecStatusType status) {
    return status == PGRES_COPY_IN || status == PGRES_COPY_OUT || status == PGRES_COPY_BOTH;
}

void end_copy(PGconn* conn, ExecStatusType status) {
    if (status == PGRES_COPY_IN) {
        // Passing an error text makes the server fail the COPY; its error arrives as the next
        // result and replaces the failure text set by read_json_rows.
        PQputCopyEnd(conn, "COPY FROM STDIN не поддерживается");
    } else if (status == PGRES_COPY_OUT) {
        char* buf = nullptr;
        // libpq allocates a buffer for each row, which must be freed here. Zero or a negative
        // value, at the end or on an error, stops the loop.
        while (PQgetCopyData(conn, &buf, 0) > 0) {
            PQfreemem(buf);
            buf = nullptr;
        }
    }
}

json_rows read_json_rows(PGconn* conn, nlohmann::json& out, int& pgstatus) {
    json_rows rows;
    while (PGresult* raw = PQgetResult(conn)) {
        result_ptr r(raw);
        const ExecStatusType status = PQresultStatus(r.get());
        pgstatus = static_cast<int>(status);
        if (status == PGRES_TUPLES_OK && PQntuples(r.get()) > 0) {
            out = nlohmann::json::array();
            if (PQnfields(r.get()) < 1) continue;
            const int count = PQntuples(r.get());
            for (int i = 0; i < count; ++i) {
                // PQgetvalue gives an empty string for SQL NULL, so only this call tells the two
                // apart.
                if (PQgetisnull(r.get(), i, 0)) continue;
                const char* text = PQgetvalue(r.get(), i, 0);
                const int length = PQgetlength(r.get(), i, 0);
                // A row nested too deep to copy and write safely counts as one that is not JSON.
                nlohmann::json value = common::_js::parse_json_bounded(text, static_cast<std::size_t>(length));
                if (value.is_discarded()) continue;
                // The copy is taken before value is moved into out.
                if (++rows.count == 1) rows.single = value;
                out.push_back(std::move(value));
            }
        } else if (status == PGRES_FATAL_ERROR || status == PGRES_BAD_RESPONSE) {
            rows.failure = "Ошибка получения данных : " + result_error(r.get());
        } else if (is_copy(status)) {
            end_copy(conn, status);
            rows.failure = "Ошибка получения данных : COPY не поддерживается";
        }
    }
    return rows;
}

int finish_json_rows(json_rows rows, nlohmann::json& out, int& pgstatus) {
    if (!rows.failure.empty()) {
        // The status a caller tests for an error, also when the failure was a COPY or a bad response.
        pgstatus = static_cast<int>(PGRES_FATAL_ERROR);
        throw common::except::Exception(rows.failure);
    }
    // One row holding {"a":1} gives that object, not an array around it.
    if (rows.count == 1) out = std::move(rows.single);
    return rows.count;
}

}  // namespace detail
}  // namespace database
}  // namespace zarnik
