// The emulator's monitoring port: streams the station's state as the Zarnik server does, in D (station
// status), E/Y (dispenser flags) and T (dispenser state) lines, to every client that connects. Each client
// gets the whole picture again after every change and at least every repeat interval, unchanged lines
// included, as a real controller repeats them. It only reads the station, through station_view, and can be
// scripted to go silent, drop its clients, or send raw text (garbage, over-long lines).
// Thread-safety: every public member may be called from any thread; the view is read from the stream's
// threads and must be safe for that.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "connection_threads.h"

namespace zarnik {
namespace emu {

// One dispenser as the stream reports it.
struct monitor_dispenser {
  int num = 0;  // 1 to 32
  int t1 = 0, t2 = -1, t3 = -1;
  int status = 1, nozzle = 0, state_flags = 0, assigned_wplace = 0, work_wplace = 0, work_busy = 0;
  std::array<long long, 4> p{{-1, -1, -1, -1}};
  int p4 = 0, p5 = -1;
  int trannum = 0;
  long long volume = 0;  // millilitres
  long long amount = 0;  // hundredths
  int prod_code = -1;
  std::string prod_text;
  int w_code = -1;
  std::string w_text;
  int autostart_flag = 0, e2_flag = 0, autocafe_flag = 0;
};

// The station status line's items.
struct monitor_status {
  long long d0 = 1;
  std::string d1 = "ZEMU", d2 = "1.0";
  long long d3 = 0, d4 = 0;
  int d5 = 0, d6 = 0;
  int driver_version = 2;
};

// What the stream reads of the station. Implementations must be callable from several threads at once.
class station_view {
 public:
  virtual ~station_view() = default;
  virtual monitor_status status() const = 0;
  // The dispensers to report (the configured ones), in any order.
  virtual std::vector<monitor_dispenser> dispensers() const = 0;
  // A counter that grows with every change; blocks until it differs from `seen` or the time-out passes.
  virtual std::uint64_t wait_change(std::uint64_t seen, std::chrono::milliseconds timeout) const = 0;
};

// The lines, each without its line feed. Texts lose the characters that the grammar uses (",;{}" and line
// ends become blanks).
std::string format_status_line(const monitor_status& s);
// "E0,<autostart mask>", "E2,<e2 mask>", "Y0,0,0,<autocafe mask>" (bit n-1: dispenser n).
std::vector<std::string> format_flag_lines(const std::vector<monitor_dispenser>& d);
std::string format_state_line(const monitor_dispenser& d);
// The whole picture: status line, flag lines, one state line per dispenser (by number).
std::vector<std::string> picture_lines(const station_view& view);

class monitor_stream {
 public:
  // Listens on address:port (0: an ephemeral port) at once; the picture goes out after every change and at
  // least every `repeat`. Throws std::runtime_error when the address is not an IPv4 address or cannot be
  // bound.
  explicit monitor_stream(const station_view& view, unsigned port = 0,
                          std::chrono::milliseconds repeat = std::chrono::milliseconds(500),
                          const std::string& address = "127.0.0.1");
  // Closes every connection and the port.
  ~monitor_stream();
  monitor_stream(const monitor_stream&) = delete;
  monitor_stream& operator=(const monitor_stream&) = delete;

  unsigned port() const { return port_; }
  int clients() const { return clients_; }
  // Silent: connections stay open but nothing is sent until set_silent(false).
  void set_silent(bool on) { silent_ = on; }
  // Closes every current connection (clients may connect again).
  void close_clients() { ++generation_; }
  // Sends text as it is (no line feed added) once to every connected client.
  void send_raw(const std::string& text);

 private:
  struct client;
  void accept_loop();
  void serve(std::shared_ptr<client> c);

  const station_view& view_;
  std::chrono::milliseconds repeat_;
  int listen_fd_ = -1;
  unsigned port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> silent_{false};
  std::atomic<unsigned> generation_{0};
  std::atomic<int> clients_{0};
  std::mutex mu_;
  std::vector<std::shared_ptr<client>> live_;
  connection_threads threads_;
  std::thread acceptor_;
};

}  // namespace emu
}  // namespace zarnik
