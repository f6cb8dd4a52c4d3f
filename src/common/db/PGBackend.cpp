#include "common/db/PGBackend.h"

#include <utility>

namespace common {
namespace db {

PGBackend::PGBackend(const PGConnection_Params& params) : pool_size_(params.pool_size < 1 ? 1 : params.pool_size) {
    createPool(params);
}

PGBackend::~PGBackend() = default;

void PGBackend::createPool(const PGConnection_Params& params) {
    std::lock_guard<std::mutex> guard(lock_);
    for (int i = 0; i < pool_size_; ++i) {
        free_.push(std::make_shared<PGConnection>(params));
    }
}

std::shared_ptr<PGConnection> PGBackend::connection() {
    std::unique_lock<std::mutex> guard(lock_);
    free_signal_.wait(guard, [this] { return !free_.empty(); });
    std::shared_ptr<PGConnection> conn = std::move(free_.front());
    free_.pop();
    return conn;
}

std::shared_ptr<PGConnection> PGBackend::try_connection() {
    std::lock_guard<std::mutex> guard(lock_);
    if (free_.empty()) return nullptr;
    std::shared_ptr<PGConnection> conn = std::move(free_.front());
    free_.pop();
    return conn;
}

void PGBackend::freeConnection(std::shared_ptr<PGConnection> conn) {
    if (!conn) return;  // an empty pointer in the queue would be lent as a connection
    {
        std::lock_guard<std::mutex> guard(lock_);
        free_.push(std::move(conn));
    }
    free_signal_.notify_one();
}

bool PGBackend::is_empty() {
    std::lock_guard<std::mutex> guard(lock_);
    return free_.empty();
}

size_t PGBackend::size() {
    std::lock_guard<std::mutex> guard(lock_);
    return free_.size();
}

int PGBackend::pool_size() const { return pool_size_; }

}  // namespace db
}  // namespace common
