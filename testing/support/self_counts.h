// For tests: what this process holds, to show that something stays flat
// under load. Header only; never used by a program.
#pragma once

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>

namespace hv::testsupport {

// Threads of this process alive now.
inline size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) n++;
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
