// A thread cannot join itself, so one that has served its connection hands its own std::thread to the
// ended list, and the owner's next reap() joins it. The thread's last touch of this object is that hand-over,
// made under the lock; join_all() joins it afterwards, so the object outlives every thread.
#include "connection_threads.h"

#include <system_error>
#include <utility>

namespace zarnik {
namespace emu {

connection_threads::connection_threads(thread_maker make) : make_(std::move(make)) {
  if (!make_) make_ = [](std::function<void()> body) { return std::thread(std::move(body)); };
}

connection_threads::~connection_threads() { join_all(); }

bool connection_threads::start(std::function<void()> serve, std::string& error) {
  // Held while the thread is made and filed, so that its hand-over (which takes the lock) finds it filed.
  std::lock_guard<std::mutex> lk(mu_);
  const std::uint64_t id = next_id_++;
  try {
    running_.emplace(id, make_([this, id, serve = std::move(serve)] {
                       serve();
                       finished(id);
                     }));
  } catch (const std::system_error& e) {
    error = e.what();
    return false;
  }
  return true;
}

void connection_threads::finished(std::uint64_t id) {
  std::lock_guard<std::mutex> lk(mu_);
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

std::size_t connection_threads::live() const {
  std::lock_guard<std::mutex> lk(mu_);
  return running_.size() + ended_.size();
}

}  // namespace emu
}  // namespace zarnik
