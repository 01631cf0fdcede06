#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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

}  // namespace

Result<std::string> EnsureBackupDir(std::string_view stateDir) {
  std::string backupDir = std::string(stateDir) + "/backups";
  if (stateDir.empty() || stateDir[0] != '/')
    return Errorf("havelo-elevate: %s is not a plain directory", backupDir);
  std::vector<std::string> levels = Levels(backupDir);
  fs::Fd dir(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return fs::PathErr("open", "/", errno);
  std::string path;
  for (size_t i = 0; i < levels.size(); ++i) {
    path += "/" + levels[i];
    // The state folder and the backup folder must be root's alone.
    bool owned = i + 2 >= levels.size();
    dir = HV_TRY(OpenLevel(dir.Get(), levels[i], path, owned));
  }
  return backupDir;
}

}  // namespace hv::agentd::elevated
