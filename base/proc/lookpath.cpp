#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/fmt/fmt.h"
#include "base/fs/fs.h"
#include "base/proc/proc.h"

namespace hv::proc {
namespace {

// Why `file` cannot be run, or nothing when it can.
std::optional<Error> FindExecutable(const std::string& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return fs::PathErr("stat", file, errno);
  if (S_ISDIR(st.st_mode)) return fs::SysError(EISDIR);
  // Checked with the effective ids, as exec will.
  if (::faccessat(AT_FDCWD, file.c_str(), X_OK, AT_EACCESS) == 0) return std::nullopt;
  int err = errno;
  if (err != ENOSYS && err != EPERM) return fs::SysError(err);
  if ((st.st_mode & 0111) != 0) return std::nullopt;
  return fs::SysError(EACCES);
}

Error LookError(std::string_view file, const Error& reason) {
  return Errorf("exec: %q: %w", file, reason);
}

}  // namespace

Result<std::string> LookPathIn(std::string_view file, std::string_view pathList) {
  std::string name(file);
  if (name.find('/') != std::string::npos) {
    if (auto err = FindExecutable(name)) return LookError(file, *err);
    return name;
  }
  size_t start = 0;
  while (!pathList.empty() && start <= pathList.size()) {
    size_t end = pathList.find(':', start);
    if (end == std::string_view::npos) end = pathList.size();
    std::string_view dir = pathList.substr(start, end - start);
    start = end + 1;
    // An empty entry means the current folder, as in a shell.
    std::string path(dir.empty() ? std::string_view(".") : dir);
    if (path.back() != '/') path += '/';
    path += name;
    if (FindExecutable(path)) continue;
    // A program found through "." or another relative folder depends on
    // where we happen to stand; refuse it rather than run a stranger.
    if (path[0] != '/') return LookError(file, ErrDot);
    return path;
  }
  return LookError(file, ErrNotFound);
}

Result<std::string> LookPath(std::string_view file) {
  const char* path = std::getenv("PATH");
  return LookPathIn(file, path != nullptr ? path : "");
}

}  // namespace hv::proc
