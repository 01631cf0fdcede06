/*
 * Takes an exclusive flock without waiting and ties it to the descriptor the object owns: Acquire
 * creates the lock file if needed, moves hand the lock on, and Unlock or destruction releases it
 * but leaves the file in place.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "base/fmt/fmt.h"
#include "base/fs/fd.h"
#include "base/fs/fs.h"

namespace hv::fs {

Result<FileLock> FileLock::Acquire(std::string_view pathIn) {
  std::string path(pathIn);
  fs::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, 0600));
  if (!fd.Valid()) {
    const int err = errno;
    if (err == ELOOP)
      return WithSentinel(Sprintf("open %s: refusing to follow a symbolic link", path), ErrSymlink);
    return PathErr("open", path, err);
  }
  int rc;
  // The lock belongs to this open of the file, so a second Acquire conflicts even within one
  // process. Only an interrupting signal retries.
  do {
    rc = ::flock(fd.Get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno == EWOULDBLOCK) {
      return WithSentinel(Sprintf("lock %s: held by another process", path), ErrLocked)
          .WithPayload(PathError{"lock", path, EWOULDBLOCK});
    }
    return PathErr("lock", path, errno);
  }
  return FileLock(std::move(fd), std::move(path));
}

FileLock::FileLock(FileLock&& other) noexcept = default;

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  // Without this check, self-assignment would unlock the lock it is meant to keep.
  if (this != &other) {
    Unlock();
    fd_ = std::move(other.fd_);
    path_ = std::move(other.path_);
  }
  return *this;
}

FileLock::~FileLock() { Unlock(); }

void FileLock::Unlock() {
  if (!fd_) return;
  // Closing alone would release it too, but not while a forked child still
  // holds a copy of the descriptor; unlock explicitly first.
  ::flock(fd_.Get(), LOCK_UN);
  fd_.Close();
}

}  // namespace hv::fs
