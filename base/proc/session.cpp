#include <dirent.h>

#include <string>

#include "base/fs/fs.h"
#include "base/proc/proc.h"
#include "base/proc/procfs.h"

namespace hv::proc {

using internal::Number;

std::optional<ProcStat> ParseStat(std::string_view stat) {
  ProcStat out;
  size_t open = stat.find(" (");
  // The command name is in parentheses and may itself hold spaces and ')'.
  size_t close = stat.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  if (!Number(stat.substr(0, open), out.pid)) return std::nullopt;
  std::string_view rest = stat.substr(close + 1);
  // The fields after the name, counted from the state: 0 state, 1 ppid,
  // 2 pgrp, 3 session, 19 starttime.
  for (int field = 0; field <= 19; ++field) {
    size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(start);
    std::string_view value = rest.substr(0, rest.find(' '));
    rest.remove_prefix(value.size());
    bool ok = true;
    switch (field) {
      case 0:
        ok = value.size() == 1;
        out.state = value[0];
        break;
      case 1: ok = Number(value, out.ppid); break;
      case 2: ok = Number(value, out.pgrp); break;
      case 3: ok = Number(value, out.session); break;
      case 19: ok = Number(value, out.start); break;
      default: break;
    }
    if (!ok) return std::nullopt;
  }
  return out;
}

std::vector<ProcStat> ProcessTable() {
  std::vector<ProcStat> out;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return out;
  while (dirent* e = ::readdir(dir)) {
    pid_t pid = 0;
    std::string_view name = e->d_name;
    if (!Number(name, pid)) continue;
    // A process that ended in between simply is not there.
    auto stat = fs::ReadFileLimit("/proc/" + std::string(name) + "/stat", 4096);
    if (!stat) continue;
    if (auto parsed = ParseStat(*stat)) out.push_back(*parsed);
  }
  ::closedir(dir);
  return out;
}

std::vector<pid_t> SessionMembers(pid_t sid) {
  std::vector<pid_t> out;
  if (sid <= 0) return out;
  for (const ProcStat& p : ProcessTable()) {
    if (p.session == sid) out.push_back(p.pid);
  }
  return out;
}

}  // namespace hv::proc
