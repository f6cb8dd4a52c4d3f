// Test helpers: sockets on ephemeral ports of 127.0.0.1 (never a fixed port). Each object belongs to one
// test thread.
#pragma once

namespace ztest {

// A TCP socket (close-on-exec) bound to an ephemeral port of 127.0.0.1, listening with `backlog` when it is
// above 0, its port in `port`. Returns the descriptor (the caller closes it), or -1 when a step failed.
int bind_loopback(int backlog, unsigned int& port);

// A port on which nothing listens: bound (so that no other test's server, nor an outgoing connection, can
// take it meanwhile) but never listening, while the object lives.
struct closed_port {
    closed_port() : closed_port(false) {}
    ~closed_port();
    closed_port(const closed_port&) = delete;
    closed_port& operator=(const closed_port&) = delete;
    int fd = -1;
    unsigned int port = 0;

protected:
    explicit closed_port(bool reuse);  // `reuse`: bound with SO_REUSEADDR
};

// A port for a server of the test that stops listening for a while and listens again on the same port (the
// emulator refusing connections): a closed port bound with SO_REUSEADDR. The server, binding it with
// SO_REUSEADDR too, may listen on it meanwhile. While it does not, connections are refused, and no other
// program that binds port 0 is given the port (the kernel hands out none a socket is bound to), so a client
// still dialling it never reaches another test's server.
struct held_port : closed_port {
    held_port() : closed_port(true) {}
};

}  // namespace ztest
