// The emulator's command port: accepting connections, framing lines, applying scripted faults and
// carrying out the controller commands on the station model.
//
// The acceptor thread alone owns the listening socket (refuse_connections asks it to close or reopen the
// listener and waits for it), so a descriptor is never closed under a poll of another thread. Each
// connection has a thread of its own while it lasts, which alone closes its descriptor; drop_connections
// only shuts it down. Threads go on to later connections or end (connection_threads); the acceptor joins
// those that ended on every turn of its loop, at least every 100 ms.
#include "emulator.h"

#include <algorithm>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace zarnik {
namespace emu {

// ---- Faults ----------------------------------------------------------------------------------------------

fault fault::refusal(int res, std::string tcod, std::string txt) {
  fault f;
  f.what = kind::refusal;
  f.res = res;
  f.tcod = std::move(tcod);
  f.txt = std::move(txt);
  return f;
}
fault fault::raw(std::vector<std::string> lines, bool then_close) {
  fault f;
  f.what = kind::raw;
  f.lines = std::move(lines);
  f.then_close = then_close;
  return f;
}
fault fault::no_reply() {
  fault f;
  f.what = kind::no_reply;
  return f;
}
fault fault::delayed(std::chrono::milliseconds d) {
  fault f;
  f.what = kind::delayed;
  f.delay = d;
  return f;
}
fault fault::split(int pieces, std::chrono::milliseconds pause) {
  fault f;
  f.what = kind::split;
  // At least one piece, because apply() divides the length of the reply by this number.
  f.pieces = pieces < 1 ? 1 : pieces;
  f.delay = pause;
  return f;
}
fault fault::overlong(std::size_t bytes) {
  fault f;
  f.what = kind::overlong;
  f.bytes = bytes;
  return f;
}
fault fault::continuation(int lines, int res, bool then_silence) {
  fault f;
  f.what = kind::continuation;
  // The number of interim replies sent ahead of the final one; with 0 or less none is sent and the
  // final reply still follows, unless then_silence is set.
  f.pieces = lines;
  f.res = res;
  f.then_silence = then_silence;
  return f;
}
fault fault::close_connection() {
  fault f;
  f.what = kind::close_connection;
  return f;
}
fault fault::execute_then_close() {
  fault f;
  f.what = kind::execute_then_close;
  return f;
}
fault fault::reply_then_close() {
  fault f;
  f.what = kind::reply_then_close;
  return f;
}
fault fault::reset_connection(std::vector<std::string> lines) {
  fault f;
  f.what = kind::reset_connection;
  f.lines = std::move(lines);
  return f;
}
// Works on top of any other fault: handle() closes the listener before the fault is carried out
// and ends the connection after it, whatever apply() returns.
fault fault::then_port_down(fault f) {
  f.port_down = true;
  return f;
}
// handle() waits this long before it carries out the fault. Delayed and split faults keep their
// own time in the same field, so for those the call replaces the delay or the pause between
// pieces.
fault fault::after(std::chrono::milliseconds d, fault f) {
  f.delay = d;
  return f;
}

// ---- Connection ------------------------------------------------------------------------------------------

struct emulator::connection {
  int fd = -1;  // guarded by emulator::mu_; -1 once closed
  std::vector<std::string> lines;  // guarded by emulator::mu_
  // Set by REGM; until then execute() refuses the commands that work on the station.
  bool registered = false;         // the rest: the connection's own thread only
  int wplace = 0;
  int wplace_typ = 0;
};

namespace {

// Sends the whole text, going on after a partial send. An empty text sends nothing and counts as
// success, so a fault with nothing to say leaves the connection open.
bool send_all(int fd, const std::string& text) {
  std::size_t off = 0;
  while (off < text.size()) {
    // MSG_NOSIGNAL: a client that has gone away gives an error here instead of a SIGPIPE, which
    // would by default end the process.
    const ssize_t n = ::send(fd, text.data() + off, text.size() - off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    off += static_cast<std::size_t>(n);
  }
  return true;
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// CRC-16/CCITT of the text, as four upper-case hexadecimal digits.
std::string checksum(const std::string& text) {
  // Each byte enters at the top of the 16-bit register and is shifted out bit by bit. The register
  // is wider than 16 bits, so the mask drops what was shifted past the top. Example: "A" turns
  // 0xFFFF into 0xBEFF, and eight shifts later the result is B915.
  unsigned crc = 0xFFFF;
  for (unsigned char ch : text) {
    crc ^= static_cast<unsigned>(ch) << 8;
    for (int i = 0; i < 8; ++i) crc = (crc & 0x8000) ? ((crc << 1) ^ 0x1021) : (crc << 1);
    crc &= 0xFFFF;
  }
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04X", crc);
  return buf;
}

// True only when the argument is present and its whole value is a decimal number that fits: "12"
// passes, while "", "12x", "+12" and " 12" do not. After a false return, out must not be relied
// on, since "12x" has already stored 12.
bool int_arg(const std::map<std::string, std::string>& args, const char* key, long long& out) {
  const auto it = args.find(key);
  if (it == args.end() || it->second.empty()) return false;
  const char* b = it->second.data();
  const char* e = b + it->second.size();
  const auto r = std::from_chars(b, e, out);
  return r.ec == std::errc() && r.ptr == e;
}

std::string items_of(const station::reply& r) {
  std::string s = "RES=" + std::to_string(r.res) + ";TCOD=" + std::to_string(r.tcod) + ";TXT=" + r.txt + ";";
  for (const auto& v : r.values) s += v.first + "=" + v.second + ";";
  return s;
}

}  // namespace

// ---- Emulator --------------------------------------------------------------------------------------------

emulator::emulator() : emulator(options{}) {}

emulator::emulator(options opts)
    : opts_(std::move(opts)), station_(opts_.config), workers_(opts_.start_thread) {
  // Non-blocking at both ends: accept_loop() empties the pipe by reading until nothing is left,
  // and a caller that wakes it must not hang on a full pipe.
  if (::pipe2(wake_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("emulator: pipe failed");
  port_ = opts_.command_port;
  // The destructor does not run when a constructor throws, so the pipe is closed here if the
  // monitor or the listener cannot be set up.
  try {
    monitor_ = std::make_unique<monitor_stream>(monitor_view_, opts_.monitor_port, std::chrono::milliseconds(500),
                                                opts_.address);
    // Called without the lock, which is fine only because the acceptor thread does not exist yet.
    open_listener();
  } catch (...) {
    ::close(wake_pipe_[0]);
    ::close(wake_pipe_[1]);
    throw;
  }
  acceptor_ = std::thread([this] { accept_loop(); });
}

emulator::~emulator() { stop(); }

// Builds "@", the body length in four digits, the body, "$" and the checksum of everything before
// the "$". The length counts bytes, not characters, modulo 10000: "STOP" with "RES=1;" has a body
// of 11 bytes and gives "@0011STOP;RES=1;$" plus four digits.
std::string emulator::reply_line(const std::string& command, const std::string& items) {
  const std::string body = command + ";" + items;
  char len[8];
  std::snprintf(len, sizeof len, "%04u", static_cast<unsigned>(body.size() % 10000));
  std::string text = "@";
  text += len;
  text += body;
  return text + "$" + checksum(text);
}

// Throws with nothing left open when any step fails; listen_fd_ and listener_open_ change only
// after success. Once the acceptor runs, the caller holds mu_.
void emulator::open_listener() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("emulator: socket: ") + std::strerror(errno));
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port_);
  if (::inet_pton(AF_INET, opts_.address.c_str(), &a.sin_addr) != 1) {
    ::close(fd);
    throw std::runtime_error("emulator: not an IPv4 address: " + opts_.address);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
    // Saved because close() may overwrite errno before the message is made.
    const int e = errno;
    ::close(fd);
    throw std::runtime_error("emulator: cannot listen on " + opts_.address + ":" + std::to_string(port_) + ": " +
                             std::strerror(e));
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  // With port 0 the system has picked a port; keeping it here makes a later reopening come back on
  // the same one, so clients can reconnect to the address they know.
  port_ = ntohs(a.sin_port);
  listen_fd_ = fd;
  listener_open_ = true;
}

void emulator::close_listener() {
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
  listener_open_ = false;
}

void emulator::accept_loop() {
  for (;;) {
    workers_.reap();
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (stopping_) break;
      // Brings the listener in line with what refuse_connections() last asked for. The comparison
      // with the actual state makes repeated requests harmless.
      if (refusing_ && listener_open_) {
        close_listener();
        listener_cv_.notify_all();
      } else if (!refusing_ && !listener_open_) {
        try {
          open_listener();
        } catch (const std::exception& e) {
          // The listener stays marked as closed, so the next turn tries again; a caller waiting in
          // refuse_connections() goes on waiting until that succeeds or its time runs out.
          std::fprintf(stderr, "%s\n", e.what());
        }
        listener_cv_.notify_all();
      }
    }
    pollfd fds[2] = {{wake_pipe_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    // While the listener is closed only the wake pipe is polled. The time limit keeps the loop
    // turning without any event, for reap() and for another try at opening the listener.
    const int n = ::poll(fds, listen_fd_ >= 0 ? 2 : 1, 100);
    if (n <= 0) continue;
    if (fds[0].revents & POLLIN) {
      char buf[64];
      while (::read(wake_pipe_[0], buf, sizeof buf) > 0) {
      }
      // Back to the top before accepting anything, so that the request behind the wake-up is seen
      // first.
      continue;
    }
    if (listen_fd_ < 0 || !(fds[1].revents & POLLIN)) continue;
    const int cfd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (cfd >= 0) start_serving(cfd);
  }
  std::lock_guard<std::mutex> lk(mu_);
  // Closed under the lock and followed by a notification, since a thread may be waiting in
  // refuse_connections() for the listener to change.
  close_listener();
  listener_cv_.notify_all();
}

// The connection is recorded before its thread starts, so that drop_connections and stop reach it from the
// first moment; without a thread it is closed at once and the record taken back (the acceptor alone adds
// records, so it is still the last one), and the emulator goes on accepting.
void emulator::start_serving(int fd) {
  // Shared between connections_ and the serving thread, so the record lives on for the thread even
  // after forget() has removed it from the list.
  auto c = std::make_shared<connection>();
  c->fd = fd;
  {
    std::lock_guard<std::mutex> lk(mu_);
    connections_.push_back(c);
  }
  std::string error;
  if (workers_.start([this, c] { serve(c); }, error)) return;
  std::fprintf(stderr, "zarnik-emulator: no thread for a new command connection (%s); the connection is closed\n",
               error.c_str());
  std::lock_guard<std::mutex> lk(mu_);
  forget(c);
  ::close(c->fd);
  c->fd = -1;
}

// The caller holds mu_. Does nothing when the record is not in the list.
void emulator::forget(const std::shared_ptr<connection>& c) {
  auto it = std::find(connections_.begin(), connections_.end(), c);
  if (it != connections_.end()) connections_.erase(it);
}

// The order matters. Once the acceptor is joined no connection can be added, so drop_connections()
// reaches all that are left and join_all() is not overtaken by a new start(). A fault's sleep is
// not cut short, so stopping can take as long as a delay in progress.
void emulator::stop() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    // An earlier call has already joined the acceptor; this makes the destructor harmless after an
    // explicit stop().
    if (stopping_ && !acceptor_.joinable()) return;
    stopping_ = true;
  }
  const char x = 1;
  // A failed write needs no handling: when the pipe is full a wake-up is already pending, and the
  // acceptor looks at the flag on its next timed turn anyway.
  if (::write(wake_pipe_[1], &x, 1) < 0) {
  }
  if (acceptor_.joinable()) acceptor_.join();
  drop_connections();
  workers_.join_all();
  monitor_.reset();
  if (wake_pipe_[0] >= 0) ::close(wake_pipe_[0]);
  if (wake_pipe_[1] >= 0) ::close(wake_pipe_[1]);
  wake_pipe_[0] = wake_pipe_[1] = -1;
}

// Returns once the listener is closed (on) or open again (off), the emulator is stopping, or five
// seconds have passed; the caller is not told which. Connections already accepted are left alone.
// Must be called without mu_ held, as the connection threads do from handle().
void emulator::refuse_connections(bool on) {
  std::unique_lock<std::mutex> lk(mu_);
  refusing_ = on;
  const char x = 1;
  if (::write(wake_pipe_[1], &x, 1) < 0) {
  }
  // The wait releases the lock, which the acceptor needs to carry out the request.
  listener_cv_.wait_for(lk, std::chrono::seconds(5), [&] { return stopping_ || listener_open_ != on; });
}

// Shutting a socket down makes the recv() of its serving thread report the end, and that thread
// then closes it. Under the lock a descriptor is either still open or already -1, so a number that
// the system has reused is never hit.
void emulator::drop_connections() {
  std::lock_guard<std::mutex> lk(mu_);
  for (auto& c : connections_)
    if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
}

void emulator::fault_on(const std::string& command, fault f, int times) {
  std::lock_guard<std::mutex> lk(mu_);
  // A count of 0 is taken as 1; a negative one is never used up. Scripts for the same command
  // queue up, so one with a negative count keeps later ones from being reached until
  // clear_faults().
  command_faults_[command].push_back({std::move(f), times == 0 ? 1 : times});
}

void emulator::fault_next(fault f) {
  std::lock_guard<std::mutex> lk(mu_);
  next_faults_.push_back(std::move(f));
}

void emulator::clear_faults() {
  std::lock_guard<std::mutex> lk(mu_);
  next_faults_.clear();
  command_faults_.clear();
}

// Picks the fault for one line: the oldest from fault_next() first, whatever the command, then the
// oldest script for this command. An unframed line has an empty cmd but still uses up a
// fault_next() entry.
bool emulator::take_fault(const std::string& cmd, fault& f) {
  std::lock_guard<std::mutex> lk(mu_);
  if (!next_faults_.empty()) {
    f = next_faults_.front();
    next_faults_.erase(next_faults_.begin());
    return true;
  }
  auto it = command_faults_.find(cmd);
  if (it == command_faults_.end() || it->second.empty()) return false;
  scripted& s = it->second.front();
  // Copied before the erase below, which destroys the entry that s refers to. With times 2, the
  // first call leaves 1 and the second brings it to 0 and removes the script.
  f = s.f;
  if (s.times > 0 && --s.times == 0) it->second.erase(it->second.begin());
  return true;
}

// With keep_records, connections that have ended still count; without it they leave the list when
// they end.
std::size_t emulator::connection_count() const {
  std::lock_guard<std::mutex> lk(mu_);
  return connections_.size();
}

// Connections are numbered from 0 in the order accepted. With keep_records the numbers stay fixed,
// as ended connections keep their place. A number out of range gives an empty list.
std::vector<std::string> emulator::received(std::size_t connection) const {
  std::lock_guard<std::mutex> lk(mu_);
  if (connection >= connections_.size()) return {};
  return connections_[connection]->lines;
}

// Grouped by connection, so lines of different connections are not in their order of arrival.
std::vector<std::string> emulator::received_all() const {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<std::string> all;
  for (const auto& c : connections_) all.insert(all.end(), c->lines.begin(), c->lines.end());
  return all;
}

// Counts the lines held now, so clear_received() lowers the number. Without keep_records no line
// is stored and only a count of 0 can be met.
bool emulator::wait_received(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lk(mu_);
  return received_cv_.wait_for(lk, timeout, [&] {
    std::size_t n = 0;
    for (const auto& c : connections_) n += c->lines.size();
    return n >= count;
  });
}

void emulator::clear_received() {
  std::lock_guard<std::mutex> lk(mu_);
  // Only the lines go; the connections keep their numbers for received().
  for (auto& c : connections_) c->lines.clear();
}

std::vector<std::string> emulator::block_lines(const std::string& command) const {
  // One copy for the whole block, so that all its sections describe the same state of the station.
  const station_config cfg = station_.config();
  std::vector<std::string> out;
  // Only this first line is framed and has a checksum; the section headings, the rows and the
  // closing {END} are plain text.
  out.push_back(reply_line(command, "RES=1;TCOD=0;TXT=;"));
  if (command == "APRS") {
    out.push_back("{PRICES}");
    for (const auto& p : cfg.products)
      out.push_back("NUM=" + std::to_string(p.num) + ";NAME=" + p.name + ";COD=" + std::to_string(p.code) +
                    ";PRICE=" + std::to_string(p.price));
  } else {
    out.push_back("{PROD}");
    for (const auto& p : cfg.products)
      out.push_back("NUM=" + std::to_string(p.num) + ";NAME=" + p.name + ";COD=" + std::to_string(p.code) +
                    ";TYP=" + std::to_string(p.type) + ";PRICE=" + std::to_string(p.price) +
                    ";TAX=" + std::to_string(p.tax) + ";COLOR=" + std::to_string(p.color));
    out.push_back("{PAYM}");
    for (const auto& p : cfg.payments)
      out.push_back("NUM=" + std::to_string(p.num) + ";NAME=" + p.name + ";COD=" + std::to_string(p.code) +
                    ";TYP=" + std::to_string(p.type) + ";SET=" + std::to_string(p.set) +
                    ";COLOR=" + std::to_string(p.color) + ";FLG=" + std::to_string(p.flg) +
                    ";POS=" + std::to_string(p.pos));
    out.push_back("{TANK}");
    for (const auto& t : cfg.tanks)
      out.push_back("NUM=" + std::to_string(t.num) + ";COD=" + std::to_string(t.code) +
                    ";VOL=" + std::to_string(t.volume));
    out.push_back("{PUMP}");
    // A pump and all its hoses share one line, with ":" between the fields:
    // "NUM=1:TYP=0:MINAUS=5:S=1:TANK=2:PROD=3", then another S, TANK and PROD for the next hose.
    for (const auto& d : cfg.dispensers) {
      std::string l = "NUM=" + std::to_string(d.num) + ":TYP=" + std::to_string(d.type) +
                      ":MINAUS=" + std::to_string(d.minaus);
      for (const auto& h : d.hoses)
        l += ":S=" + std::to_string(h.num) + ":TANK=" + std::to_string(h.tank) + ":PROD=" + std::to_string(h.product);
      out.push_back(l);
    }
  }
  out.push_back("{END}");
  return out;
}

void emulator::serve(std::shared_ptr<connection> c) {
  const int fd = c->fd;  // read without the lock: only this thread changes it, once it is done
  // Keeps an unfinished line between reads: a command may arrive in several pieces, or several
  // commands in one. What has no newline when the connection ends is dropped.
  std::string buf;
  bool open = true;
  while (open && !stopping_) {
    pollfd p{fd, POLLIN, 0};
    // The time limit lets the loop notice stopping_ on a silent connection.
    const int n = ::poll(&p, 1, 100);
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    char chunk[4096];
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got <= 0) break;
    buf.append(chunk, static_cast<std::size_t>(got));
    std::size_t nl;
    // Once handle() has ended the connection, lines already in the buffer are neither recorded nor
    // carried out.
    while (open && (nl = buf.find('\n')) != std::string::npos) {
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      if (opts_.keep_records) {
        {
          std::lock_guard<std::mutex> lk(mu_);
          // Recorded before it is handled, so a test may see the line before the station has
          // changed or the reply has gone. It is stored as received, with a trailing "\r" if there
          // was one.
          c->lines.push_back(line);
        }
        received_cv_.notify_all();
      }
      open = handle(*c, line);
    }
  }
  // Close and -1 happen together under the lock, so drop_connections() cannot shut down a
  // descriptor that is no longer this connection's.
  std::lock_guard<std::mutex> lk(mu_);
  ::close(c->fd);
  c->fd = -1;
  if (!opts_.keep_records) forget(c);
}

// Handles one line and returns whether the connection stays open. "@!PWORK;NUM=3;TYP=0" gives the
// command PWORK with NUM "3" and TYP "0"; a line without "@!" is not parsed and is never executed.
bool emulator::handle(connection& c, const std::string& raw_line) {
  std::string line = raw_line;
  if (!line.empty() && line.back() == '\r') line.pop_back();

  std::string cmd;
  std::map<std::string, std::string> args;
  const bool framed = line.compare(0, 2, "@!") == 0 && line.size() > 2;
  if (framed) {
    std::size_t pos = 2;
    bool first = true;
    while (pos <= line.size()) {
      std::size_t end = line.find(';', pos);
      if (end == std::string::npos) end = line.size();
      const std::string item = line.substr(pos, end - pos);
      if (first) {
        cmd = item;
        first = false;
      } else if (!item.empty()) {
        const std::size_t eq = item.find('=');
        // An item without "=" becomes a key with an empty value, which int_arg() treats as
        // missing. When a key is repeated the last value wins.
        args[item.substr(0, eq)] = eq == std::string::npos ? "" : item.substr(eq + 1);
      }
      pos = end + 1;
    }
  }

  fault f;
  if (!take_fault(cmd, f)) {
    int res = 0;
    std::vector<std::string> lines;
    if (framed) lines = execute(c, cmd, args, res);
    else lines.push_back(reply_line("ERR", "RES=0;TCOD=1;TXT=Неверный формат команды;"));
    return send_all(c.fd, join_lines(lines));
  }

  // Those two use the delay themselves in apply(); waiting here as well would count it twice.
  if (f.what != fault::kind::delayed && f.what != fault::kind::split) std::this_thread::sleep_for(f.delay);
  // The port goes down first, so that a client that sees the connection end finds no controller to reach.
  if (f.port_down) refuse_connections(true);
  // Corked, the reply waits for the end of the stream and goes out in one segment with it: a client that
  // has read the reply cannot still find the link open, however the threads are scheduled.
  const bool ends_after_reply = (f.port_down && f.what != fault::kind::reset_connection) ||
                                f.what == fault::kind::reply_then_close || (f.what == fault::kind::raw && f.then_close);
  const int on = 1;
  if (ends_after_reply) ::setsockopt(c.fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
  const bool open = apply(c, f, framed, cmd, args) && !f.port_down;
  // Ending the sending side lets the held-back reply go out; serve() closes the descriptor
  // afterwards.
  if (ends_after_reply) ::shutdown(c.fd, SHUT_WR);
  return open;
}

// Carries out one fault and returns whether the connection may stay open. Refusal, raw, overlong,
// close and reset faults leave the station untouched; the others also execute a framed command, so
// its effects remain even when the client gets no answer.
bool emulator::apply(connection& c, const fault& f, bool framed, const std::string& cmd,
                     const std::map<std::string, std::string>& args) {
  int res = 0;
  switch (f.what) {
    case fault::kind::close_connection:
      return false;
    case fault::kind::execute_then_close:
      if (framed) execute(c, cmd, args, res);
      return false;
    case fault::kind::reply_then_close:
      send_all(c.fd, join_lines(framed ? execute(c, cmd, args, res) : std::vector<std::string>{}));
      return false;
    case fault::kind::reset_connection: {
      send_all(c.fd, join_lines(f.lines));
      const linger now{1, 0};  // the close that follows then resets the connection
      ::setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
      return false;
    }
    case fault::kind::refusal:
      return send_all(c.fd, reply_line(cmd, "RES=" + std::to_string(f.res) + ";TCOD=" + f.tcod + ";TXT=" + f.txt +
                                                ";") + "\n");
    case fault::kind::raw:
      return send_all(c.fd, join_lines(f.lines)) && !f.then_close;
    case fault::kind::overlong: {
      // Padded to f.bytes, not counting the newline. For STOP the start is 27 bytes, so a size of
      // 100 adds 73 "X"; a size below 27 does not shorten it.
      std::string l = "@0000" + cmd + ";RES=1;TCOD=0;TXT=";
      if (l.size() < f.bytes) l.append(f.bytes - l.size(), 'X');
      return send_all(c.fd, l + "\n");
    }
    case fault::kind::no_reply:
      if (framed) execute(c, cmd, args, res);
      return true;
    case fault::kind::delayed: {
      // The wait comes before the command is executed, so the station changes, and the answer is
      // worked out, only when the delay is over.
      std::this_thread::sleep_for(f.delay);
      const auto lines = framed ? execute(c, cmd, args, res) : std::vector<std::string>{};
      return send_all(c.fd, join_lines(lines));
    }
    case fault::kind::split: {
      const std::string text = join_lines(framed ? execute(c, cmd, args, res) : std::vector<std::string>{});
      // The extra 1 keeps the step above zero, or the loop would not end, and keeps the number of
      // pieces within the limit: 100 bytes in 4 pieces gives steps of 26, sent as 26, 26, 26 and
      // 22.
      const std::size_t step = text.size() / static_cast<std::size_t>(f.pieces) + 1;
      for (std::size_t off = 0; off < text.size(); off += step) {
        if (off > 0) std::this_thread::sleep_for(f.delay);
        if (!send_all(c.fd, text.substr(off, step))) return false;
      }
      return true;
    }
    case fault::kind::continuation: {
      std::string text;
      for (int i = 0; i < f.pieces; ++i)
        text += reply_line(cmd, "RES=" + std::to_string(f.res) + ";TCOD=0;TXT=Выполняется;") + "\n";
      // The command has not been executed yet, so a client that is gone by now leaves the station
      // unchanged.
      if (!send_all(c.fd, text)) return false;
      if (f.then_silence) {
        if (framed) execute(c, cmd, args, res);
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return send_all(c.fd, join_lines(framed ? execute(c, cmd, args, res) : std::vector<std::string>{}));
    }
  }
  return true;
}

std::vector<std::string> emulator::execute(connection& c, const std::string& cmd,
                                           const std::map<std::string, std::string>& args, int& res_out) {
  auto answer = [&](const station::reply& r) {
    res_out = r.res;
    return std::vector<std::string>{reply_line(cmd, items_of(r))};
  };
  // Refuses with the name of the first argument that is missing or not a number. Arguments are
  // checked before the station is called, so a refused command changes nothing there.
  auto bad_args = [&](const char* key) {
    return answer(station::reply{0, 1, std::string("Неверные параметры команды (") + key + ")", {}});
  };
  long long a = 0, b = 0, d = 0, e = 0, g = 0, h = 0, k = 0;

  if (cmd == "REGM") {
    if (!int_arg(args, "NUM", a)) return bad_args("NUM");
    if (!int_arg(args, "TYP", b)) return bad_args("TYP");
    // Registration belongs to this connection only: a client that reconnects has to send REGM
    // again. A second REGM replaces the workplace number.
    c.registered = true;
    c.wplace = static_cast<int>(a);
    c.wplace_typ = static_cast<int>(b);
    return answer(station::reply{});
  }
  // Answered before the registration check, so both blocks can be read on a connection that has
  // not sent REGM.
  if (cmd == "ACFG" || cmd == "APRS") {
    res_out = 1;
    return block_lines(cmd);
  }
  static const char* const known[] = {"GETPRS", "PWORK", "TSTBD", "CHPMT", "PRNQ", "PSET", "STOP", "WPWRK"};
  bool is_known = false;
  for (const char* k2 : known) is_known = is_known || cmd == k2;
  // Tested ahead of registration, so an unknown name gets TCOD 1 even on an unregistered
  // connection, and TCOD 6 is kept for known commands.
  if (!is_known) return answer(station::reply{0, 1, "Неизвестная команда", {}});
  if (!c.registered) return answer(station::reply{0, 6, "Рабочее место не зарегистрировано", {}});

  if (cmd == "GETPRS") {
    if (!int_arg(args, "PRD", a)) return bad_args("PRD");
    if (!int_arg(args, "PMT", b)) return bad_args("PMT");
    return answer(station_.get_price(static_cast<int>(a), static_cast<int>(b)));
  }
  // Handled before NUM is demanded below, because this command names its target with TRK.
  if (cmd == "WPWRK") {
    if (!int_arg(args, "TYP", a)) return bad_args("TYP");
    if (!int_arg(args, "TRK", b)) return bad_args("TRK");
    return answer(station_.payment_lock(static_cast<int>(b), static_cast<int>(a), c.wplace));
  }
  if (!int_arg(args, "NUM", a)) return bad_args("NUM");
  const int n = static_cast<int>(a);
  if (cmd == "PWORK") {
    // TYP selects the action: 0 checks, 1 reserves and 2 releases. PRD and PMT are read only for
    // 1, so the other two may leave them out.
    if (!int_arg(args, "TYP", b)) return bad_args("TYP");
    if (b == 0) return answer(station_.check(n));
    if (b == 2) return answer(station_.release(n, c.wplace));
    if (b != 1) return bad_args("TYP");
    if (!int_arg(args, "PRD", d)) return bad_args("PRD");
    if (!int_arg(args, "PMT", e)) return bad_args("PMT");
    return answer(station_.reserve(n, static_cast<int>(d), static_cast<int>(e), c.wplace));
  }
  if (cmd == "TSTBD") return answer(station_.test_busy(n));
  if (cmd == "CHPMT") {
    if (!int_arg(args, "PMT", b)) return bad_args("PMT");
    return answer(station_.change_payment(n, static_cast<int>(b)));
  }
  if (cmd == "PRNQ") return answer(station_.settle(n));
  if (cmd == "STOP") return answer(station_.stop(n));
  // PSET
  if (!int_arg(args, "PRD", b)) return bad_args("PRD");
  if (!int_arg(args, "PMT", d)) return bad_args("PMT");
  // Volume, price and money must all be present, so a zero has to be written out: a PSET without
  // MNY is refused with MNY named in the text.
  if (!int_arg(args, "VOL", e)) return bad_args("VOL");
  if (!int_arg(args, "PRS", g)) return bad_args("PRS");
  if (!int_arg(args, "MNY", h)) return bad_args("MNY");
  int_arg(args, "TYP", k);
  return answer(station_.start(n, static_cast<int>(b), static_cast<int>(d), e, static_cast<long>(g), h, c.wplace));
}

}  // namespace emu
}  // namespace zarnik
