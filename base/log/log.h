// The two log formats the programs write, and their files.
//
// Logger: structured lines for the machine agent,
//   time=2026-12-14T10:00:00.000+01:00 level=INFO msg="agent started" org=abc n=3
// PlainLogger: timestamped lines for the daemon,
//   2026/12/14 10:00:00 message
// Both write each line to standard error and then to their file (either may
// be absent), one write per line, one line at a time.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error/error.h"
#include "base/fmt/fmt.h"
#include "base/fs/fd.h"

namespace hv::log {

using Clock = std::function<std::chrono::system_clock::time_point()>;

// Files larger than these are moved aside when opened.
inline constexpr uint64_t kAgentLogLimit = 10485760;   // agent.log, 10 MiB
inline constexpr uint64_t kDaemonLogLimit = 5242880;   // agentd.log, 5 MiB
inline constexpr uint64_t kNoRotation = UINT64_MAX;

// A log file open for appending.
class File {
 public:
  // Opens path for appending, creating it with mode 0600 and its missing
  // folders with mode 0700. A file larger than rotateAbove bytes is first
  // renamed to path + ".1", replacing an older copy; a failed rename is
  // ignored and the file is appended to. Only a regular file is taken: a
  // link as the last component, a fifo (never waited on), a device or a
  // folder fails the open, and the caller logs without the file.
  static Result<std::unique_ptr<File>> Open(const std::string& path, uint64_t rotateAbove);

  File(const File&) = delete;
  File& operator=(const File&) = delete;

  const std::string& Path() const { return path_; }
  // One write(2) of data (continued only after a short write).
  Status Write(std::string_view data);

 private:
  File(fs::Fd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  fs::Fd fd_;
  std::string path_;
};

// Where a logger's lines go.
struct Destination {
  // Standard error, or another descriptor; -1 for none. Not closed.
  int stderrFd = STDERR_FILENO;
  // The log file, or none.
  std::shared_ptr<File> file;
  // Wall time; the system clock when empty.
  Clock clock;
};

namespace detail {
class Outputs;
}  // namespace detail

// ---- Structured lines ----------------------------------------------------------

enum class Level { Debug = -4, Info = 0, Warn = 4, Error = 8 };
// "DEBUG", "INFO", "WARN", "ERROR".
std::string_view LevelName(Level level);

// One key/value pair, for callers that prefer it to alternating arguments.
struct Attr {
  Attr(std::string_view k, gofmt::Arg v) : key(k), value(std::move(v)) {}
  std::string_view key;
  gofmt::Arg value;
};

namespace detail {
// An argument of Info(...) and friends: a key, a value or an Attr.
struct Item {
  Item(Attr a) : attr(std::move(a)) {}  // NOLINT
  template <class T, std::enable_if_t<!std::is_same_v<std::decay_t<T>, Attr>, int> = 0>
  Item(T&& v) : arg(std::in_place, std::forward<T>(v)) {}  // NOLINT
  std::optional<Attr> attr;
  std::optional<gofmt::Arg> arg;
};
}  // namespace detail

// Formats one line (with its newline): the pairs come from args as
// alternating keys and values, or as Attrs; a value without a key is
// written under the key "!BADKEY". Values print as Go's %v, quoted only
// when they are empty or hold a space, '=', '"', a control or
// non-printable character or invalid UTF-8.
std::string FormatLine(std::chrono::system_clock::time_point t, Level level, std::string_view msg,
                       const std::vector<detail::Item>& args);
// A value as it appears after "key=".
std::string FormatValue(const gofmt::Arg& value);
// s as it appears in a line: as it is, or quoted with Go's rules.
std::string QuoteIfNeeded(std::string_view s);
// "2006-01-02T15:04:05.000Z07:00" in the local zone ("Z" for UTC).
std::string FormatTime(std::chrono::system_clock::time_point t);

// The machine agent's logger. Copies share their destination. A default
// Logger writes nowhere. Lines below level (Info unless set) are dropped.
class Logger {
 public:
  Logger();
  explicit Logger(Destination dest, Level level = Level::Info);

  template <class... A>
  void Debug(std::string_view msg, A&&... args) const {
    Log(Level::Debug, msg, {detail::Item(std::forward<A>(args))...});
  }
  template <class... A>
  void Info(std::string_view msg, A&&... args) const {
    Log(Level::Info, msg, {detail::Item(std::forward<A>(args))...});
  }
  template <class... A>
  void Warn(std::string_view msg, A&&... args) const {
    Log(Level::Warn, msg, {detail::Item(std::forward<A>(args))...});
  }
  // Named apart from hv::Error.
  template <class... A>
  void Err(std::string_view msg, A&&... args) const {
    Log(Level::Error, msg, {detail::Item(std::forward<A>(args))...});
  }

  // A logger that adds these pairs to every line, after the message.
  template <class... A>
  Logger With(A&&... args) const {
    return WithItems({detail::Item(std::forward<A>(args))...});
  }

  bool Enabled(Level level) const { return level >= level_; }
  void Log(Level level, std::string_view msg, const std::vector<detail::Item>& args) const;

 private:
  Logger WithItems(const std::vector<detail::Item>& args) const;

  std::shared_ptr<detail::Outputs> out_;
  Level level_ = Level::Info;
  std::string context_;  // " key=value" pairs from With
};

// ---- Plain lines -----------------------------------------------------------------

// "2006/01/02 15:04:05 " in UTC.
std::string FormatPlainPrefix(std::chrono::system_clock::time_point t);

// The daemon's logger: "2026/12/14 10:00:00 message\n" in UTC. Each line
// passes through the redaction hook, when set, before it is written.
class PlainLogger {
 public:
  using Redactor = std::function<std::string(std::string_view)>;

  PlainLogger();
  explicit PlainLogger(Destination dest, Redactor redact = nullptr);

  // Writes the message with the time in front; a newline is added when
  // the message does not end in one.
  void Print(std::string_view message) const;
  template <class... A>
  void Printf(std::string_view format, A&&... args) const {
    Print(Sprintf(format, std::forward<A>(args)...));
  }

  // The writer below the logger: masks the line, writes it to standard
  // error and the file, and reports the length of the unmasked line.
  size_t Write(std::string_view line) const;

 private:
  std::shared_ptr<detail::Outputs> out_;
  Redactor redact_;
};

}  // namespace hv::log
