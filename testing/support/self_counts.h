// For tests: what this process holds, to show that something stays flat
// under load. Header only; never used by a program.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

namespace hv::testsupport {

// The ids of this process's threads alive now, as gettid gives them; empty
// when they cannot be listed.
inline std::vector<pid_t> ThreadIDs() {
  std::vector<pid_t> tids;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    tids.push_back(static_cast<pid_t>(std::atoi(e.path().filename().c_str())));
  }
  return tids;
}

// Threads of this process alive now.
inline size_t ThreadCount() { return ThreadIDs().size(); }

// Memory mappings of this process (thread stacks among them).
inline size_t MapCount() {
  std::ifstream maps("/proc/self/maps");
  size_t n = 0;
  for (std::string line; std::getline(maps, line);) n++;
  return n;
}

}  // namespace hv::testsupport
