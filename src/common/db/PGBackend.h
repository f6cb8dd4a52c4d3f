// A fixed-size pool of open PostgreSQL connections, lent out one borrower at a time.
// Safe for concurrent use from any number of threads without external synchronisation: the queue is guarded
// by one mutex, held only for queue operations, never while a query runs.
#ifndef COMMON_DB_PGBACKEND_H
#define COMMON_DB_PGBACKEND_H

#include <condition_variable>
#include <memory>
#include <mutex>
#include <queue>

#include "common/db/PGConnection.h"

namespace common {
namespace db {

class PGBackend {
public:
    // Opens max(1, params.pool_size) connections. Throws the common::except::Exception of the first
    // connection that fails (the ones already open are closed), or std::bad_alloc.
    // REQUIRES params to outlive the pool and every connection lent from it.
    explicit PGBackend(const PGConnection_Params& params);
    ~PGBackend();

    PGBackend(const PGBackend&) = delete;
    PGBackend& operator=(const PGBackend&) = delete;

    // The oldest given-back connection; waits without a time limit while none is free. The borrower owns it
    // until it hands it to freeConnection of this pool, exactly once, on every path.
    std::shared_ptr<PGConnection> connection();

    // Like connection(), but returns an empty pointer at once when none is free.
    std::shared_ptr<PGConnection> try_connection();

    // Gives a borrowed connection back (also a broken one: it is lent again) and wakes one waiter.
    void freeConnection(std::shared_ptr<PGConnection> conn);

    bool is_empty();          // true when no connection is free
    size_t size();            // number of free connections
    int pool_size() const;    // the number of connections the pool was built with

private:
    void createPool(const PGConnection_Params& params);

    std::mutex lock_;
    std::condition_variable free_signal_;
    std::queue<std::shared_ptr<PGConnection>> free_;
    int pool_size_;
};

}  // namespace db
}  // namespace common

#endif  // COMMON_DB_PGBACKEND_H
