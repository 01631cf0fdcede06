#include "base/fs/wait.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>

#include "base/fmt/fmt.h"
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

Result<std::string> ReadFileOrStream(const rt::ContextPtr& ctx, std::string_view pathIn, size_t limit) {
  const std::string path(pathIn);
  // Not blocking: a fifo's open returns at once instead of waiting for a
  // writer, and every wait below is one that ctx ends. O_NOCTTY so that a
  // terminal named here never becomes the controlling one. The flag is
  // this open's own: whoever else reads the pipe or terminal is untouched.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.Valid()) return PathErr("open", path, errno);
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return PathErr("stat", path, errno);
  if (S_ISDIR(st.st_mode)) return PathErr("read", path, EISDIR);
  if (S_ISREG(st.st_mode)) return ReadOpened(fd, path, limit);
  if (!S_ISFIFO(st.st_mode) && !S_ISCHR(st.st_mode)) {
    return Errorf("read %s: not a regular file, pipe or character device", path);
  }
  CancelFd cancel = HV_TRY(CancelFd::Watch(ctx));
  const size_t cap = limit == std::numeric_limits<size_t>::max() ? limit : limit + 1;
  std::string out;
  char buf[64 * 1024];
  // Waited for before each read: a fifo nobody has opened for writing
  // reads as its end, but polls as nothing yet, until a writer has come.
  while (out.size() < cap) {
    Ready ready = HV_TRY(WaitFd(fd.Get(), POLLIN, cancel.Get(), Forever()));
    if (ready == Ready::Canceled) return ctx->Err().error();
    ssize_t n = ::read(fd.Get(), buf, std::min(sizeof buf, cap - out.size()));
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return PathErr("read", path, errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  if (out.size() > limit) return TooLargeErr(path, limit);
  return out;
}

Status SetNonBlocking(int fd, bool on) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return SysError("fcntl", errno);
  int want = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (want != flags && ::fcntl(fd, F_SETFL, want) < 0) return SysError("fcntl", errno);
  return Ok();
}

}  // namespace hv::fs
