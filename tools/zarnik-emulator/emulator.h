// An emulator of the Zarnik station control server for tests and the demo: a command port that speaks the
// controller's line protocol ("@!CMD;KEY=VALUE;...;" in, "@LLLLCMD;RES=..;TCOD=..;TXT=..;$CRC" out) over a
// simulated station, with faults that tests script per command or for the next reply, and a record of
// every line it receives, per connection.
// Thread-safety: every public member may be called from any thread while the emulator serves; each
// connection is served on a thread of its own, which is reused for a later connection or ends soon after.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "connection_threads.h"
#include "monitor_station_view.h"
#include "monitor_stream.h"
#include "station.h"

namespace zarnik {
namespace emu {

// What the emulator does instead of (or while) answering one request.
struct fault {
  enum class kind {
    refusal,           // one line RES=<res>;TCOD=<tcod>;TXT=<txt>; the command is not carried out
    raw,               // exactly `lines` (each followed by "\n"), then the connection is closed when
                       // `then_close`; the command is not carried out
    no_reply,          // the command is carried out, nothing is sent back
    delayed,           // the normal reply after `delay`
    split,             // the normal reply written in `pieces` parts, `delay` apart
    overlong,          // one line of `bytes` characters (a header and RES=1 with a long TXT), not carried out
    continuation,      // `pieces` lines with RES=<res> (2 or 3), then the normal reply, or silence when
                       // `then_silence`
    close_connection,  // the connection is closed instead of answering; the command is not carried out
    execute_then_close,  // the command is carried out, then the connection is closed without its reply
    reply_then_close,    // the normal reply, then the connection is closed (as a restart of the controller
                         // closes a client's idle link)
    reset_connection,    // `lines` (none by default), then the connection is reset (RST), so the client's
                         // next write fails; the command is not carried out
  };
  // A reply after which the connection ends (reply_then_close, raw with then_close, port_down) reaches the
  // client together with the end of the stream: once it has read the reply, the link shows closed.
  kind what = kind::refusal;
  int res = 0;
  std::string tcod = "1";
  std::string txt = "Отказ";
  std::vector<std::string> lines;
  std::chrono::milliseconds delay{0};
  int pieces = 1;
  std::size_t bytes = 0;
  bool then_silence = false;
  bool then_close = false;
  // After this reply the connection is closed and the command port refuses connections, as a controller that
  // goes away does, until refuse_connections(false).
  bool port_down = false;

  static fault refusal(int res, std::string tcod, std::string txt);
  static fault raw(std::vector<std::string> lines, bool then_close = false);
  static fault no_reply();
  static fault delayed(std::chrono::milliseconds d);
  static fault split(int pieces, std::chrono::milliseconds pause = std::chrono::milliseconds(30));
  static fault overlong(std::size_t bytes = 6000);
  static fault continuation(int lines, int res = 2, bool then_silence = false);
  static fault close_connection();
  static fault execute_then_close();
  static fault reply_then_close();
  static fault reset_connection(std::vector<std::string> lines = {});
  // `f`, then the command port goes down (see port_down).
  static fault then_port_down(fault f);
  // `f` once `d` has passed, the port going down (port_down) only then, so that a test can change the
  // station while the client waits for the answer. For delayed and split, `d` replaces their own delay.
  static fault after(std::chrono::milliseconds d, fault f);
};

class emulator {
 public:
  struct options {
    std::string address = "127.0.0.1";
    unsigned short command_port = 0;  // 0: an ephemeral port (see command_port())
    unsigned short monitor_port = 0;  // 0: an ephemeral port (see monitor_port())
    station_config config = station_config::defaults();
    // Makes the thread that serves a command connection; empty: std::thread. A stand-in that throws
    // std::system_error shows what happens when the system has no thread to give: that one connection is
    // closed unserved and not recorded, and the emulator goes on accepting.
    connection_threads::thread_maker start_thread;
    // Every connection's request lines stay on record for the emulator's life, for a test to read; an
    // emulator that runs for days (the program) forgets a connection once it ends and records no lines.
    bool keep_records = true;
  };

  // Binds the command and monitoring ports and starts serving. Throws std::runtime_error when the address
  // cannot be bound.
  explicit emulator(options opts);
  emulator();
  // stop().
  ~emulator();
  emulator(const emulator&) = delete;
  emulator& operator=(const emulator&) = delete;

  // Closes the listener and every connection and joins their threads. Idempotent.
  void stop();

  const std::string& address() const { return opts_.address; }
  unsigned short command_port() const { return port_; }
  unsigned short monitor_port() const { return monitor_ ? static_cast<unsigned short>(monitor_->port()) : 0; }
  station& model() { return station_; }
  // The monitoring port's stream, for scripting it: set_silent, close_clients, send_raw. REQUIRES: not stopped.
  monitor_stream& monitor() { return *monitor_; }

  // ---- Faults. A fault for the next reply wins over one scripted for the command. ----
  // The next `times` requests of `command` (e.g. "REGM", "ACFG"; any connection) get `f`; times < 0: every
  // one until clear_faults().
  void fault_on(const std::string& command, fault f, int times = 1);
  // The next reply, whatever the command.
  void fault_next(fault f);
  void clear_faults();
  // While on, the listener is closed, so connection attempts are refused; off binds the same port again.
  void refuse_connections(bool on);
  // Closes every open command connection (the peer sees the end of the stream).
  void drop_connections();
  // Command connections whose thread is serving them: the open ones, and for a moment those just closed.
  std::size_t live_workers() const { return workers_.busy(); }
  // Threads held for command connections: the serving ones and, for a second or so after a connection
  // ends, idle ones kept for the next.
  std::size_t worker_threads() const { return workers_.threads(); }

  // ---- Recorded request lines (without their "\n"), per connection in the order they were accepted ----
  std::size_t connection_count() const;
  std::vector<std::string> received(std::size_t connection) const;
  std::vector<std::string> received_all() const;
  // Waits until at least `count` lines were received in all; returns whether they were.
  bool wait_received(std::size_t count, std::chrono::milliseconds timeout) const;
  void clear_received();

  // The normal reply lines (without "\n") of a configuration ("ACFG") or price ("APRS") request, to build
  // faulty blocks from.
  std::vector<std::string> block_lines(const std::string& command) const;

  // A reply line in the emulator's framing: "@" + 4-digit length + command + ";" + items + "$" + checksum.
  static std::string reply_line(const std::string& command, const std::string& items);

 private:
  struct connection;
  void accept_loop();
  void start_serving(int fd);
  // Takes a connection's record away. REQUIRES: mu_ held.
  void forget(const std::shared_ptr<connection>& c);
  void serve(std::shared_ptr<connection> c);
  bool handle(connection& c, const std::string& line);
  // Answers one request with the fault `f`. Returns false when the connection is to be closed.
  bool apply(connection& c, const fault& f, bool framed, const std::string& cmd,
             const std::map<std::string, std::string>& args);
  std::vector<std::string> execute(connection& c, const std::string& cmd,
                                   const std::map<std::string, std::string>& args, int& res_out);
  bool take_fault(const std::string& cmd, fault& f);
  void open_listener();
  void close_listener();

  options opts_;
  station station_;
  station_monitor_view monitor_view_{station_};
  std::unique_ptr<monitor_stream> monitor_;
  unsigned short port_ = 0;

  mutable std::mutex mu_;
  mutable std::condition_variable received_cv_;
  mutable std::condition_variable listener_cv_;
  int listen_fd_ = -1;  // owned by the acceptor thread once it runs
  int wake_pipe_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  bool refusing_ = false;      // wanted state of the listener
  bool listener_open_ = false; // its actual state
  std::thread acceptor_;
  std::vector<std::shared_ptr<connection>> connections_;
  connection_threads workers_;
  std::vector<fault> next_faults_;
  struct scripted {
    fault f;
    int times;
  };
  std::map<std::string, std::vector<scripted>> command_faults_;
};

}  // namespace emu
}  // namespace zarnik
