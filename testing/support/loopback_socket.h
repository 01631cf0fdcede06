// For tests: a TCP socket on 127.0.0.1 at a port the kernel chose.
// Header only; never used by a program.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "base/fs/fd.h"

namespace hv::testsupport {

struct LoopbackSocket {
  fs::Fd fd;     // invalid when the socket could not be bound
  int port = 0;
};

// Bound, and listening when `backlog` is above zero. Closing a socket
// that does not listen leaves a port that was just free.
inline LoopbackSocket BindLoopback(int backlog) {
  LoopbackSocket s;
  fs::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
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

}  // namespace hv::testsupport
