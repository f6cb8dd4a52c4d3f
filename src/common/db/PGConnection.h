// One open libpq connection to the station's PostgreSQL database, and the parameters it is made from.
// A PGConnection is used by one thread at a time (the pool lends it to one borrower); its handle is shared, so
// a copy of connection() keeps the connection open after the object itself is gone.
#ifndef COMMON_DB_PGCONNECTION_H
#define COMMON_DB_PGCONNECTION_H

#include <cstdint>
#include <memory>
#include <string>

#include <libpq-fe.h>

namespace common {
namespace db {

// Connection parameters from the database profile. The owner (the server) keeps it alive for as long as any
// connection made from it exists.
struct PGConnection_Params {
    std::string user;
    std::string password;      // never logged, never part of an error text
    std::string dbname;
    std::string host = "localhost";
    int port = 5432;
    int db_timeout = 5;        // seconds libpq may spend opening one connection; below 1 means the default 5
    int64_t pool_wait_ms = 3000;
    int pool_size = 3;         // below 1 means 1
};

class PGConnection {
public:
    // Opens the connection in libpq's blocking mode, waiting at most params.db_timeout seconds.
    // Throws common::except::Exception "Ошибка подключения к БД : <libpq's reason>" when it cannot be opened
    // (nothing stays open then). Keeps a reference to params: REQUIRES params to outlive this object.
    explicit PGConnection(const PGConnection_Params& params);
    ~PGConnection();

    PGConnection(const PGConnection&) = delete;
    PGConnection& operator=(const PGConnection&) = delete;

    // The libpq handle, shared: it is closed with PQfinish when the last copy is released.
    std::shared_ptr<PGconn> connection() const;

    const PGConnection_Params& params() const { return params_; }

private:
    const PGConnection_Params& params_;
    std::shared_ptr<PGconn> conn_;
};

// libpq's text for `conn`'s last error without the trailing line break ("" for a null handle).
std::string pq_error_text(const PGconn* conn);

}  // namespace db
}  // namespace common

#endif  // COMMON_DB_PGCONNECTION_H
