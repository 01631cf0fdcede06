// What the readers of /proc share; not for other packages.
#pragma once

#include <sys/types.h>

#include <charconv>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

namespace hv::proc::internal {

// The whole of `text` as a number in `base`.
template <class T>
bool Number(std::string_view text, T& out, int base = 10) {
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  return ec == std::errc() && p == text.data() + text.size() && !text.empty();
}

// Whether one of the descriptors of `pid` is the file whose stat() gives
// `dev` and `ino`; no when they cannot be read (the process has ended, or
// is another user's).
bool Opens(pid_t pid, dev_t dev, uint64_t ino);

// The processes that the /proc/locks text `locks` shows holding a flock()
// lock on the file whose stat() gives `dev` and `ino`, in the text's order.
// A line must name the inode; its device may differ from stat()'s (btrfs
// gives stat() a device of the subvolume, /proc/locks that of the whole
// file system), and then the line counts only when `opens(pid)` says the
// process has that very file open.
std::vector<pid_t> FlockHoldersIn(std::string_view locks, dev_t dev, uint64_t ino,
                                  const std::function<bool(pid_t)>& opens);

}  // namespace hv::proc::internal
