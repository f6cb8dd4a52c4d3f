/*
 * Opens TCP sockets on loopback ports that the kernel picks, through one shared routine that
 * closes the descriptor again when a later step fails. A backlog of 0 leaves the socket bound
 * without listening, which is how closed_port keeps its port occupied.
 */
#include "support/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ztest {

namespace {

int bound_socket(int backlog, bool reuse, unsigned int& port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int one = 1;
    if (reuse && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
        close(fd);
        return -1;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // sin_port is still 0 here, so bind picks a free port and getsockname has to follow it to
    // learn which.
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || (backlog > 0 && listen(fd, backlog) != 0) ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        close(fd);
        return -1;
    }
    port = ntohs(a.sin_port);
    return fd;
}

}  // namespace

int bind_loopback(int backlog, unsigned int& port) { return bound_socket(backlog, false, port); }

closed_port::closed_port(bool reuse) { fd = bound_socket(0, reuse, port); }

closed_port::~closed_port() {
    if (fd >= 0) close(fd);
}

}  // namespace ztest
