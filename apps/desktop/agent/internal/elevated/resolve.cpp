/*
 * Turns the name of a command into the full path to run. ResolveSystem builds the function that
 * does so: on Windows it hands bare names to ResolveWindows, which knows a short list and looks at
 * the disk through a WindowsView; elsewhere it searches the given folders in order and passes the
 * first hit to CheckOwned.
 */
#include <fnmatch.h>

#include <algorithm>

#include "apps/desktop/agent/internal/elevated/helper.h"
#include "base/fmt/fmt.h"
#include "base/fs/fs.h"
#include "base/text/text.h"

namespace hv::agentd::elevated {

const std::vector<std::string>& SystemDirs() {
  static const std::vector<std::string> dirs = {"/usr/sbin", "/usr/bin", "/sbin", "/bin"};
  return dirs;
}

Result<std::string> CheckOwned(std::string_view path) {
  auto info = fs::Stat(path);
  if (!info) return Errorf("elevated: %s: %w", path, info.error());
  // 0022 holds the write bits of group and others: 0775 leaves 0020 and is refused, 0755 leaves 0
  // and passes.
  if ((info->mode & 0022) != 0) return Errorf("elevated: %s is writable by group or others", path);
  if (info->uid != 0) return Errorf("elevated: %s is not owned by root", path);
  return std::string(path);
}

WindowsView SystemWindows() {
  WindowsView view;
  view.list = [](const std::string& dir) {
    // A folder that cannot be read lists as empty, so winget is then reported as not installed.
    return fs::ReadDirNames(dir).value_or(std::vector<std::string>{});
  };
  view.isFile = [](const std::string& path) {
    auto info = fs::Stat(path);
    return info && !info->IsDir();
  };
  return view;
}

Result<std::string> ResolveWindows(const WindowsView& view, std::string_view name) {
  // Lower case serves the comparison only; the path keeps the caller's spelling, so "Netsh" ends
  // in "\System32\Netsh.exe".
  const std::string lower = text::ToLower(name);
  if (lower == "sc.exe" || lower == "cmd.exe" || lower == "pnputil" || lower == "netsh") {
    std::string path = view.systemRoot + "\\System32\\" + std::string(name);
    if (!lower.ends_with(".exe")) path += ".exe";
    return path;
  }
  if (lower == "winget") {
    // Installed for all users, the App Installer's x64 copies sit side by
    // side, one folder per version; the last by name is taken.
    const std::string apps = view.programFiles + "\\WindowsApps";
    std::vector<std::string> found;
    for (const std::string& entry : view.list(apps)) {
      if (::fnmatch("Microsoft.DesktopAppInstaller_*_x64__8wekyb3d8bbwe", entry.c_str(), 0) != 0) continue;
      std::string path = apps + "\\" + entry + "\\winget.exe";
      // A matching folder without winget.exe in it is passed over.
      if (view.isFile(path)) found.push_back(std::move(path));
    }
    if (found.empty()) return Error("elevated: winget (App Installer) is not installed for all users");
    return *std::max_element(found.begin(), found.end());
  }
  return Errorf("elevated: %s is not an allowed system command", name);
}

Resolver ResolveSystem(std::string_view system, std::vector<std::string> dirs, WindowsView view) {
  bool windows = system == "windows";
  // The function owns its folders and view and holds a bool in place of the system name, so it can
  // outlive the arguments.
  return [windows, dirs = std::move(dirs),
          view = std::move(view)](std::string_view name) -> Result<std::string> {
    // A name with a separator is never searched for: "/usr/bin/env" goes straight to the owner
    // check, "bin/env" is refused.
    if (name.find_first_of("/\\") != std::string_view::npos) {
      if (name[0] == '/') return CheckOwned(name);
      return Errorf("elevated: relative command path %q", name);
    }
    if (windows) return ResolveWindows(view, name);
    for (const std::string& dir : dirs) {
      std::string path = dir + "/" + std::string(name);
      // Only the first hit counts: a later, safe copy never excuses it.
      if (fs::Exists(path)) return CheckOwned(path);
    }
    return Errorf("elevated: %s is not installed in a system directory", name);
  };
}

}  // namespace hv::agentd::elevated
