// Internal to the journal: its line format, reading and writing.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>

#include "tools/havelo-machine/internal/journal/journal.h"
#include "base/json/record.h"

namespace hv::machine::journal {

// One line of the journal file.
struct JournalRecord {
  std::string t;  // "s" started, "r" result, "a" acknowledged, "p" its processes
  std::string id;
  int64_t seq = 0;
  std::string kind;
  std::optional<std::string> at;  // RFC 3339 with the writer's zone offset
  std::optional<protocol::CommandResult> result;
  std::optional<execx::ProcessMark> proc;

  static constexpr auto JsonFields() {
    return json::Fields(json::F("t", &JournalRecord::t), json::F("id", &JournalRecord::id),
                           json::F("seq", &JournalRecord::seq, json::kOmitEmpty),
                           json::F("kind", &JournalRecord::kind, json::kOmitEmpty),
                           json::F("at", &JournalRecord::at),
                           json::F("result", &JournalRecord::result, json::kOmitEmpty),
                           json::F("proc", &JournalRecord::proc, json::kOmitEmpty));
  }
};

// The longest line read; a longer one fails the open.
inline constexpr size_t kMaxJournalLine = size_t{4} << 20;

// Calls fn with every line of the open file (without its line feed, and
// without a carriage return before it), the last one also when it has no
// line feed. Fails on a read error or a line longer than kMaxJournalLine.
Status ForEachJournalLine(int fd, std::string_view path, const std::function<void(std::string_view)>& fn);

// Applies one line to the entries. A line that is not a record, or has
// no id, changes nothing and gives nullptr; otherwise the entry's id.
const std::string* ApplyJournalLine(std::string_view line,
                                    std::unordered_map<std::string, JournalEntry>& entries,
                                    int64_t& lastSeq);

// The lines as written, each with its line feed.
std::string StartedLine(const JournalEntry& e, const gotime::Time& at);
std::string ResultLine(std::string_view id, const gotime::Time& at, const protocol::CommandResult& result);
std::string AckLine(std::string_view id, const gotime::Time& at);
std::string ProcessLine(std::string_view id, const gotime::Time& at, const execx::ProcessMark& mark);

// The rewrite of one entry: its start, then its processes while it has
// no result, its result and its acknowledgement when it has them, all
// dated at its start.
void AppendCompactedLines(std::string& out, const JournalEntry& e);

}  // namespace hv::machine::journal
