// The client's configuration and state folders.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/fmt/fmt.h"
#include "base/fs/dirs.h"
#include "base/fs/fs.h"
#include "base/fs/path.h"
#include "tools/havelo-cli/internal/identity/identity.h"

namespace hv::cli::identity {
namespace {

// HOME through env, else the process's own home; "" leaves paths relative.
std::string Home(const Env& env) {
  if (std::string home = env("HOME"); !home.empty()) return home;
  auto home = fs::HomeDir();
  return home ? *home : std::string();
}

// Inside an instance: a name in the shared temporary folder.
std::string SharedStateDir() { return fs::Join(fs::TempDir(), "havelo-" + std::to_string(::getuid())); }

// The folder as this user's own private one: made 0700 when missing,
// narrowed to 0700 when wider, refused when it is a link, not a folder,
// or another user's. In a sticky temporary folder no one else can move it
// away once it is ours, so a check before use holds.
Status EnsureOwnFolder(const std::string& dir) {
  auto info = fs::Lstat(dir);
  if (!info && fs::IsNotExist(info.error())) {
    // Whoever wins a race to make it is checked below.
    HV_TRY(fs::MkdirPrivate(dir));
    info = fs::Lstat(dir);
  }
  if (!info) return info.error();
  if (info->IsSymlink()) return Errorf("state folder %s is a symbolic link; refusing to use it", dir);
  if (!info->IsDir()) return Errorf("state folder %s is not a folder; refusing to use it", dir);
  if (info->uid != ::geteuid()) {
    return Errorf("state folder %s belongs to another user (uid %d); refusing to use it", dir, info->uid);
  }
  if (info->Perm() != 0700 && ::chmod(dir.c_str(), 0700) != 0) return fs::PathErr("chmod", dir, errno);
  return Ok();
}

}  // namespace

std::string ConfigDir(const Env& env) {
  if (std::string dir = env("HAVELO_CONFIG_DIR"); !dir.empty()) return dir;
  if (std::string xdg = env("XDG_CONFIG_HOME"); !xdg.empty()) return fs::Join(xdg, "havelo");
  return fs::Join(Home(env), ".config", "havelo");
}

std::string StateDir(const Env& env) {
  if (std::string dir = env("HAVELO_STATE_DIR"); !dir.empty()) return dir;
  if (InInstance(env)) return SharedStateDir();
  if (std::string xdg = env("XDG_STATE_HOME"); !xdg.empty()) return fs::Join(xdg, "havelo");
  return fs::Join(Home(env), ".local", "state", "havelo");
}

Result<std::string> PrepareStateDir(const Env& env) {
  if (!env("HAVELO_STATE_DIR").empty() || !InInstance(env)) return StateDir(env);
  std::string dir = SharedStateDir();
  HV_TRY(EnsureOwnFolder(dir));
  return dir;
}

}  // namespace hv::cli::identity
