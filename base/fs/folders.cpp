#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/fs/fd.h"
#include "base/fs/fs.h"
#include "base/fs/mkdir.h"
#include "base/fs/path.h"

namespace hv::fs {

namespace {

constexpr mode_t kPrivateDir = 0700;

bool IsDirAt(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The entries of an open folder stream, without "." and "..".
Result<std::vector<std::string>> ListNames(DIR* dir, const std::string& shown) {
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* ent = ::readdir(dir)) {
    std::string_view n = ent->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  if (errno != 0) return PathErr("readdir", shown, errno);
  return names;
}

// Removes name (below the folder parentFd) and, if it is a folder, all it
// holds. Symbolic links are removed, never followed.
Status RemoveAt(int parentFd, const char* name, const std::string& shown) {
  if (::unlinkat(parentFd, name, 0) == 0 || errno == ENOENT) return Ok();
  if (errno != EISDIR) return PathErr("unlinkat", shown, errno);

  int fd = ::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return Ok();
    return PathErr("openat", shown, errno);
  }
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    int e = errno;
    ::close(fd);
    return PathErr("fdopendir", shown, e);
  }
  // Read the whole listing first: removing entries while reading leaves
  // the position unspecified.
  auto names = ListNames(dir, shown);
  Status status = Ok();
  if (!names.has_value()) status = names.error();
  for (size_t i = 0; status.has_value() && i < names->size(); i++) {
    const std::string& n = (*names)[i];
    status = RemoveAt(::dirfd(dir), n.c_str(), shown + "/" + n);
  }
  ::closedir(dir);
  HV_TRY(std::move(status));
  if (::unlinkat(parentFd, name, AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return PathErr("unlinkat", shown, errno);
  }
  return Ok();
}

// Creates what is missing of path, parents first, each with `mode`; with
// `exact` the umask is undone by a chmod. `tighten` makes an existing path
// `mode` too.
Status MakeFolders(std::string_view pathIn, mode_t mode, bool exact, bool tighten) {
  const std::string path = Clean(pathIn);
  // Walk up to the deepest folder that exists, noting what is missing.
  std::vector<std::string> missing;
  for (std::string cur = path;;) {
    struct stat st {};
    if (::stat(cur.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return PathErr("mkdir", cur, ENOTDIR);
      if (missing.empty() && tighten && (st.st_mode & 07777) != mode && ::chmod(cur.c_str(), mode) != 0) {
        return PathErr("chmod", cur, errno);
      }
      break;
    }
    if (errno != ENOENT) return PathErr("mkdir", cur, errno);
    missing.push_back(cur);
    std::string parent = Dir(cur);
    if (parent == cur) break;
    cur = std::move(parent);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), mode) != 0) {
      // Someone else made it in the meantime; it is theirs, mode and all.
      if (errno == EEXIST && IsDirAt(*it)) continue;
      return PathErr("mkdir", *it, errno);
    }
    // The umask may have taken bits away; the mode is meant exactly.
    if (exact && ::chmod(it->c_str(), mode) != 0) return PathErr("chmod", *it, errno);
  }
  return Ok();
}

}  // namespace

Status MkdirPrivate(std::string_view path, ExistingMode existing) {
  return MakeFolders(path, kPrivateDir, true, existing == ExistingMode::Tighten);
}

Status MkdirAll(std::string_view path, uint32_t perm) {
  return MakeFolders(path, static_cast<mode_t>(perm & 07777), false, false);
}

Result<std::vector<std::string>> ReadDirNames(std::string_view pathIn) {
  const std::string path(pathIn);
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return PathErr("open", path, errno);
  auto names = ListNames(dir, path);
  ::closedir(dir);
  if (names.has_value()) std::sort(names->begin(), names->end());
  return names;
}

Status Remove(std::string_view pathIn) {
  const std::string path(pathIn);
  if (::unlink(path.c_str()) == 0) return Ok();
  int err = errno;
  if (::rmdir(path.c_str()) == 0) return Ok();
  // rmdir's reason matters unless the path was not a folder at all.
  if (errno != ENOTDIR) err = errno;
  return PathErr("remove", path, err);
}

Status RemoveIfExists(std::string_view path) {
  Status st = Remove(path);
  if (!st.has_value() && IsNotExist(st.error())) return Ok();
  return st;
}

Status RemoveAll(std::string_view pathIn) {
  if (pathIn.empty()) return Ok();
  const std::string path(pathIn);
  std::string last = Base(path);
  // "x/." and "x/.." name a folder through itself or its parent; refuse
  // rather than guess which one the caller meant.
  if (last == "." || last == "..") return PathErr("RemoveAll", path, EINVAL);
  return RemoveAt(AT_FDCWD, path.c_str(), path);
}

}  // namespace hv::fs
