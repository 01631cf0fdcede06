/*
 * Replaces, opens, reads and describes files through POSIX calls. A replacement goes through a
 * temporary in the target's folder: fill, sync, close, rename, then sync the folder, in that
 * order. The readers share two steps, an open that decides which links and file kinds are accepted
 * and ReadOpened, which applies the cap. File kinds are checked with fstat on the open descriptor,
 * so the file that was checked is the file that is used.
 */
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cerrno>
#include <limits>

#include "base/fmt/fmt.h"
#include "base/fs/fd.h"
#include "base/fs/fs.h"
#include "base/fs/path.h"

namespace hv::fs {

namespace {

// A name part that makes collisions unlikely; O_EXCL makes them harmless.
std::string TempSuffix() {
  static std::atomic<uint64_t> counter{0};
  uint64_t r = 0;
  // GRND_NONBLOCK makes getrandom fail rather than wait when the kernel's pool is not ready. The
  // fallback then mixes process id, a counter and the clock.
  if (getrandom(&r, sizeof r, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof r)) {
    r = (static_cast<uint64_t>(getpid()) << 32) ^ counter.fetch_add(1) ^
        static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  // Zero padding fixes the width at 16 digits, which the length calculation in WriteFileAtomic
  // counts on.
  return Sprintf("%016x", r);
}

// Writes and syncs the already created temporary; closes fd either way.
Status FillTemp(Fd fd, const std::string& tmp, std::string_view data, uint32_t mode) {
  // The mask drops the file type, so a full st_mode such as 0100644 becomes 0644.
  if (::fchmod(fd.Get(), static_cast<mode_t>(mode & 07777)) != 0) {
    return PathErr("chmod", tmp, errno);
  }
  HV_TRY(WriteAll(fd.Get(), data, tmp));
  // The data must be on disk before the rename; otherwise a crash could leave the final name
  // pointing at incomplete content.
  HV_TRY(Sync(fd.Get(), tmp));
  return fd.Close(tmp);
}

FileInfo InfoOf(const struct stat& st) {
  FileInfo info;
  info.mode = st.st_mode;
  info.size = st.st_size;
  info.uid = st.st_uid;
  info.modTime =
      std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return info;
}

}  // namespace

Status WriteFileAtomic(std::string_view pathIn, std::string_view data, uint32_t mode,
                       const AtomicWriteOptions& opts) {
  const std::string path = Clean(pathIn);
  const std::string dir = Dir(path);
  // The temporary's name must fit NAME_MAX even when the target's does
  // exactly: prefix + base + separator + 16 hex digits, the base cut as
  // needed.
  const size_t room = NAME_MAX - 16 - opts.tempPrefix.size() - opts.tempSeparator.size();
  const std::string prefix = Join(
      dir, opts.withBaseName
               ? std::string(opts.tempPrefix) + Base(path).substr(0, room) + std::string(opts.tempSeparator)
               : std::string(opts.tempPrefix));

  std::string tmp;
  Fd fd;
  for (int attempt = 0; !fd.Valid(); attempt++) {
    tmp = prefix + TempSuffix();
    fd.Reset(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    // Only a name collision is retried, with a new suffix, for at most 101 opens. Reset closes
    // nothing while fd is invalid, so errno still comes from open.
    if (!fd.Valid() && (errno != EEXIST || attempt >= 100)) return PathErr("open", tmp, errno);
  }

  Status filled = FillTemp(std::move(fd), tmp, data, mode);
  if (filled.has_value() && ::rename(tmp.c_str(), path.c_str()) != 0) {
    filled = PathErr("rename", path, errno);
  }
  if (!filled.has_value()) {
    ::unlink(tmp.c_str());
    return filled;
  }
  // The rename has already happened, so an error from here means that path holds the new data but
  // its folder entry may not be durable.
  return SyncDir(dir);
}

namespace {

Result<Fd> OpenForReading(const std::string& path, int flags) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | flags));
  if (!fd.Valid()) {
    // Saved first, because building a message may change errno. ELOOP means a refused link only
    // when O_NOFOLLOW was given; without it, it reports too many links on the way.
    const int err = errno;
    if (err == ELOOP && (flags & O_NOFOLLOW) != 0) {
      return WithSentinel(Sprintf("open %s: refusing to follow a symbolic link", path), ErrSymlink);
    }
    return PathErr("open", path, err);
  }
  return fd;
}

}  // namespace

Result<std::string> ReadOpened(const Fd& fd, std::string_view path, size_t limit) {
  // One byte beyond the limit is enough to tell that there is more: with limit 10 the loop stops
  // at 11 bytes and the size check fails. The largest size_t is left alone, since adding 1 would
  // wrap to 0 and read nothing.
  const size_t cap = limit == std::numeric_limits<size_t>::max() ? limit : limit + 1;
  std::string out;
  struct stat st {};
  // The size is only a hint for reserving memory. Files in /proc may report 0 and still have
  // content, so the loop reads until read returns 0.
  if (::fstat(fd.Get(), &st) == 0 && st.st_size > 0) {
    out.reserve(std::min(cap, static_cast<size_t>(st.st_size)));
  }
  char buf[64 * 1024];
  while (out.size() < cap) {
    size_t want = std::min(sizeof buf, cap - out.size());
    ssize_t n = ::read(fd.Get(), buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathErr("read", path, errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  if (out.size() > limit) {
    return TooLargeErr(path, limit);
  }
  return out;
}

namespace {

// Non-blocking, so that a fifo's open returns at once; the flag means
// nothing to the regular file that is all these ever give back. A fifo,
// socket, device or folder in a program's own file's place yields nothing
// anyone wrote there on purpose.
Result<Fd> OpenRegular(const std::string& path, int followFlag) {
  Fd fd = HV_TRY(OpenForReading(path, followFlag | O_NONBLOCK | O_NOCTTY));
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return Errorf("read %s: not a regular file", path);
  }
  return fd;
}

}  // namespace

Result<Fd> OpenRegularNoFollow(std::string_view path) { return OpenRegular(std::string(path), O_NOFOLLOW); }

namespace {

Result<Fd> OpenAppend(const std::string& path, int access, uint32_t perm) {
  // A fifo without a reader fails the open (ENXIO) instead of waiting for
  // one; with a reader it opens and is refused below.
  Fd fd(::open(path.c_str(), access | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY,
               static_cast<mode_t>(perm & 07777)));
  if (!fd.Valid()) {
    const int err = errno;
    if (err == ELOOP)
      return WithSentinel(Sprintf("open %s: refusing to follow a symbolic link", path), ErrSymlink);
    // Opening a folder for writing gives EISDIR, so it gets the same message as the kinds that
    // fstat rejects below.
    if (err == ENXIO || err == EISDIR) return Errorf("open %s: not a regular file", path);
    return PathErr("open", path, err);
  }
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return Errorf("open %s: not a regular file", path);
  }
  return fd;
}

}  // namespace

Result<Fd> OpenAppendRegular(std::string_view path, uint32_t perm) {
  return OpenAppend(std::string(path), O_WRONLY, perm);
}

Result<Fd> OpenReadAppendRegular(std::string_view path, uint32_t perm) {
  return OpenAppend(std::string(path), O_RDWR, perm);
}

Result<std::string> ReadFileLimit(std::string_view pathIn, size_t limit) {
  // A string_view need not end in a NUL byte, which open requires, hence the copy.
  const std::string path(pathIn);
  Fd fd = HV_TRY(OpenForReading(path, 0));
  return ReadOpened(fd, path, limit);
}

Result<std::string> ReadRegularNoFollow(std::string_view pathIn, size_t limit) {
  const std::string path(pathIn);
  Fd fd = HV_TRY(OpenRegularNoFollow(path));
  return ReadOpened(fd, path, limit);
}

Result<std::string> ReadFile(std::string_view path) {
  return ReadFileLimit(path, std::numeric_limits<size_t>::max());
}

Result<std::string> ReadLink(std::string_view pathIn) {
  const std::string path(pathIn);
  std::string target(PATH_MAX, '\0');
  ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
  if (n < 0) return PathErr("readlink", path, errno);
  // readlink cuts a long target without saying so, so a result that fills the whole buffer cannot
  // be told from a cut one and is refused.
  if (static_cast<size_t>(n) >= target.size()) return PathErr("readlink", path, ENAMETOOLONG);
  target.resize(static_cast<size_t>(n));
  return target;
}

bool FileInfo::IsDir() const { return S_ISDIR(mode); }
bool FileInfo::IsRegular() const { return S_ISREG(mode); }
bool FileInfo::IsSymlink() const { return S_ISLNK(mode); }

Result<FileInfo> Stat(std::string_view pathIn) {
  const std::string path(pathIn);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return PathErr("stat", path, errno);
  return InfoOf(st);
}

Result<FileInfo> Lstat(std::string_view pathIn) {
  const std::string path(pathIn);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return PathErr("lstat", path, errno);
  return InfoOf(st);
}

bool Exists(std::string_view pathIn) {
  const std::string path(pathIn);
  struct stat st {};
  // stat follows links, so a link whose target is gone counts as not existing.
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace hv::fs
