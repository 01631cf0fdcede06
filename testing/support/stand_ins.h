// For tests: what may stand in a stored file's place that nobody wrote
// there on purpose, and how the stored-file reader refuses each. Header
// only; never used by a program.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hv::testsupport {

struct StandIn {
  const char* name;
  // Puts it at the path, where nothing is; false when that failed.
  bool (*make)(const std::string& path);
  // The start of the reader's error for it, "PATH" standing for the path.
  std::string refusal;
  // Whether it is refused by size: a reader without a cap reads it.
  bool bySize = false;

  std::string RefusalAt(const std::string& path) const {
    std::string out = refusal;
    out.replace(out.find("PATH"), 4, path);
    return out;
  }
};

// A fifo, a link to /dev/zero, a 200 MB file (sparse) and a folder.
inline std::vector<StandIn> StandIns() {
  return {
      {"a fifo", [](const std::string& p) { return ::mkfifo(p.c_str(), 0600) == 0; },
       "read PATH: not a regular file"},
      {"a link to /dev/zero", [](const std::string& p) { return ::symlink("/dev/zero", p.c_str()) == 0; },
       "open PATH: refusing to follow a symbolic link"},
      {"200 MB",
       [](const std::string& p) {
         const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
         const bool ok = fd >= 0 && ::ftruncate(fd, off_t{200} << 20) == 0;
         if (fd >= 0) ::close(fd);
         return ok;
       },
       "read PATH: file exceeds ", true},
      {"a folder", [](const std::string& p) { return ::mkdir(p.c_str(), 0700) == 0; },
       "read PATH: not a regular file"},
  };
}

// The one of StandIns() called `name`, for a table that gives each its own
// answer; none for a name it does not know.
inline std::optional<StandIn> StandInNamed(std::string_view name) {
  for (const StandIn& k : StandIns()) {
    if (name == k.name) return k;
  }
  return std::nullopt;
}

}  // namespace hv::testsupport
