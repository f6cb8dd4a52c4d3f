#include "common/db/PGConnection.h"

#include <string>

#include "common/except/Exception.h"

namespace common {
namespace db {

namespace {

constexpr int kDefaultConnectTimeout = 5;

std::string trim_right(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

// libpq does not put the password in its messages, but a server or a future libpq might echo it; the error
// text ends up in logs, so make sure it is not there.
std::string without_secret(std::string text, const std::string& secret) {
    if (secret.empty()) return text;
    for (std::string::size_type at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
        text.replace(at, secret.size(), "***");
    }
    return text;
}

}  // namespace

std::string pq_error_text(const PGconn* conn) {
    if (conn == nullptr) return std::string();
    const char* msg = PQerrorMessage(conn);
    return trim_right(msg ? msg : "");
}

PGConnection::PGConnection(const PGConnection_Params& params) : params_(params) {
    const std::string port = std::to_string(params.port);
    const int timeout = params.db_timeout >= 1 ? params.db_timeout : kDefaultConnectTimeout;
    const std::string connect_timeout = std::to_string(timeout);

    // Keyword/value pairs rather than a conninfo text: a profile value holding spaces, quotes or "=" stays
    // one value and cannot add connection options. expand_dbname 0 keeps dbname a plain name too.
    const char* keywords[] = {"host", "port", "dbname", "user", "password", "connect_timeout", nullptr};
    const char* values[] = {params.host.c_str(),
                            port.c_str(),
                            params.dbname.c_str(),
                            params.user.c_str(),
                            params.password.c_str(),
                            connect_timeout.c_str(),
                            nullptr};
    std::shared_ptr<PGconn> conn(PQconnectdbParams(keywords, values, 0), &PQfinish);
    if (!conn) {
        throw common::except::Exception("Ошибка подключения к БД : нет памяти для соединения");
    }
    if (PQstatus(conn.get()) != CONNECTION_OK) {
        std::string reason = without_secret(pq_error_text(conn.get()), params.password);
        throw common::except::Exception("Ошибка подключения к БД : " + reason);
    }
    conn_ = std::move(conn);
}

PGConnection::~PGConnection() = default;

std::shared_ptr<PGconn> PGConnection::connection() const { return conn_; }

}  // namespace db
}  // namespace common
