/*
 * Builds Unix socket addresses, using the path itself when it fits sun_path and otherwise a short
 * /proc/self/fd path through an open descriptor of its folder.
 */
#include "base/net/addr.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "base/fs/fs.h"

namespace hv::net {
namespace {

bool Fill(UnixAddr& a, const std::string& p) {
  // Keep room for the terminating NUL.
  if (p.empty() || p.size() >= sizeof a.sa.sun_path) return false;
  a.sa.sun_family = AF_UNIX;
  std::memcpy(a.sa.sun_path, p.data(), p.size());
  a.sa.sun_path[p.size()] = '\0';
  // Counts the bytes before sun_path, the path and its NUL, not the whole struct.
  a.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + p.size() + 1);
  return true;
}

}  // namespace

std::pair<std::string, std::string> SplitPath(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  if (slash == 0) return {"/", path.substr(1)};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

Result<UnixAddr> MakeAddr(const std::string& path) {
  UnixAddr a;
  // The kernel would end the path at an embedded NUL and use a different file.
  if (path.find('\0') != std::string::npos) return fs::SysError(EINVAL);
  if (Fill(a, path)) return a;
  auto [dir, name] = SplitPath(path);
  if (name.empty()) return fs::SysError(EINVAL);
  a.dir = fs::Fd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!a.dir) return fs::SysError(errno);
  // The returned address owns dir; closing it would invalidate this path.
  if (!Fill(a, "/proc/self/fd/" + std::to_string(a.dir.Get()) + "/" + name)) {
    return fs::SysError(ENAMETOOLONG);
  }
  return a;
}

}  // namespace hv::net
