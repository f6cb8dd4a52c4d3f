// A scripted monitoring-port stand-in for the agent's tests: listens on 127.0.0.1 (ephemeral port), hands
// every accepted connection to a script that sends lines, pauses and closes, and can drop everything and
// come back on the same port (a restarted Zarnik server).
// Thread-safety: the public members may be called from the test thread while connections run on their own
// threads.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ztest {

class line_server {
 public:
  // One accepted connection as the script sees it.
  class peer {
   public:
    explicit peer(int fd, const std::atomic<bool>& stop) : fd_(fd), stop_(stop) {}
    // Sends the text as it is; false once the link or the server is going away.
    bool send(const std::string& text) {
      std::size_t off = 0;
      while (off < text.size()) {
        if (stop_) return false;
        ssize_t n = ::send(fd_, text.data() + off, text.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += static_cast<std::size_t>(n);
      }
      return true;
    }
    // Waits ms milliseconds; false when the server stops meanwhile.
    bool wait(int ms) {
      for (int i = 0; i < ms / 10; ++i) {
        if (stop_) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      return !stop_;
    }
    bool stopping() const { return stop_; }

   private:
    int fd_;
    const std::atomic<bool>& stop_;
  };
  using script = std::function<void(peer&, int connection_number)>;

  explicit line_server(script s) : script_(std::move(s)) { listen_on(0); }
  ~line_server() { shut(); }
  line_server(const line_server&) = delete;
  line_server& operator=(const line_server&) = delete;

  unsigned port() const { return port_; }
  int connections() const { return connections_; }
  // Closes the listener and every connection; the port refuses connections until start_again().
  void shut() {
    stop_ = true;
    if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> workers;
    {
      std::lock_guard<std::mutex> g(mu_);
      workers.swap(workers_);
    }
    for (std::thread& t : workers) t.join();
    if (listen_fd_ >= 0) ::close(listen_fd_);
    listen_fd_ = -1;
  }
  // Listens again on the same port.
  bool start_again() {
    shut();
    stop_ = false;
    return listen_on(port_);
  }

 private:
  bool listen_on(unsigned port) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 8) != 0) {
      return false;
    }
    socklen_t len = sizeof a;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
    return true;
  }
  void accept_loop() {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) continue;
      int n = ++connections_;
      std::lock_guard<std::mutex> g(mu_);
      workers_.emplace_back([this, fd, n] {
        peer pr(fd, stop_);
        script_(pr, n);
        ::close(fd);
      });
    }
  }

  script script_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  int listen_fd_ = -1;
  unsigned port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> workers_;
};

}  // namespace ztest
