#include <dirent.h>

#include <charconv>
#include <string>

#include "base/fs/fs.h"
#include "base/proc/proc.h"

namespace hv::proc {
namespace {

// The session id in /proc/<pid>/stat: the fourth field after the command
// name, which is in parentheses and may itself hold spaces and ')'.
std::optional<pid_t> SessionOf(std::string_view stat) {
  size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = stat.substr(close + 1);
  // state, ppid, pgrp, session
  for (int field = 0; field < 4; ++field) {
    size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(start);
    size_t end = rest.find(' ');
    std::string_view value = rest.substr(0, end);
    if (field == 3) {
      pid_t sid = 0;
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), sid);
      if (ec != std::errc() || p != value.data() + value.size()) return std::nullopt;
      return sid;
    }
    if (end == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(end);
  }
  return std::nullopt;
}

}  // namespace

std::vector<pid_t> SessionMembers(pid_t sid) {
  std::vector<pid_t> out;
  if (sid <= 0) return out;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return out;
  while (dirent* e = ::readdir(dir)) {
    pid_t pid = 0;
    std::string_view name = e->d_name;
    auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc() || p != name.data() + name.size()) continue;
    // A process that ended in between simply is not a member.
    auto stat = fs::ReadFileLimit("/proc/" + std::string(name) + "/stat", 4096);
    if (!stat) continue;
    if (SessionOf(*stat) == sid) out.push_back(pid);
  }
  ::closedir(dir);
  return out;
}

}  // namespace hv::proc
