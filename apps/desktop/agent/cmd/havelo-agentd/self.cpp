// Where the program lives, and the desktop application that belongs to it.
#include <unistd.h>

#include "apps/desktop/agent/cmd/havelo-agentd/app.h"
#include "base/fs/fs.h"
#include "base/fs/path.h"
#include "base/fs/system.h"

namespace hv::agentd::cmd {

// Locates the running program through the /proc/self/exe link and derives from it the folder it
// lives in and the path of the desktop application. ExecutablePath answers an empty string when it
// finds no path, which SelfDir turns into ".".
std::string ExecutablePath() {
  auto link = fs::ReadLink("/proc/self/exe");
  if (!link || link->empty()) return "";
  std::string exe = std::move(*link);
  if (fs::IsAbs(exe)) return exe;
  if (exe.starts_with("./")) exe.erase(0, 2);
  auto abs = fs::Abs(exe);
  return abs ? *abs : "";
}

std::string SelfDir() {
  std::string exe = ExecutablePath();
  if (exe.empty()) return ".";
  if (auto real = fs::RealPath(exe)) exe = *real;
  return fs::Dir(exe);
}

// For selfDir /a/b/c, darwin gives MacOS/havelo under /a, while the other systems give a file
// directly in /a/b.
std::string AppPathFor(std::string_view system, std::string_view selfDir) {
  if (system == "darwin") return fs::Join(selfDir, "..", "..", "MacOS", "havelo");
  if (system == "windows") return fs::Join(selfDir, "..", "havelo.exe");
  return fs::Join(selfDir, "..", "havelo");
}

std::string DefaultAppPath(std::string_view selfDir) { return AppPathFor(SystemName(), selfDir); }

}  // namespace hv::agentd::cmd
