// For tests: a TCP socket on 127.0.0.1 at a port the kernel chose, and a
// raw connection to a port there.
// Header only; never used by a program.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/fs/fd.h"

namespace hv::testsupport {

// 127.0.0.1:`port`.
inline sockaddr_in LoopbackAddr(int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  return sa;
}

struct LoopbackSocket {
  fs::Fd fd;     // invalid when the socket could not be bound
  int port = 0;
};

// Bound, and listening when `backlog` is above zero. Closing a socket
// that does not listen leaves a port that was just free.
inline LoopbackSocket BindLoopback(int backlog) {
  LoopbackSocket s;
  fs::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa = LoopbackAddr(0);
  socklen_t len = sizeof sa;
  if (!fd || ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      (backlog > 0 && ::listen(fd.Get(), backlog) != 0) ||
      ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    return s;
  }
  s.fd = std::move(fd);
  s.port = ntohs(sa.sin_port);
  return s;
}

// A connected socket to 127.0.0.1:port, its receive buffer set to
// `rcvbuf` bytes when above zero; -1 when it could not connect. The
// caller closes it.
inline int ConnectLoopback(int port, int rcvbuf = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  const sockaddr_in sa = LoopbackAddr(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether something accepts connections at 127.0.0.1:`port` now.
inline bool Accepting(int port) {
  const int fd = ConnectLoopback(port);
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

}  // namespace hv::testsupport
