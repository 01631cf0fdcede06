// The client's configuration and state folders.
#include <unistd.h>

#include <string>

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

}  // namespace

std::string ConfigDir(const Env& env) {
  if (std::string dir = env("HAVELO_CONFIG_DIR"); !dir.empty()) return dir;
  if (std::string xdg = env("XDG_CONFIG_HOME"); !xdg.empty()) return fs::Join(xdg, "havelo");
  return fs::Join(Home(env), ".config", "havelo");
}

std::string StateDir(const Env& env) {
  if (std::string dir = env("HAVELO_STATE_DIR"); !dir.empty()) return dir;
  if (InInstance(env)) return fs::Join(fs::TempDir(), "havelo-" + std::to_string(::getuid()));
  if (std::string xdg = env("XDG_STATE_HOME"); !xdg.empty()) return fs::Join(xdg, "havelo");
  return fs::Join(Home(env), ".local", "state", "havelo");
}

}  // namespace hv::cli::identity
