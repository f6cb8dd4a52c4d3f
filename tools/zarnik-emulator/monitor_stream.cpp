// The emulator's monitoring port: one thread accepts, one thread per client writes the picture; the
// acceptor joins the threads of clients that have gone on every turn of its loop.
#include "monitor_stream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace zarnik {
namespace emu {

namespace {

// Streams a text picture of the station to every connected client: a status line, three flag lines
// and one line per dispenser. The acceptor thread registers each client in live_ and gives it a
// thread running serve, which sends the picture at once, again when the view's change number
// moves, and otherwise at the repeat interval. Text from send_raw is only queued on the client, so
// its own thread does all the writing and raw text never lands inside a picture. mu_ guards live_,
// and each client's own mutex guards its queue.
std::string clean(const std::string& t) {
  std::string out = t;
  for (char& c : out) {
    if (c == ',' || c == ';' || c == '{' || c == '}' || c == '\n' || c == '\r') c = ' ';
  }
  return out;
}

// send may take only part of the text, so the loop continues from the offset reached. MSG_NOSIGNAL
// makes a vanished peer an error return, and false ends the client's loop in serve.
bool send_all(int fd, const std::string& text) {
  std::size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::send(fd, text.data() + off, text.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

// Text fields pass through clean, so a comma in d1 becomes a space and cannot shift the fields
// after it.
std::string format_status_line(const monitor_status& s) {
  // Appended to a named string: "literal" + temporary trips a false -Wrestrict of GCC 12 in C++20 builds.
  std::string line = "D";
  return line + std::to_string(s.d0) + "," + clean(s.d1) + "," + clean(s.d2) + "," + std::to_string(s.d3) + "," +
         std::to_string(s.d4) + "," + std::to_string(s.d5) + "," + std::to_string(s.d6) + "," +
         std::to_string(s.driver_version);
}

// Packs each flag into a mask with dispenser n at bit n-1: autostart on dispensers 1 and 3 gives 1
// + 4, hence "E0,5". Numbers outside 1 to 32 have no bit and are skipped, which also keeps the
// shift within the 32-bit width.
std::vector<std::string> format_flag_lines(const std::vector<monitor_dispenser>& ds) {
  std::uint32_t autostart = 0, e2 = 0, autocafe = 0;
  for (const monitor_dispenser& d : ds) {
    if (d.num < 1 || d.num > 32) continue;
    const std::uint32_t bit = 1u << (d.num - 1);
    if (d.autostart_flag != 0) autostart |= bit;
    if (d.e2_flag != 0) e2 |= bit;
    if (d.autocafe_flag != 0) autocafe |= bit;
  }
  // The masks go out as signed 32-bit numbers, as the controller writes them.
  auto txt = [](std::uint32_t m) { return std::to_string(static_cast<std::int32_t>(m)); };
  // Bit 31 is the sign: dispenser 32 alone goes out as -2147483648.
  return {"E0," + txt(autostart), "E2," + txt(e2), "Y0,0,0," + txt(autocafe)};
}

// Semicolons part the groups and commas the fields within them; the two texts stand in braces,
// which clean has removed from their content along with the separators and line breaks.
std::string format_state_line(const monitor_dispenser& d) {
  auto n = [](long long v) { return std::to_string(v); };
  std::string line = "T";
  return line + n(d.num) + "," + n(d.t1) + "," + n(d.t2) + "," + n(d.t3) + ";S" + n(d.status) + "," + n(d.nozzle) +
         "," + n(d.state_flags) + "," + n(d.assigned_wplace) + "," + n(d.work_wplace) + "," + n(d.work_busy) +
         ";P" + n(d.p[0]) + "," + n(d.p[1]) + "," + n(d.p[2]) + "," + n(d.p[3]) + "," + n(d.p4) + "," + n(d.p5) +
         ";I" + n(d.trannum) + ";A" + n(d.volume) + "," + n(d.amount) + ";N" + n(d.prod_code) + "{" +
         clean(d.prod_text) + "};W" + n(d.w_code) + "{" + clean(d.w_text) + "}";
}

// The view promises no order, so the dispensers are sorted by number here. Two dispensers give six
// lines: one status, three flags, two states.
std::vector<std::string> picture_lines(const station_view& view) {
  std::vector<monitor_dispenser> ds = view.dispensers();
  std::sort(ds.begin(), ds.end(), [](const monitor_dispenser& a, const monitor_dispenser& b) { return a.num < b.num; });
  std::vector<std::string> lines{format_status_line(view.status())};
  for (std::string& f : format_flag_lines(ds)) lines.push_back(std::move(f));
  for (const monitor_dispenser& d : ds) lines.push_back(format_state_line(d));
  return lines;
}

// Shared by live_ and the serving thread, so it lives until both let go. `fd` and `generation` are
// set before the thread starts; `mu` covers only `raw`.
struct monitor_stream::client {
  int fd = -1;
  unsigned generation = 0;
  std::mutex mu;
  std::string raw;  // queued by send_raw
};

monitor_stream::monitor_stream(const station_view& view, unsigned port, std::chrono::milliseconds repeat,
                               const std::string& address)
    : view_(view), repeat_(repeat) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (listen_fd_ < 0) throw std::runtime_error("monitor_stream: socket failed");
  int on = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  // The range test matters because the cast above would wrap 65536 to 0, which asks for any free
  // port. A throwing constructor runs no destructor, so the socket is closed by hand on these
  // paths.
  if (port > 65535 || inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) {
    ::close(listen_fd_);
    throw std::runtime_error("monitor_stream: bad address " + address + ":" + std::to_string(port));
  }
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 16) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("monitor_stream: cannot listen on port " + std::to_string(port));
  }
  // With port 0 the system picks the port, so the real number is read back from the socket.
  socklen_t len = sizeof a;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

// The acceptor is joined first, so no client thread can be started while join_all waits for the
// rest; the listener is closed once nobody polls it.
monitor_stream::~monitor_stream() {
  stop_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  threads_.join_all();
  ::close(listen_fd_);
}

// Reaches only clients connected now. The locks are nested mu_ first, then the client's; serve
// never holds both, so the two cannot deadlock.
void monitor_stream::send_raw(const std::string& text) {
  std::lock_guard<std::mutex> g(mu_);
  for (const std::shared_ptr<client>& c : live_) {
    std::lock_guard<std::mutex> cg(c->mu);
    c->raw += text;
  }
}

void monitor_stream::accept_loop() {
  while (!stop_) {
    threads_.reap();
    pollfd p{listen_fd_, POLLIN, 0};
    // The 50 ms limit lets the loop notice stop_ and reap finished threads even when nobody
    // connects.
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) continue;
    auto c = std::make_shared<client>();
    c->fd = fd;
    c->generation = generation_;
    // Held until the client is in live_: a thread that ends at once must wait for mu_ before its
    // erase, so it cannot leave a dead entry behind.
    std::lock_guard<std::mutex> g(mu_);
    std::string error;
    if (!threads_.start([this, c] { serve(c); }, error)) {
      std::fprintf(stderr, "zarnik-emulator: no thread for a new monitoring client (%s); the connection is closed\n",
                   error.c_str());
      ::close(fd);
      continue;
    }
    live_.push_back(c);
  }
}

// Runs until a send fails, the stream stops, or generation_ differs from the value the client got
// when accepted.
void monitor_stream::serve(std::shared_ptr<client> c) {
  ++clients_;
  std::uint64_t seen = 0;
  auto next = std::chrono::steady_clock::now();
  bool ok = true;
  while (ok && !stop_ && c->generation == generation_) {
    std::string raw;
    {
      std::lock_guard<std::mutex> g(c->mu);
      // Swapping empties the queue under the lock and leaves the possibly slow send outside it, so
      // send_raw is not held up by this client.
      raw.swap(c->raw);
    }
    if (!raw.empty()) ok = send_all(c->fd, raw);
    const auto now = std::chrono::steady_clock::now();
    // Short waits, so that stop, close_clients and send_raw take effect quickly.
    std::uint64_t v = view_.wait_change(seen, std::chrono::milliseconds(20));
    // `next` starts at the current time, so a new client gets its first picture without waiting
    // for a change. `v` was read before the picture is built, so a later change still shows up as
    // a new number on the next turn.
    if (ok && !silent_ && (v != seen || now >= next)) {
      seen = v;
      next = now + repeat_;
      std::string text;
      for (const std::string& l : picture_lines(view_)) text += l + "\n";
      ok = send_all(c->fd, text);
    }
  }
  ::close(c->fd);
  --clients_;
  std::lock_guard<std::mutex> g(mu_);
  live_.erase(std::remove(live_.begin(), live_.end(), c), live_.end());
}

}  // namespace emu
}  // namespace zarnik
