#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fmt/fmt.h"
#include "base/fs/fs.h"
#include "base/net/addr.h"
#include "base/net/net.h"

namespace hv::net {
namespace {

Error ListenError(const std::string& path, const Error& cause) {
  return Errorf("listen unix %s: %w", path, cause);
}

// Removes the socket file a dead listener left at `path`. Anything else
// there stays, and is an error: a live listener, or a file that is not a
// socket (never delete what we did not make).
Status ClearStale(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Ok();
    return fs::SysError("lstat", errno);
  }
  if (!S_ISSOCK(st.st_mode)) return Error("file exists and is not a socket");
  auto conn = Connect(path, std::chrono::nanoseconds(0));
  if (conn) return fs::SysError("bind", EADDRINUSE);
  // EAGAIN: someone listens, with a full queue.
  if (fs::ErrnoOf(conn.error()) != ECONNREFUSED) return fs::SysError("bind", EADDRINUSE);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fs::SysError("unlink", errno);
  return Ok();
}

}  // namespace

Result<Listener> Listen(const std::string& path, mode_t mode) {
  if (auto st = ClearStale(path); !st) return ListenError(path, st.error());
  auto addr = MakeAddr(path);
  if (!addr) return ListenError(path, addr.error());

  Listener l;
  l.fd_ = fs::Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!l.fd_) return ListenError(path, fs::SysError("socket", errno));
  if (::bind(l.fd_.Get(), reinterpret_cast<const sockaddr*>(&addr->sa), addr->len) != 0) {
    return ListenError(path, fs::SysError("bind", errno));
  }
  l.path_ = path;
  // The mode is set before listen(): until then nobody can connect, so
  // the umask's looser mode is never usable.
  struct stat st {};
  if (::chmod(path.c_str(), mode) != 0 || ::lstat(path.c_str(), &st) != 0) {
    int err = errno;
    ::unlink(path.c_str());
    l.path_.clear();
    return ListenError(path, fs::SysError("chmod", err));
  }
  l.dev_ = st.st_dev;
  l.ino_ = st.st_ino;
  if (::listen(l.fd_.Get(), SOMAXCONN) != 0) return ListenError(path, fs::SysError("listen", errno));
  return l;
}

Listener::Listener(Listener&& o) noexcept
    : fd_(std::move(o.fd_)), path_(std::move(o.path_)), dev_(o.dev_), ino_(o.ino_) {
  o.path_.clear();
}

Listener& Listener::operator=(Listener&& o) noexcept {
  if (this != &o) {
    Close();
    fd_ = std::move(o.fd_);
    path_ = std::move(o.path_);
    dev_ = o.dev_;
    ino_ = o.ino_;
    o.path_.clear();
  }
  return *this;
}

Listener::~Listener() { Close(); }

void Listener::Close() {
  if (!path_.empty()) {
    // Only our own socket: another listener may have taken the path since.
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) {
      ::unlink(path_.c_str());
    }
    path_.clear();
  }
  fd_.Close();
}

namespace {

// Accepts; a wait watches `cancelFd` when it is a descriptor, else a watch
// of the context made at the first wait.
Result<Conn> AcceptWatching(const Listener& listener, const rt::ContextPtr& ctx, int cancelFd) {
  std::optional<fs::CancelFd> own;
  for (;;) {
    if (listener.Fd() < 0) return ErrClosed;
    int fd = ::accept4(listener.Fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) return Conn(fs::Fd(fd));
    int err = errno;
    if (err == EINTR || err == ECONNABORTED) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) {
      return Errorf("accept unix %s: %w", listener.Path(), fs::SysError("accept", err));
    }
    if (cancelFd < 0 && !own && ctx->CanEnd()) own = HV_TRY(fs::CancelFd::Watch(ctx));
    const int waitOn = own ? own->Get() : cancelFd;
    auto ready = HV_TRY(fs::WaitFd(listener.Fd(), POLLIN, waitOn, Forever()));
    if (ready == fs::Ready::Canceled) return ctx->Err().error();
  }
}

}  // namespace

Result<Conn> Accept(const Listener& listener, const rt::ContextPtr& ctx) {
  return AcceptWatching(listener, ctx, -1);
}

Result<Conn> Accept(const Listener& listener, const rt::ContextPtr& ctx, const fs::CancelFd& watch) {
  return AcceptWatching(listener, ctx, watch.Get());
}

Result<Conn> Connect(const std::string& path, std::chrono::nanoseconds timeout) {
  auto fail = [&](const Error& cause) { return Errorf("dial unix %s: %w", path, cause); };
  auto addr = MakeAddr(path);
  if (!addr) return fail(addr.error());
  int type = SOCK_STREAM | SOCK_CLOEXEC | (timeout.count() <= 0 ? SOCK_NONBLOCK : 0);
  fs::Fd fd(::socket(AF_UNIX, type, 0));
  if (!fd) return fail(fs::SysError("socket", errno));
  if (timeout.count() > 0) {
    // A unix connect waits for room in the listener's queue for as long
    // as the send timeout allows.
    auto us = std::chrono::ceil<std::chrono::microseconds>(timeout).count();
    timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
    if (::setsockopt(fd.Get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
      return fail(fs::SysError("setsockopt", errno));
    }
  }
  int r;
  do {
    r = ::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&addr->sa), addr->len);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    int err = errno;
    if (err == EAGAIN || err == EINPROGRESS) {
      return fail(Errorf("connect: %w", ErrTimeout));
    }
    return fail(fs::SysError("connect", err));
  }
  timeval none{};
  (void)::setsockopt(fd.Get(), SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
  return Conn(std::move(fd));
}

Result<Cred> PeerCred(int fd) {
  ucred uc{};
  socklen_t len = sizeof uc;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &uc, &len) != 0) {
    return fs::SysError("getsockopt SO_PEERCRED", errno);
  }
  return Cred{uc.uid, uc.gid, uc.pid};
}

}  // namespace hv::net
