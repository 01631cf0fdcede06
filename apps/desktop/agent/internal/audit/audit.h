// The daemon's audit log: audit.jsonl in its log folder, one JSON record a
// line, each chained to the one before by a SHA-256 hash, every text
// redacted before it is written. At most two files exist: the current one
// and audit.jsonl.1, the generation before it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "apps/desktop/agent/internal/redact/redact.h"
#include "base/error/error.h"
#include "base/json/record.h"
#include "base/rt/clock.h"

namespace hv::agentd::audit {

// An append that finds the file at this size or more moves it aside first.
inline constexpr int64_t kRotateSize = int64_t{8} << 20;
// Reading at open stops at a line longer than this.
inline constexpr size_t kMaxLineBytes = size_t{1} << 20;
// What Open and Tail read of the file at most. A file the log wrote itself
// stays under the rotation size plus one line; anything past this was put
// there by someone else, and reading on would hold up the daemon.
inline constexpr size_t kMaxReadBytes = size_t{kRotateSize} + 2 * kMaxLineBytes;

// The operation that would undo the recorded one.
struct Undo {
  std::string op;  // always written, never redacted
  std::map<std::string, std::string> args;

  static constexpr auto JsonFields() {
    return json::Fields(json::F("op", &Undo::op), json::F("args", &Undo::args, json::kOmitEmpty));
  }
};

// One line of the log. The caller fills kind to undo; Append fills the
// rest and overwrites what the caller put there.
struct Record {
  uint64_t seq = 0;
  std::string ts;  // RFC 3339 UTC, up to nine fraction digits, trailing zeros dropped
  std::string kind;
  std::string actor;
  std::string op;
  std::map<std::string, std::string> args;  // values redacted, keys not
  std::string result;
  std::string detail;
  std::optional<Undo> undo;  // written whenever present, even with an empty op
  std::string prev;          // hash of the record before; "" for the first of a new log
  std::string hash;          // SHA-256 of the line with an empty hash, lower-case hex

  static constexpr auto JsonFields() {
    return json::Fields(
        json::F("seq", &Record::seq), json::F("ts", &Record::ts), json::F("kind", &Record::kind),
        json::F("actor", &Record::actor, json::kOmitEmpty), json::F("op", &Record::op, json::kOmitEmpty),
        json::F("args", &Record::args, json::kOmitEmpty), json::F("result", &Record::result, json::kOmitEmpty),
        json::F("detail", &Record::detail, json::kOmitEmpty), json::F("undo", &Record::undo, json::kOmitEmpty),
        json::F("prev", &Record::prev), json::F("hash", &Record::hash));
  }
};

struct Options {
  // The clock of `ts`; the system clock when null.
  const rt::Clock* clock = nullptr;
  int64_t rotateAt = kRotateSize;
};

class Log {
 public:
  // Opens the log at `path`, creating it empty (mode 0600) when missing;
  // its folder must exist. Only a regular file is taken: a link as the last
  // component, a fifo (never waited on), a device or a folder fails. The
  // chain goes on from the last line that decodes before an overlong line
  // or the first kMaxReadBytes. `redactor` must outlive the log; with none
  // only the redaction patterns apply.
  static Result<std::unique_ptr<Log>> Open(std::string path, const redact::Redactor* redactor,
                                           Options opts = {});

  // Writes one record durably (written, synced, closed) and returns it as
  // written. On failure nothing moves: the next record takes the same
  // sequence number and previous hash. Anything but a regular file in the
  // log's place fails the append at once.
  Result<Record> Append(Record rec);

  // The last n records of the current file, oldest first; n <= 0: all.
  // Lines that do not decode are skipped. A file over kMaxReadBytes, or
  // anything but a regular file, fails.
  Result<std::vector<Record>> Tail(int n);

  const std::string& Path() const { return path_; }

 private:
  Log(std::string path, const redact::Redactor* redactor, Options opts)
      : path_(std::move(path)), red_(redactor), opts_(opts) {}
  void Redact(Record& rec) const;
  Status RotateIfNeeded();
  Status WriteLine(const std::string& line);

  std::mutex mu_;
  std::string path_;
  const redact::Redactor* red_;
  Options opts_;
  uint64_t seq_ = 0;
  std::string last_;
};

}  // namespace hv::agentd::audit
