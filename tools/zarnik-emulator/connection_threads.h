// The threads that serve an emulator port's connections, one connection per thread at a time. A thread
// whose connection has ended waits a short while for the next one, so that a stream of short connections
// does not pay for a new thread each; one that waits in vain ends and is joined by the owner's next reap()
// (its accept loop calls it on every turn). A station that takes connections for days thus holds threads
// only for the connections open now and the few that just ended.
// Thread-safety: every member may be called from any thread; the functions that start() runs may end at
// any time. REQUIRES: join_all() has returned before the object is destroyed, and nothing calls start()
// once join_all() has begun.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zarnik {
namespace emu {

class connection_threads {
 public:
  // Makes a thread running `body`; throws std::system_error when none can be made, as std::thread does.
  using thread_maker = std::function<std::thread(std::function<void()> body)>;

  // `make` empty: std::thread. An idle thread ends after `keep_idle` without a connection.
  explicit connection_threads(thread_maker make = nullptr,
                              std::chrono::milliseconds keep_idle = std::chrono::milliseconds(1000));
  ~connection_threads();
  connection_threads(const connection_threads&) = delete;
  connection_threads& operator=(const connection_threads&) = delete;

  // Runs `serve` on an idle thread, or on a new one. Returns false, with the reason in `error` and `serve`
  // not run, when there is no idle thread and no new one could be made.
  bool start(std::function<void()> serve, std::string& error);
  // Joins the threads that have ended.
  void reap();
  // Waits for every `serve` to return and joins every thread.
  void join_all();
  // Functions of start() that have not yet returned.
  std::size_t busy() const;
  // Threads made and not yet joined: the busy ones, the idle ones, and those ended and not yet reaped.
  std::size_t threads() const;

 private:
  void work(std::uint64_t id, std::function<void()> serve);

  thread_maker make_;
  const std::chrono::milliseconds keep_idle_;
  mutable std::mutex mu_;
  std::condition_variable work_cv_;
  std::deque<std::function<void()>> queue_;  // handed to idle threads, not yet taken
  std::size_t idle_ = 0;                     // threads waiting for work (they will take what is queued)
  std::size_t busy_ = 0;
  bool stopping_ = false;
  std::uint64_t next_id_ = 0;
  std::map<std::uint64_t, std::thread> running_;
  std::vector<std::thread> ended_;  // their last work done; to be joined
};

}  // namespace emu
}  // namespace zarnik
