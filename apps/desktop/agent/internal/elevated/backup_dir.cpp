#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "apps/desktop/agent/internal/elevated/helper.h"
#include "base/fmt/fmt.h"
#include "base/fs/fd.h"
#include "base/fs/fs.h"

namespace hv::agentd::elevated {
namespace {

// The folder names of an absolute path, without empty ones.
std::vector<std::string> Levels(std::string_view path) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > pos) out.emplace_back(path.substr(pos, slash - pos));
    pos = slash + 1;
  }
  return out;
}

// Opens one level below `dir` without following it, making it first when
// it is missing, and checks what it is before anything goes below it.
Result<fs::Fd> OpenLevel(int dir, const std::string& name, const std::string& path, bool owned) {
  if (::mkdirat(dir, name.c_str(), 0700) != 0 && errno != EEXIST) return fs::PathErr("mkdir", path, errno);
  // O_PATH with O_NOFOLLOW gives the link itself when the level is one.
  fs::Fd fd(::openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fs::PathErr("open", path, errno);
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return fs::PathErr("lstat", path, errno);
  if (!S_ISDIR(st.st_mode)) return Errorf("havelo-elevate: %s is not a plain directory", path);
  if (!owned) return fd;
  if ((st.st_mode & 0022) != 0) return Errorf("havelo-elevate: %s is writable by group or others", path);
  if (st.st_uid != 0) return Errorf("havelo-elevate: %s is not owned by uid %d", path, 0);
  return fd;
}

// The state folder's parent with the system's links resolved (/var is a
// link to /private/var on some systems), for as much of it as exists; the
// missing rest is appended as it is and made by the walk.
Result<std::string> ResolveParent(const std::string& parent) {
  std::string rest;
  std::string head = parent;
  for (;;) {
    char buf[PATH_MAX];
    if (::realpath(head.c_str(), buf) != nullptr) {
      std::string resolved = buf;
      if (resolved == "/") resolved.clear();
      return resolved + rest;
    }
    if (errno != ENOENT) return fs::PathErr("realpath", head, errno);
    size_t slash = head.rfind('/');
    rest = head.substr(slash) + rest;
    head = slash == 0 ? "/" : head.substr(0, slash);
  }
}

}  // namespace

Result<std::string> EnsureBackupDir(std::string_view stateDir) {
  std::string state(stateDir);
  while (state.size() > 1 && state.back() == '/') state.pop_back();
  std::string backupDir = state + "/backups";
  size_t slash = state.rfind('/');
  if (state.empty() || state[0] != '/' || slash + 1 == state.size())
    return Errorf("havelo-elevate: %s is not a plain directory", backupDir);
  // Only our own folders must not be links; the folders above them are the
  // system's and are walked as they resolve now, still never through a link.
  std::string parent = HV_TRY(ResolveParent(slash == 0 ? "/" : state.substr(0, slash)));
  fs::Fd dir(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return fs::PathErr("open", "/", errno);
  std::string path;
  for (const std::string& level : Levels(parent)) {
    path += "/" + level;
    dir = HV_TRY(OpenLevel(dir.Get(), level, path, false));
  }
  // The state folder and the backup folder must be root's alone; they are
  // named as given, not as resolved.
  dir = HV_TRY(OpenLevel(dir.Get(), state.substr(slash + 1), state, true));
  dir = HV_TRY(OpenLevel(dir.Get(), "backups", backupDir, true));
  return backupDir;
}

}  // namespace hv::agentd::elevated
