#include "apps/desktop/agent/internal/elevated/helper.h"
#include "base/fmt/fmt.h"
#include "base/fs/fs.h"

namespace hv::agentd::elevated {

const std::vector<std::string>& SystemDirs() {
  static const std::vector<std::string> dirs = {"/usr/sbin", "/usr/bin", "/sbin", "/bin"};
  return dirs;
}

Result<std::string> CheckOwned(std::string_view path) {
  auto info = fs::Stat(path);
  if (!info) return Errorf("elevated: %s: %w", path, info.error());
  if ((info->mode & 0022) != 0) return Errorf("elevated: %s is writable by group or others", path);
  if (info->uid != 0) return Errorf("elevated: %s is not owned by root", path);
  return std::string(path);
}

Resolver ResolveSystem(std::string_view system, std::vector<std::string> dirs) {
  if (system == "windows") {
    // This build carries no Windows program locations.
    return [](std::string_view name) -> Result<std::string> {
      return Errorf("elevated: %s is not an allowed system command", name);
    };
  }
  return [dirs = std::move(dirs)](std::string_view name) -> Result<std::string> {
    if (name.find_first_of("/\\") != std::string_view::npos) {
      if (name[0] == '/') return CheckOwned(name);
      return Errorf("elevated: relative command path %q", name);
    }
    for (const std::string& dir : dirs) {
      std::string path = dir + "/" + std::string(name);
      // Only the first hit counts: a later, safe copy never excuses it.
      if (fs::Exists(path)) return CheckOwned(path);
    }
    return Errorf("elevated: %s is not installed in a system directory", name);
  };
}

}  // namespace hv::agentd::elevated
