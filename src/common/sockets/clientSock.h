// Blocking IPv4 TCP client that exchanges text lines with the Zarnik server's command and monitoring ports:
// four connection attempts 1.5 s apart, keep-alive probes every second, 5 s to send a text, 10 s to get a
// line. Nothing here throws for network failures: results, short texts and errCode() tell what happened.
// Thread-safety: one object is used by one thread at a time (no lock); different objects may be used from
// many threads at once (name look-up is reentrant).
#pragma once

#include <netinet/in.h>

#include <string>

namespace common {
namespace sockets {

class clientSock {
 public:
  // Host name or dotted address and TCP port of the peer; set by connect(). Callers may read and write them
  // directly (e.g. set them before a later connect(host, port) with the same values).
  std::string host;
  unsigned int port = 0;
  // True while a connection is open. End of stream does not clear it (see readln).
  bool connected = false;

  // Not connected.
  clientSock();
  // Not connected, then connect(host, port); the outcome shows only in `connected` and errCode().
  clientSock(std::string host, unsigned int port);
  // Adopts an already connected descriptor (owned from now on): connected, host empty, port 0.
  explicit clientSock(int fd);
  // Disconnects when connected.
  ~clientSock();

  clientSock(const clientSock&) = delete;
  clientSock& operator=(const clientSock&) = delete;

  // Stores host and port, resolves the host to its first IPv4 address, closes an open connection (then
  // pauses 0.5 s) and tries to connect up to four times, 1.5 s apart, with keep-alive on the socket.
  // Returns 0 when connected; -1 when the host does not resolve (errCode() EHOSTUNREACH; an open connection
  // is closed all the same) or every attempt failed (errCode() the errno of the last attempt, e.g.
  // ECONNREFUSED); 1 when no socket could be created (errCode() its errno). `connected` tells the outcome.
  int connect(std::string host, unsigned int port);

  // Resets and closes the connection, dropping unsent and unread data. Returns 0, or -1 when there was no
  // socket. `connected` is false afterwards in both cases.
  int disconnect();

  // True when there is no socket, or the socket's pending error (SO_ERROR) is not 0 or cannot be read;
  // that error is then stored in errCode(). False otherwise (errCode() unchanged).
  bool hasError();

  // True when the connection can carry no more exchanges: there is no socket, or the peer has closed or
  // reset it (end of stream, hang-up or a socket error is waiting). Neither waits nor consumes data; text
  // that is still unread does not count as closed unless the peer's close follows it.
  bool peerClosed();

  // The errno-style code of the last failure; 0 after a successful transfer. 75 (EOVERFLOW) after readln()
  // returned a cut piece of an over-long line.
  int errCode() const { return err_code; }
  void errCode(int code) { err_code = code; }
  void errClear() { err_code = 0; }

  // SO_KEEPALIVE with TCP_KEEPIDLE 1 s, TCP_KEEPINTVL 1 s, TCP_KEEPCNT 5 on `fd`. Returns 0 when every
  // option was set, -1 otherwise.
  static int enable_keepalive(int fd);
  // SO_REUSEADDR, SO_REUSEPORT and SO_LINGER (on, 2 s) on `fd`. Returns 0 when every option was set, -1
  // otherwise.
  static int enable_reuseopts(int fd);

  // Sends the whole text within 5 s. Returns 0 when everything was sent; 1 when not connected, on a send
  // failure (errCode() its errno; a closed peer never raises SIGPIPE) or when the 5 s ran out (errCode()
  // ETIMEDOUT).
  int write(std::string text);

  // Up to about 1024 bytes collected within 5 s (what arrived by then; "" when not connected). Independent
  // of the pending text of readln(). errCode() 0, or the errno of a failed read.
  std::string read();

  // The next line without its "\n" (a "\r" before it stays); what follows stays pending for the next call.
  // Lacking a whole line it waits at most 10 s in all. Then it returns all pending text (possibly "") and
  // clears it:
  //   - time-out or end of stream: errCode() 0 (after end of stream every call returns "" at once);
  //   - a failed read or wait: errCode() its errno;
  //   - more than 4095 bytes pending without "\n": a cut piece of 4096 to 5118 bytes, errCode() 75
  //     (EOVERFLOW); the rest of the line comes with the next calls.
  // Not connected: "" (errCode() unchanged).
  std::string readln();

  // A line read byte by byte (ended by "\n" or NUL, not included), at most 1023 characters; waits at most
  // 5 s for the first byte and 5 s for each further one. "" when not connected or nothing arrived.
  std::string readln_byte();

 protected:
  int sockfd = -1;
  sockaddr_in addr{};
  char rbuf[1024] = {};
  std::string pending;
  int err_code = 0;
  int retries = 3;                      // further connection attempts after the first
  unsigned long retry_delay = 1500000;  // microseconds between two attempts
};

}  // namespace sockets
}  // namespace common
