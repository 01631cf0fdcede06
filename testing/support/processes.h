// The processes of this machine as /proc shows them, for tests that look
// for what they started or what a run left behind. A process that ends
// while it is read is passed over.
// Header only; never used by a program.
#pragma once

#include <sys/types.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "base/fs/fs.h"

namespace hv::testsupport {

struct ProcessEntry {
  pid_t pid = 0;
  pid_t ppid = 0;
  std::string cmdline;  // the arguments, each followed by '\0'; empty for a zombie
};

// Every process, or only the children of `parent` when it is given (their
// command lines are then the only ones read).
inline std::vector<ProcessEntry> Processes(pid_t parent = 0) {
  std::vector<ProcessEntry> out;
  auto names = fs::ReadDirNames("/proc");
  if (!names) return out;
  for (const std::string& name : *names) {
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // "pid (name) state ppid ...": the state letter and the parent follow
    // the name's last ')'.
    const std::string stat = fs::ReadFile("/proc/" + name + "/stat").value_or("");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 4 > stat.size()) continue;
    ProcessEntry p;
    p.pid = static_cast<pid_t>(std::atol(name.c_str()));
    p.ppid = static_cast<pid_t>(std::atol(stat.c_str() + close + 4));
    if (parent != 0 && p.ppid != parent) continue;
    p.cmdline = fs::ReadFile("/proc/" + name + "/cmdline").value_or("");
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace hv::testsupport
