// Every wait below is a poll() on the one descriptor against a deadline fixed at the start of the call, so
// the seconds named in the header are a budget for the whole call. poll() is used instead of select(): a
// server with many connections may hand out descriptors above FD_SETSIZE, which select() cannot watch.
#include "common/sockets/clientSock.h"

#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace common {
namespace sockets {

namespace {

using clock_type = std::chrono::steady_clock;

constexpr int kWriteBudgetMs = 5000;
constexpr int kReadlnBudgetMs = 10000;
constexpr int kReadBudgetMs = 5000;
constexpr int kByteWaitMs = 5000;
constexpr size_t kMaxPending = 4095;  // a line longer than this comes back cut
constexpr int kMaxFailedWaits = 12;

// Milliseconds left until `deadline`, rounded up so that a wait never spins on 0.
int ms_left(clock_type::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - clock_type::now()).count();
  if (left <= 0) return 0;
  return static_cast<int>((left + 999) / 1000);
}

// poll() for `events` on fd for at most `ms`: 1 ready, 0 timed out, -1 failed (errno set).
int wait_for(int fd, short events, int ms) {
  struct pollfd p {};
  p.fd = fd;
  p.events = events;
  return poll(&p, 1, ms);
}

// One wait-and-receive step of read() and readln(): what arrives within `deadline` is appended to `to`
// (through buf, of cap bytes; err 0 after it). Returns true when the caller may go on; false when it should
// stop: the deadline passed or the wait timed out, end of stream, a failed read (err its errno), or
// kMaxFailedWaits failed waits (err the last errno; each failed wait sleeps 1 ms).
bool receive_step(int fd, char* buf, size_t cap, std::string& to, clock_type::time_point deadline,
                  int& failed_waits, int& err) {
  int ms = ms_left(deadline);
  if (ms == 0) return false;
  int r = wait_for(fd, POLLIN, ms);
  if (r == 0) return false;
  if (r < 0) {
    if (errno == EINTR) return true;
    err = errno;
    if (++failed_waits >= kMaxFailedWaits) return false;
    usleep(1000);
    return true;
  }
  ssize_t n = recv(fd, buf, cap - 1, MSG_DONTWAIT);
  if (n > 0) {
    buf[n] = '\0';
    to.append(buf, static_cast<size_t>(n));
    err = 0;
    failed_waits = 0;
    return true;
  }
  if (n == 0) return false;  // end of stream
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return true;
  err = errno;
  return false;
}

}  // namespace

clientSock::clientSock() = default;

clientSock::clientSock(std::string h, unsigned int p) { connect(std::move(h), p); }

clientSock::clientSock(int fd) : connected(fd >= 0), sockfd(fd) {}

clientSock::~clientSock() {
  if (sockfd >= 0) disconnect();
}

int clientSock::connect(std::string h, unsigned int p) {
  host = std::move(h);
  port = p;
  std::memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;

  struct addrinfo hints {};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* res = nullptr;
  int rc = host.empty() ? EAI_NONAME : getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0 || res == nullptr) {
    if (res != nullptr) freeaddrinfo(res);
    // The stored address now names a host we cannot reach: an old connection no longer matches it.
    if (sockfd >= 0) disconnect();
    connected = false;
    err_code = EHOSTUNREACH;
    return -1;
  }
  addr.sin_addr = reinterpret_cast<struct sockaddr_in*>(res->ai_addr)->sin_addr;
  freeaddrinfo(res);
  addr.sin_port = htons(static_cast<uint16_t>(port & 0xffff));

  if (sockfd >= 0) {
    disconnect();
    usleep(500000);
  }

  for (int attempt = 0; attempt <= retries; ++attempt) {
    // A fresh socket per attempt: the state of a socket after a failed connect() is unspecified.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      err_code = errno;
      sockfd = -1;
      connected = false;
      return 1;
    }
    enable_keepalive(fd);
    int r;
    do {
      r = ::connect(fd, reinterpret_cast<const struct sockaddr*>(&addr), sizeof addr);
    } while (r != 0 && errno == EINTR);
    if (r == 0) {
      sockfd = fd;
      connected = true;
      err_code = 0;
      pending.clear();
      return 0;
    }
    err_code = errno;
    close(fd);
    sockfd = -1;
    connected = false;
    if (attempt < retries) usleep(static_cast<useconds_t>(retry_delay));
  }
  return -1;
}

int clientSock::disconnect() {
  if (sockfd < 0) {
    connected = false;
    return -1;
  }
  struct linger lg {};
  lg.l_onoff = 1;
  lg.l_linger = 0;
  setsockopt(sockfd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  shutdown(sockfd, SHUT_RD);
  char drain[1024];
  while (recv(sockfd, drain, sizeof drain, MSG_DONTWAIT) > 0) {
  }
  close(sockfd);
  sockfd = -1;
  connected = false;
  // Text of the old connection must not be taken for the start of a line on the next one.
  pending.clear();
  return 0;
}

bool clientSock::hasError() {
  if (sockfd < 0) return true;
  int e = 0;
  socklen_t len = sizeof e;
  if (getsockopt(sockfd, SOL_SOCKET, SO_ERROR, &e, &len) != 0) {
    err_code = errno;
    return true;
  }
  if (e != 0) {
    err_code = e;
    return true;
  }
  return false;
}

bool clientSock::peerClosed() {
  if (sockfd < 0) return true;
  struct pollfd p {};
  p.fd = sockfd;
  p.events = POLLIN | POLLRDHUP;
  if (poll(&p, 1, 0) <= 0) return false;
  if ((p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0) return true;
  // Readable without a half-close flag: either a reply nobody read yet, or (on kernels that do not report
  // POLLRDHUP) the end of the stream, which a peek tells apart.
  char c;
  const ssize_t n = recv(sockfd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return false;
  if (n == 0) return true;
  return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

int clientSock::enable_keepalive(int fd) {
  int on = 1, idle = 1, intvl = 1, cnt = 5;
  int rc = 0;
  if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) rc = -1;
  if (setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0) rc = -1;
  if (setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof intvl) != 0) rc = -1;
  if (setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &cnt, sizeof cnt) != 0) rc = -1;
  return rc;
}

int clientSock::enable_reuseopts(int fd) {
  int on = 1;
  struct linger lg {};
  lg.l_onoff = 1;
  lg.l_linger = 2;
  int rc = 0;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) rc = -1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) rc = -1;
  if (setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg) != 0) rc = -1;
  return rc;
}

int clientSock::write(std::string text) {
  if (!connected || sockfd < 0) return 1;
  const auto deadline = clock_type::now() + std::chrono::milliseconds(kWriteBudgetMs);
  size_t sent = 0;
  while (sent < text.size()) {
    int ms = ms_left(deadline);
    if (ms == 0) {
      err_code = ETIMEDOUT;
      return 1;
    }
    int r = wait_for(sockfd, POLLOUT, ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      err_code = errno;
      return 1;
    }
    if (r == 0) {
      err_code = ETIMEDOUT;
      return 1;
    }
    // MSG_NOSIGNAL: a peer that has gone away must show as an error code, not kill the process.
    ssize_t n = send(sockfd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      err_code = errno;
      return 1;
    }
    sent += static_cast<size_t>(n);
  }
  err_code = 0;
  return 0;
}

std::string clientSock::read() {
  std::string out;
  if (!connected || sockfd < 0) return out;
  const auto deadline = clock_type::now() + std::chrono::milliseconds(kReadBudgetMs);
  int failed_waits = 0;
  while (out.size() < sizeof rbuf) {
    err_code = 0;
    if (!receive_step(sockfd, rbuf, sizeof rbuf, out, deadline, failed_waits, err_code)) break;
  }
  return out;
}

std::string clientSock::readln() {
  if (!connected || sockfd < 0) return std::string();
  err_code = 0;
  const auto deadline = clock_type::now() + std::chrono::milliseconds(kReadlnBudgetMs);
  int failed_waits = 0;
  for (;;) {
    size_t nl = pending.find('\n');
    if (nl != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      return line;
    }
    if (pending.size() > kMaxPending) {
      err_code = EOVERFLOW;
      break;
    }
    // A quiet link (time-out) and the end of stream are no error.
    if (!receive_step(sockfd, rbuf, sizeof rbuf, pending, deadline, failed_waits, err_code)) break;
  }
  std::string rest;
  rest.swap(pending);
  return rest;
}

std::string clientSock::readln_byte() {
  std::string out;
  if (!connected || sockfd < 0) return out;
  err_code = 0;
  while (out.size() < sizeof rbuf - 1) {
    int r = wait_for(sockfd, POLLIN, kByteWaitMs);
    if (r < 0) {
      if (errno == EINTR) continue;
      err_code = errno;
      break;
    }
    if (r == 0) break;
    char c;
    ssize_t n = recv(sockfd, &c, 1, MSG_DONTWAIT);
    if (n == 1) {
      err_code = 0;
      if (c == '\n' || c == '\0') break;
      out.push_back(c);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (n < 0) err_code = errno;
    break;
  }
  std::memcpy(rbuf, out.c_str(), out.size() + 1);
  return out;
}

}  // namespace sockets
}  // namespace common
