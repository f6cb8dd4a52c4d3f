// The client socket against a scripted peer on 127.0.0.1 (ephemeral ports only). Every peer thread ends
// on its own: it waits with time-outs and stops when the client goes away.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/sockets/clientSock.h"
#include "support/loopback.h"

using common::sockets::clientSock;

namespace {

// A listening socket on an ephemeral port and one thread that accepts one connection and runs a script
// on it. The script gets the connected descriptor; the peer closes it afterwards.
class loopback_peer {
 public:
  explicit loopback_peer(bool listen_now = true) { fd_ = ztest::bind_loopback(listen_now ? 4 : 0, port_); }
  ~loopback_peer() {
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
  unsigned int port() const { return port_; }
  void start_listening() { listen(fd_, 4); }

  void run(std::function<void(int)> script) {
    thread_ = std::thread([this, script] {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20000) != 1) return;
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      script(c);
      close(c);
    });
  }

 private:
  int fd_ = -1;
  unsigned int port_ = 0;
  std::thread thread_;
};

void send_all(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// Waits (at most 20 s) until the client closes its end, discarding what it sends.
void wait_for_close(int fd) {
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 20000) != 1) return;
    if (recv(fd, buf, sizeof buf, 0) <= 0) return;
  }
}

using ztest::closed_port;

}  // namespace

TEST(ClientSocket, LinesFromScriptedPeers) {
  struct expected_line {
    std::string text;
    int err;
  };
  struct row {
    const char* name;
    std::vector<std::string> writes;  // each sent separately, 50 ms apart
    std::vector<expected_line> lines;
  };
  const std::vector<row> rows = {
      {"two lines in one segment", {"A\nB\n"}, {{"A", 0}, {"B", 0}}},
      {"carriage return stays", {"A\r\nB\n"}, {{"A\r", 0}, {"B", 0}}},
      {"line split across writes", {"@!RE", "S;0;", "OK\nnext", "\n"}, {{"@!RES;0;OK", 0}, {"next", 0}}},
      {"empty lines", {"\n\nx\n"}, {{"", 0}, {"", 0}, {"x", 0}}},
      {"closed mid-line", {"partial"}, {{"partial", 0}, {"", 0}, {"", 0}}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    loopback_peer peer;
    peer.run([&r](int fd) {
      for (const auto& w : r.writes) {
        send_all(fd, w);
        usleep(50000);
      }
    });
    clientSock c("127.0.0.1", peer.port());
    ASSERT_TRUE(c.connected);
    for (const auto& want : r.lines) {
      EXPECT_EQ(c.readln(), want.text);
      EXPECT_EQ(c.errCode(), want.err);
    }
    EXPECT_TRUE(c.connected);  // end of stream does not clear it
  }
}

TEST(ClientSocket, OverlongLineComesBackCutWithLengthError) {
  const std::string longline(9000, 'x');
  loopback_peer peer;
  peer.run([&](int fd) {
    send_all(fd, longline + "\nTAIL\n");
    wait_for_close(fd);
  });
  clientSock c("localhost", peer.port());
  ASSERT_TRUE(c.connected);

  std::string first = c.readln();
  EXPECT_GE(first.size(), 4096u);
  EXPECT_LE(first.size(), 5118u);
  EXPECT_EQ(first.find_first_not_of('x'), std::string::npos);
  EXPECT_EQ(c.errCode(), EOVERFLOW);

  std::string rest;
  std::string line;
  for (int i = 0; i < 4 && (line = c.readln()) != "TAIL"; ++i) rest += line;
  EXPECT_EQ(line, "TAIL");
  EXPECT_EQ(c.errCode(), 0);
  EXPECT_EQ(first.size() + rest.size(), longline.size());
}

TEST(ClientSocket, QuietPeerTimesOutWithoutError) {
  loopback_peer peer;
  peer.run(wait_for_close);
  clientSock c("127.0.0.1", peer.port());
  ASSERT_TRUE(c.connected);
  c.errCode(EINTR);  // a stale code must not survive the read
  errno = ECONNRESET;
  EXPECT_EQ(c.readln(), "");
  EXPECT_EQ(c.errCode(), 0);
  EXPECT_TRUE(c.connected);
  EXPECT_FALSE(c.hasError());
}

TEST(ClientSocket, WriteEchoHasErrorAndDisconnect) {
  loopback_peer peer;
  peer.run([](int fd) {
    std::string got;
    char buf[256];
    while (got.find('\n') == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 10000) != 1) return;
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      got.append(buf, static_cast<size_t>(n));
    }
    send_all(fd, "echo:" + got);
    wait_for_close(fd);
  });
  clientSock c;
  EXPECT_FALSE(c.connected);
  ASSERT_EQ(c.connect("127.0.0.1", peer.port()), 0);
  EXPECT_EQ(c.host, "127.0.0.1");
  EXPECT_EQ(c.port, peer.port());
  EXPECT_TRUE(c.connected);
  EXPECT_EQ(c.write("@!PING;\n"), 0);
  EXPECT_FALSE(c.hasError());
  EXPECT_EQ(c.readln(), "echo:@!PING;");
  EXPECT_EQ(c.errCode(), 0);

  EXPECT_EQ(c.disconnect(), 0);
  EXPECT_FALSE(c.connected);
  EXPECT_EQ(c.disconnect(), -1);
  EXPECT_TRUE(c.hasError());
  EXPECT_EQ(c.write("x\n"), 1);
  EXPECT_EQ(c.readln(), "");
  EXPECT_EQ(c.read(), "");
  EXPECT_EQ(c.readln_byte(), "");
}

TEST(ClientSocket, ResetPeerShowsAsErrorsNotASignal) {
  loopback_peer peer;
  peer.run([](int fd) {
    linger lg{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);  // close() resets the connection
  });
  clientSock c("127.0.0.1", peer.port());
  ASSERT_TRUE(c.connected);
  EXPECT_EQ(c.readln(), "");
  EXPECT_EQ(c.errCode(), ECONNRESET);
  int rc = 0;
  for (int i = 0; i < 3 && rc == 0; ++i) rc = c.write("@!PING;\n");  // SIGPIPE would end the test here
  EXPECT_EQ(rc, 1);
  EXPECT_NE(c.errCode(), 0);
}

TEST(ClientSocket, ByteReaderChunkReaderAndAdoptedDescriptor) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  clientSock c(sv[0]);
  EXPECT_TRUE(c.connected);
  EXPECT_EQ(c.host, "");
  EXPECT_EQ(c.port, 0u);
  send_all(sv[1], std::string("abc\ndef\0ghi", 11));
  EXPECT_EQ(c.readln_byte(), "abc");
  EXPECT_EQ(c.readln_byte(), "def");
  send_all(sv[1], std::string(2000, 'z'));
  EXPECT_EQ(c.readln_byte(), "ghi" + std::string(1020, 'z'));  // at most 1023 characters
  close(sv[1]);
  EXPECT_EQ(c.read(), std::string(980, 'z'));  // the rest, then end of stream
  EXPECT_EQ(c.errCode(), 0);
  EXPECT_EQ(c.read(), "");
  EXPECT_EQ(c.errCode(), 0);
}

TEST(ClientSocket, ConnectRetriesUntilThePeerListens) {
  loopback_peer peer(false);  // bound, not yet listening: the first attempts are refused
  std::thread late([&] {
    usleep(2000000);
    peer.start_listening();
  });
  peer.run(wait_for_close);
  clientSock c;
  int rc = c.connect("127.0.0.1", peer.port());
  late.join();
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(c.connected);
  EXPECT_EQ(c.errCode(), 0);
}

TEST(ClientSocket, ConnectFailures) {
  closed_port closed;
  clientSock c;
  EXPECT_EQ(c.connect("127.0.0.1", closed.port), -1);  // four refused attempts
  EXPECT_FALSE(c.connected);
  EXPECT_EQ(c.errCode(), ECONNREFUSED);
  EXPECT_EQ(c.port, closed.port);

  // An unresolvable host also closes the connection the object had.
  loopback_peer peer;
  peer.run(wait_for_close);
  ASSERT_EQ(c.connect("127.0.0.1", peer.port()), 0);
  EXPECT_EQ(c.connect("", peer.port()), -1);
  EXPECT_FALSE(c.connected);
  EXPECT_EQ(c.errCode(), EHOSTUNREACH);
  EXPECT_EQ(c.readln(), "");
}

TEST(ClientSocket, WriteToAPeerThatNeverReadsTimesOut) {
  loopback_peer peer;
  std::atomic<bool> done{false};
  peer.run([&](int) {
    while (!done) usleep(10000);
  });
  clientSock c("127.0.0.1", peer.port());
  ASSERT_TRUE(c.connected);
  EXPECT_EQ(c.write(std::string(64 << 20, 'w')), 1);  // far more than both socket buffers hold
  EXPECT_EQ(c.errCode(), ETIMEDOUT);
  done = true;
}
