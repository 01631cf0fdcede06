// For tests and benchmarks: what this process holds, to show that
// something stays flat under load, and which threads it runs. Header
// only; never used by a program.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace hv::testsupport {

// The ids of this process's threads alive now, as gettid gives them; empty
// when they cannot be listed (a live process has at least one).
inline std::vector<pid_t> ThreadIDs() {
  std::vector<pid_t> tids;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end;
       it.increment(ec)) {
    tids.push_back(static_cast<pid_t>(std::atoi(it->path().filename().c_str())));
  }
  if (ec) tids.clear();
  return tids;
}

// Threads of this process alive now; throws when they cannot be listed, so
// that a test fails rather than compares nothing.
inline size_t ThreadCount() {
  const size_t n = ThreadIDs().size();
  if (n == 0) throw std::runtime_error("the threads of this process cannot be listed");
  return n;
}

// Memory mappings of this process (thread stacks among them).
inline size_t MapCount() {
  std::ifstream maps("/proc/self/maps");
  size_t n = 0;
  for (std::string line; std::getline(maps, line);) n++;
  return n;
}

}  // namespace hv::testsupport
