// For the IPC flood test and benchmark: a process that floods the socket
// with hostile connections (silent, trickling a handshake byte by byte, a
// megabyte without a newline, gone at once). Never used by a program.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>

namespace hv::agentd::ipc::testsupport {

// The address of the socket at `path`, which must fit.
inline sockaddr_un SocketAddress(const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.data(), std::min(path.size(), sizeof sa.sun_path - 1));
  return sa;
}

// `connections` hostile connections, then exits 0. Runs in a forked child:
// system calls only. `huge` is the megabyte, made before the fork.
[[noreturn]] inline void Flood(const sockaddr_un& sa, long connections, const std::string& huge) {
  constexpr int kSilent = 16, kTricklers = 8;
  int silent[kSilent], tricklers[kTricklers];
  std::fill(std::begin(silent), std::end(silent), -1);
  std::fill(std::begin(tricklers), std::end(tricklers), -1);
  static const char kAuth[] = "{\"auth\":\"00\",\"cnonce\":\"";
  size_t trickled[kTricklers] = {};
  for (long i = 0; i < connections; i++) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) ::_exit(2);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(fd);
      continue;
    }
    const long slot = i / 4;
    switch (i % 4) {
      case 0: {  // silent, kept open for a while
        int& s = silent[slot % kSilent];
        if (s >= 0) ::close(s);
        s = fd;
        break;
      }
      case 1: {  // a trickler replaced
        int& t = tricklers[slot % kTricklers];
        if (t >= 0) ::close(t);
        t = fd;
        trickled[slot % kTricklers] = 0;
        break;
      }
      case 2:  // a megabyte without a newline
        (void)!::send(fd, huge.data(), huge.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        ::close(fd);
        break;
      default:  // gone at once
        ::close(fd);
    }
    for (int t = 0; t < kTricklers; t++) {
      if (tricklers[t] < 0) continue;
      size_t& at = trickled[t];
      (void)!::send(tricklers[t], kAuth + (at % (sizeof kAuth - 1)), 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      at++;
    }
  }
  ::_exit(0);
}

}  // namespace hv::agentd::ipc::testsupport
