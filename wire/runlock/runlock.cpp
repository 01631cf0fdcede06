/*
 * Turns a process id into a lock file's text and back, and tells whether the process named there
 * holds the lock now. The holder writes through its open descriptor, while readers go by path.
 * NamedHolder asks about the lock only once the text has parsed.
 */
#include "wire/runlock/runlock.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <limits>

#include "base/fs/fs.h"
#include "base/proc/proc.h"

namespace hv::wire::runlock {

namespace {

// The longest content: the largest id and the line feed, with room.
constexpr size_t kMaxContent = std::numeric_limits<pid_t>::digits10 + 3;

}  // namespace

std::string Content(pid_t pid) { return std::to_string(pid) + "\n"; }

std::optional<pid_t> ParseContent(std::string_view content) {
  // Two characters at least, so that digits below is not empty and front() is valid.
  if (content.size() < 2 || content.back() != '\n') return std::nullopt;
  std::string_view digits = content.substr(0, content.size() - 1);
  // from_chars takes a sign; the content never has one.
  if (digits.front() < '0' || digits.front() > '9') return std::nullopt;
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  // Refuses an overflow such as 2147483648, trailing characters as in "42 ", and zero.
  if (ec != std::errc() || end != digits.data() + digits.size() || pid <= 0) return std::nullopt;
  return pid;
}

Status WriteHolder(int fd, pid_t pid) {
  const std::string text = Content(pid);
  // Emptied first: "42\n" written over "1234567\n" would otherwise leave "42\n4567\n".
  if (::ftruncate(fd, 0) != 0) return fs::SysError("ftruncate", errno);
  ssize_t n = ::pwrite(fd, text.data(), text.size(), 0);
  if (n < 0) return fs::SysError("pwrite", errno);
  if (static_cast<size_t>(n) != text.size()) return fs::SysError("pwrite", EIO);
  return Ok();
}

std::optional<pid_t> ReadHolder(std::string_view path) {
  auto text = fs::ReadRegularNoFollow(path, kMaxContent);
  if (!text) return std::nullopt;
  return ParseContent(*text);
}

Result<std::optional<pid_t>> NamedHolder(std::string_view path) {
  std::optional<pid_t> named = ReadHolder(path);
  if (!named) return std::nullopt;
  const bool holds = HV_TRY(proc::HoldsFlock(*named, path));
  if (!holds) return std::nullopt;
  return named;
}

}  // namespace hv::wire::runlock
