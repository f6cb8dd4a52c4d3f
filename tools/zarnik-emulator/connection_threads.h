// The threads that serve an emulator port's connections, one each. A thread is joined soon after its
// connection ends (whenever the owner calls reap(), which its accept loop does on every turn), so a station
// that takes connections for days holds threads only for the connections that are open now.
// Thread-safety: every member may be called from any thread; the functions that start() runs may end at
// any time. REQUIRES: join_all() has returned before the object is destroyed, and nothing calls start()
// once join_all() has begun.
#pragma once

#include <cstddef>
#include <cstdint>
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

  // `make` empty: std::thread.
  explicit connection_threads(thread_maker make = nullptr);
  ~connection_threads();
  connection_threads(const connection_threads&) = delete;
  connection_threads& operator=(const connection_threads&) = delete;

  // Runs `serve` on a thread of its own. Returns false, with the reason in `error` and `serve` not run,
  // when no thread could be made.
  bool start(std::function<void()> serve, std::string& error);
  // Joins the threads whose `serve` has returned.
  void reap();
  // Joins every thread, waiting for those still serving.
  void join_all();
  // Threads started and not yet joined.
  std::size_t live() const;

 private:
  void finished(std::uint64_t id);

  thread_maker make_;
  mutable std::mutex mu_;
  std::uint64_t next_id_ = 0;
  std::map<std::uint64_t, std::thread> running_;
  std::vector<std::thread> ended_;  // their `serve` returned; to be joined
};

}  // namespace emu
}  // namespace zarnik
