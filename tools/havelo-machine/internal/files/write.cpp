#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/fmt/fmt.h"
#include "base/fs/fd.h"
#include "base/fs/fs.h"
#include "base/fs/path.h"
#include "tools/havelo-machine/internal/files/files.h"

namespace hv::machine::files {

namespace {

bool IsDirNoFollow(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates dir and its missing ancestors with 0755 (under the creation
// mask). The path is already resolved, so a symbolic link still in it is
// dangling: it counts as a file in the way, never as a folder to follow,
// or a link pointing outside would have folders made at its target.
Status MkdirAll(const std::string& dir) {
  std::vector<std::string> missing;
  std::string cur = dir;
  while (!IsDirNoFollow(cur)) {
    missing.push_back(cur);
    const std::string parent = fs::Dir(cur);
    if (parent == cur) break;
    cur = parent;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0755) == 0) continue;
    const int err = errno;
    if (err == EEXIST && IsDirNoFollow(*it)) continue;
    return fs::PathErr("mkdir", *it, err == EEXIST ? ENOTDIR : err);
  }
  return Ok();
}

Status PWriteAll(int fd, std::string_view data, int64_t offset, const std::string& path,
                 size_t* written) {
  size_t done = 0;
  Status st = Ok();
  while (done < data.size()) {
    ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done,
                         static_cast<off_t>(offset) + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      st = fs::PathErr("write", path, n < 0 ? errno : EIO);
      break;
    }
    done += static_cast<size_t>(n);
  }
  *written = done;
  return st;
}

// Writes at the offset or the end without truncating, creating the file
// with perm when missing. The final component is opened without following
// a link: a dangling link inside a granted folder would otherwise create
// its target wherever it points.
Result<int64_t> WriteInPlace(const std::string& real, std::string_view data, const WriteOptions& opts,
                             uint32_t perm) {
  if (opts.offset && *opts.offset < 0) return fs::PathErr("write", real, EINVAL);
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (opts.append ? O_APPEND : 0);
  fs::Fd fd(::open(real.c_str(), flags, static_cast<mode_t>(perm)));
  if (!fd) {
    if (errno == ELOOP) return Errorf("open %s: refusing to follow a symbolic link", real);
    return fs::PathErr("open", real, errno);
  }
  size_t written = 0;
  Status st = opts.append ? fs::WriteAll(fd.Get(), data, real, &written)
                          : PWriteAll(fd.Get(), data, *opts.offset, real, &written);
  Status closed = fd.Close(real);
  if (!st) return st.error();
  if (!closed) return closed.error();
  return static_cast<int64_t>(written);
}

}  // namespace

Result<int64_t> Write(std::string_view path, std::string_view data, const WriteOptions& opts,
                      const Scope& scope) {
  std::string real = HV_TRY(Resolve(path, Access::Write, scope));
  if (opts.mkdirs) {
    HV_TRY(MkdirAll(fs::Dir(real)));
    real = HV_TRY(Resolve(path, Access::Write, scope));
  }
  struct stat st {};
  const bool exists = ::lstat(real.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) return Error("is a directory");
  // Without a mode asked for, a rewrite keeps the file's permission.
  uint32_t perm = 0644;
  if (opts.mode != 0) {
    perm = opts.mode;
  } else if (exists && S_ISREG(st.st_mode)) {
    perm = st.st_mode & 0777;
  }

  if (opts.offset || opts.append) return WriteInPlace(real, data, opts, perm);
  fs::AtomicWriteOptions atomic;
  atomic.tempPrefix = ".hvm-write-";
  atomic.withBaseName = false;
  HV_TRY(fs::WriteFileAtomic(real, data, perm, atomic));
  return static_cast<int64_t>(data.size());
}

}  // namespace hv::machine::files
