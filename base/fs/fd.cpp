/*
 * Wraps raw descriptor calls in loops: a call cut short by a signal runs again, and other failures
 * become a PathErr from errno. Callers pass a plain int and keep ownership of it; the path serves
 * error reports only. Close is the exception, since it runs once whatever it returns.
 */
#include "base/fs/fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/fs/fs.h"

namespace hv::fs {

void Fd::Reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Status Fd::Close(std::string_view path) {
  if (fd_ < 0) return Ok();
  // Release sets fd_ to -1 before close runs, so the destructor finds nothing left and cannot
  // close a number the kernel has since handed to another file.
  if (::close(Release()) != 0) return PathErr("close", path, errno);
  return Ok();
}

Status WriteAll(int fd, std::string_view data, std::string_view path, size_t* written) {
  size_t done = 0;
  auto report = [&] {
    if (written != nullptr) *written = done;
  };
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that returns 0 sets no errno, so EIO stands in for it.
      int err = n < 0 ? errno : EIO;
      report();
      return PathErr("write", path, err);
    }
    done += static_cast<size_t>(n);
  }
  report();
  return Ok();
}

Result<size_t> Read(int fd, char* buf, size_t n, std::string_view path) {
  for (;;) {
    ssize_t got = ::read(fd, buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return PathErr("read", path, errno);
  }
}

Status Sync(int fd, std::string_view path) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return PathErr("sync", path, errno);
  }
  return Ok();
}

Status SyncData(int fd, std::string_view path) {
  while (::fdatasync(fd) != 0) {
    if (errno != EINTR) return PathErr("sync", path, errno);
  }
  return Ok();
}

Status SyncDir(std::string_view dir) {
  Fd fd(::open(std::string(dir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return PathErr("open", dir, errno);
  Status st = Sync(fd.Get(), dir);
  if (!st && ErrnoOf(st.error()) == EINVAL) return Ok();
  return st;
}

}  // namespace hv::fs
