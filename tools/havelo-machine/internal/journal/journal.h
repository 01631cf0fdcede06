// The command journal of one organization: an append-only file of JSON
// lines that makes every command run at most once and keeps each result
// until the service has acknowledged it, across crashes and restarts.
//
// Starts and results are synced to disk before the call returns;
// acknowledgements are not (a lost one only makes a result be posted once
// more). The file is read whole and rewritten compactly at open.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error/error.h"
#include "base/time/time.h"
#include "base/fs/fd.h"
#include "base/rt/clock.h"
#include "tools/havelo-machine/internal/execx/mark.h"
#include "tools/havelo-machine/internal/protocol/protocol.h"

namespace hv::machine::journal {

// What writes to a closed journal fail with.
inline const Sentinel ErrJournalClosed{"file already closed"};

// A started line of this kind only carries a sequence number: it raises
// LastSeq and is never pending.
inline constexpr std::string_view kWatermarkKind = "watermark";
inline constexpr std::string_view kWatermarkID = "00000000-0000-0000-0000-000000000000";

// How many acknowledged entries survive the rewrite at open (the newest by
// sequence number); unacknowledged entries always survive.
inline constexpr size_t kJournalKeepAcked = 500;

// The state of one command.
struct JournalEntry {
  std::string id;
  int64_t seq = 0;
  std::string kind;
  gotime::Time started;
  std::optional<protocol::CommandResult> result;  // set once finished
  bool acked = false;
  // The processes it started, while it runs: ended before a later run
  // answers it as interrupted.
  std::optional<execx::ProcessMark> process;
};

// What Lookup finds: the result when the command finished, and whether
// the journal knows the command at all.
struct JournalLookup {
  std::optional<protocol::CommandResult> result;
  bool exists = false;
};

// What still needs the service: finished results not yet acknowledged
// (by command id), and commands started but never finished.
struct JournalPending {
  std::map<std::string, protocol::CommandResult> results;
  std::vector<JournalEntry> started;
};

class Journal {
 public:
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;
  ~Journal();

  // The highest sequence number of any start ever read or written.
  int64_t LastSeq() const;

  JournalLookup Lookup(std::string_view id) const;

  // Records a start (replacing any entry of that id) and syncs it. The
  // entry stays in memory even when the write fails.
  Status Start(const protocol::Command& cmd);
  // Records a final result and syncs it.
  Status Finish(std::string_view id, const protocol::CommandResult& result);
  // Records an acknowledgement, without a sync; also for an unknown id.
  Status Ack(std::string_view id);
  // Records the processes a started command runs, without a sync: they
  // do not outlive the machine, and what was written outlives the agent.
  // Nothing for a command the journal does not know.
  Status RecordProcess(std::string_view id, const execx::ProcessMark& mark);

  JournalPending Pending() const;

  // Syncs and closes the file; later writes fail with ErrJournalClosed.
  Status Close();

  // The journal file in use.
  const std::string& Path() const { return path_; }

 private:
  friend Result<std::unique_ptr<Journal>> OpenMachineJournal(std::string_view, std::string_view,
                                                             const rt::Clock&);
  Journal(std::string path, const rt::Clock& clock) : path_(std::move(path)), clock_(clock) {}

  gotime::Time Now() const;
  Status AppendLocked(std::string_view line, bool sync);

  mutable std::mutex mu_;
  std::string path_;
  const rt::Clock& clock_;
  fs::Fd fd_;
  bool torn_ = false;  // a failed write left part of a line at the end
  std::unordered_map<std::string, JournalEntry> entries_;
  int64_t lastSeq_ = 0;
};

// Opens the journal of one pairing. `scopedPath` is the journal's own file
// (the member home's journal.jsonl plus the pairing's scope, as the state
// package names it); `legacyPath` is the home's unscoped journal.jsonl of
// older versions, moved to `scopedPath` when that does not exist yet.
// Copies preserved as `<scopedPath>.legacy-*` are read first, then the
// file itself; then the file is rewritten compactly.
Result<std::unique_ptr<Journal>> OpenMachineJournal(std::string_view legacyPath,
                                                    std::string_view scopedPath,
                                                    const rt::Clock& clock = rt::RealClock());

// The same for the pairing of `url`, `orgId` and `machineId`: its file is
// the scoped name of `legacyPath` for that pairing.
Result<std::unique_ptr<Journal>> OpenMachineJournal(std::string_view legacyPath, std::string_view url,
                                                    std::string_view orgId, std::string_view machineId,
                                                    const rt::Clock& clock = rt::RealClock());

}  // namespace hv::machine::journal
