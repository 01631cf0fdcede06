// Feeds an arbitrary journal file to the journal's reader: its lines are
// read and applied as at open, and the compact rewrite of what they gave
// must read back to the same entries and the same highest sequence
// number. A crash, a hang or a rewrite that changes what the journal knows
// is a finding.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/fs/fd.h"
#include "tools/havelo-machine/internal/journal/journal_record.h"

namespace {

using namespace hv::machine::journal;

void Require(bool ok) {
  if (!ok) std::abort();
}

using Entries = std::unordered_map<std::string, JournalEntry>;

void ApplyAll(std::string_view text, Entries& entries, int64_t& lastSeq) {
  hv::fs::Fd fd(::memfd_create("journal", MFD_CLOEXEC));
  Require(fd.Get() >= 0);
  Require(hv::fs::WriteAll(fd.Get(), text, "journal").has_value());
  Require(::lseek(fd.Get(), 0, SEEK_SET) == 0);
  // A line over the limit fails the whole read; what came before stays.
  (void)ForEachJournalLine(fd.Get(), "journal",
                           [&](std::string_view line) { (void)ApplyJournalLine(line, entries, lastSeq); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Entries entries;
  int64_t lastSeq = 0;
  ApplyAll(std::string_view(reinterpret_cast<const char*>(data), size), entries, lastSeq);

  std::string compacted;
  for (const auto& [id, e] : entries) AppendCompactedLines(compacted, e);
  Entries again;
  int64_t againSeq = 0;
  ApplyAll(compacted, again, againSeq);
  Require(againSeq == lastSeq);
  Require(again.size() == entries.size());
  for (const auto& [id, e] : entries) {
    auto it = again.find(id);
    Require(it != again.end());
    const JournalEntry& a = it->second;
    Require(a.seq == e.seq && a.acked == e.acked && a.result.has_value() == e.result.has_value());
    // Without a sequence number the kind is not kept.
    Require(e.seq == 0 || a.kind == e.kind);
  }
  return 0;
}
