#include "base/fs/wait.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "base/fs/fs.h"

namespace hv::fs {

Result<CancelFd> CancelFd::Watch(const rt::ContextPtr& ctx) {
  int efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (efd < 0) return SysError("eventfd", errno);
  auto w = std::make_shared<Shared>();
  w->fd = std::make_shared<Fd>(efd);
  if (ctx) {
    w->reg = ctx->OnDone([fd = w->fd] {
      uint64_t one = 1;
      // A full counter (impossible here) or EAGAIN still leaves it readable.
      [[maybe_unused]] ssize_t n = ::write(fd->Get(), &one, sizeof one);
    });
  }
  CancelFd c;
  c.watch_ = std::move(w);
  return c;
}

int PollTimeout(Deadline deadline) {
  if (deadline == Forever()) return -1;
  auto now = std::chrono::steady_clock::now();
  if (deadline <= now) return 0;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
  return left > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(left);
}

Result<Ready> WaitFd(int fd, short events, int cancelFd, Deadline deadline) {
  for (;;) {
    pollfd fds[2] = {{fd, events, 0}, {cancelFd, POLLIN, 0}};
    int n = ::poll(fds, cancelFd >= 0 ? 2 : 1, PollTimeout(deadline));
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("poll", errno);
    }
    // Cancellation wins over readiness so that an ended context is noticed
    // even on a busy descriptor.
    if (cancelFd >= 0 && fds[1].revents != 0) return Ready::Canceled;
    if (fds[0].revents != 0) return Ready::Fd;
    if (n == 0 && std::chrono::steady_clock::now() >= deadline) return Ready::Timeout;
  }
}

Status SetNonBlocking(int fd, bool on) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return SysError("fcntl", errno);
  int want = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (want != flags && ::fcntl(fd, F_SETFL, want) < 0) return SysError("fcntl", errno);
  return Ok();
}

}  // namespace hv::fs
