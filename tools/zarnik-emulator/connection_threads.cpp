// A thread cannot join itself, so one that ends hands its own std::thread to the ended list, and the
// owner's next reap() joins it. That hand-over, made under the lock, is the thread's last touch of this
// object; join_all() joins every thread afterwards, so the object outlives them all.
#include "connection_threads.h"

#include <system_error>
#include <utility>

namespace zarnik {
namespace emu {

connection_threads::connection_threads(thread_maker make, std::chrono::milliseconds keep_idle)
    : make_(std::move(make)), keep_idle_(keep_idle) {
  if (!make_) make_ = [](std::function<void()> body) { return std::thread(std::move(body)); };
}

connection_threads::~connection_threads() { join_all(); }

bool connection_threads::start(std::function<void()> serve, std::string& error) {
  std::lock_guard<std::mutex> lk(mu_);
  if (idle_ > queue_.size()) {
    queue_.push_back(std::move(serve));
    ++busy_;
    work_cv_.notify_one();
    return true;
  }
  // Held while the thread is made and filed, so that its hand-over (which takes the lock) finds it filed.
  const std::uint64_t id = next_id_++;
  try {
    running_.emplace(id, make_([this, id, serve = std::move(serve)]() mutable { work(id, std::move(serve)); }));
  } catch (const std::system_error& e) {
    error = e.what();
    return false;
  }
  ++busy_;
  return true;
}

void connection_threads::work(std::uint64_t id, std::function<void()> serve) {
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    lk.unlock();
    serve();
    serve = nullptr;  // what it holds goes with the connection, not with the next one
    lk.lock();
    --busy_;
    ++idle_;
    // Work queued while stopping is still taken: its connection must be served to its end and closed.
    work_cv_.wait_for(lk, keep_idle_, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) break;
    serve = std::move(queue_.front());
    queue_.pop_front();
  }
  const auto it = running_.find(id);
  if (it == running_.end()) return;  // join_all() has it already
  ended_.push_back(std::move(it->second));
  running_.erase(it);
}

void connection_threads::reap() {
  std::vector<std::thread> ended;
  {
    std::lock_guard<std::mutex> lk(mu_);
    ended.swap(ended_);
  }
  for (std::thread& t : ended) t.join();
}

void connection_threads::join_all() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    stopping_ = true;
  }
  work_cv_.notify_all();
  for (;;) {
    std::vector<std::thread> all;
    {
      std::lock_guard<std::mutex> lk(mu_);
      all.swap(ended_);
      for (auto& r : running_) all.push_back(std::move(r.second));
      running_.clear();
    }
    if (all.empty()) return;
    for (std::thread& t : all) t.join();
  }
}

std::size_t connection_threads::busy() const {
  std::lock_guard<std::mutex> lk(mu_);
  return busy_;
}

std::size_t connection_threads::threads() const {
  std::lock_guard<std::mutex> lk(mu_);
  return running_.size() + ended_.size();
}

}  // namespace emu
}  // namespace zarnik
