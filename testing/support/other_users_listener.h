// For root tests: a TCP listener on 127.0.0.1 that another user holds, in
// a child process of that user, and this process's own descriptor of it,
// to tell what reached it. Header only; never used by a program.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "base/fs/fd.h"
#include "testing/support/kept_child.h"
#include "testing/support/loopback_socket.h"

namespace hv::testsupport {

struct OtherUsersListenerOptions {
  // Where it listens; 0: a port the system chooses. A port just let go of
  // is taken as long as no connection of its last owner lingers there.
  int port = 0;
  // Until data comes, a connection stays a half-open request on its side.
  bool deferAccept = false;
};

class OtherUsersListener {
 public:
  using Options = OtherUsersListenerOptions;

  explicit OtherUsersListener(uid_t uid, Options o = {}) {
    child_.emplace(
        [o] {
          constexpr int kOn = 1;
          const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
          const sockaddr_in sa = LoopbackAddr(o.port);
          return fd >= 0 && ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &kOn, sizeof kOn) == 0 &&
                 (!o.deferAccept || ::setsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &kOn, sizeof kOn) == 0) &&
                 ::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0 &&
                 ::listen(fd, 16) == 0 && ::dup2(fd, kFd) == kFd;
        },
        uid);
    if (!child_->Made()) return;
    // Root may take the child's descriptor; it is read without waiting.
    fs::Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, child_->Pid(), 0)));
    if (pidfd) fd_ = fs::Fd(static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd.Get(), kFd, 0)));
    if (fd_ && ::fcntl(fd_.Get(), F_SETFL, O_NONBLOCK) != 0) fd_.Close();
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (fd_ && ::getsockname(fd_.Get(), reinterpret_cast<sockaddr*>(&sa), &len) == 0)
      port_ = ntohs(sa.sin_port);
  }

  // Whether it listens (it could not, where the port was taken).
  bool Listening() const { return fd_.Valid(); }
  int Port() const { return port_; }
  // The inode fstat() shows of it.
  uint64_t Inode() const {
    struct stat st {};
    return fd_ && ::fstat(fd_.Get(), &st) == 0 ? st.st_ino : 0;
  }
  // What the connections made to it so far have sent: each is accepted
  // and read as far as its bytes have come, which is to their end for a
  // caller that has ended or moved on.
  std::string Received() const {
    std::string got;
    for (;;) {
      fs::Fd conn(::accept4(fd_.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!conn) return got;
      char buf[4096];
      ssize_t n;
      while ((n = ::recv(conn.Get(), buf, sizeof buf, MSG_DONTWAIT)) > 0)
        got.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  static constexpr int kFd = 200;  // where the child keeps it
  std::optional<KeptChild> child_;
  fs::Fd fd_;
  int port_ = 0;
};

}  // namespace hv::testsupport
