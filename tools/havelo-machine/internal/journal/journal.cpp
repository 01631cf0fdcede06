#include "tools/havelo-machine/internal/journal/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <utility>

#include "tools/havelo-machine/internal/journal/journal_record.h"
#include "base/fmt/fmt.h"
#include "base/fs/fd.h"
#include "base/fs/fs.h"
#include "base/fs/path.h"
#include "tools/havelo-machine/internal/state/state.h"

namespace hv::machine::journal {

namespace {

// Go's time.Now(): the instant shown at the local zone's offset.
gotime::Time LocalTime(rt::WallTime now) { return gotime::Time::FromTimePoint(now).Local(); }

// ---- Open ---------------------------------------------------------------

struct Loaded {
  std::unordered_map<std::string, JournalEntry> entries;
  int64_t lastSeq = 0;
  // Ids named in the preserved copies, which are read again at every open.
  std::set<std::string> fromLegacy;
};

Status ReadFileInto(std::string_view path, Loaded& loaded, bool legacy) {
  // Read line by line with no cap on the whole, but only as a regular
  // file: a fifo or device in its place fails the open instead of
  // waiting or growing.
  auto opened = fs::OpenRegularNoFollow(path);
  if (!opened) {
    if (fs::IsNotExist(opened.error())) return Ok();
    return opened.error();
  }
  const fs::Fd fd = std::move(*opened);
  auto apply = [&](std::string_view line) {
    const std::string* id = ApplyJournalLine(line, loaded.entries, loaded.lastSeq);
    if (legacy && id != nullptr) loaded.fromLegacy.insert(*id);
  };
  return ForEachJournalLine(fd.Get(), path, apply);
}

// The survivors of the rewrite, in the order they are written: every
// unacknowledged entry, every entry a preserved copy would bring back, and
// the newest acknowledged ones.
std::vector<const JournalEntry*> Survivors(const Loaded& loaded) {
  std::vector<const JournalEntry*> sorted;
  sorted.reserve(loaded.entries.size());
  for (const auto& [id, e] : loaded.entries) sorted.push_back(&e);
  std::sort(sorted.begin(), sorted.end(), [](const JournalEntry* a, const JournalEntry* b) {
    if (a->seq != b->seq) return a->seq < b->seq;
    return a->id < b->id;
  });
  std::vector<bool> keep(sorted.size(), true);
  size_t acked = 0;
  for (size_t i = sorted.size(); i-- > 0;) {
    const JournalEntry& e = *sorted[i];
    if (!e.acked) continue;
    ++acked;
    if (acked > kJournalKeepAcked && loaded.fromLegacy.count(e.id) == 0) keep[i] = false;
  }
  std::vector<const JournalEntry*> out;
  out.reserve(sorted.size());
  for (size_t i = 0; i < sorted.size(); ++i) {
    if (keep[i]) out.push_back(sorted[i]);
  }
  return out;
}

Status WriteCompacted(std::string_view tmp, const std::vector<const JournalEntry*>& survivors) {
  fs::Fd fd(::open(std::string(tmp).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) return fs::PathErr("open", tmp, errno);
  Status st = Ok();
  if (::fchmod(fd.Get(), 0600) != 0) st = fs::PathErr("chmod", tmp, errno);
  std::string buf;
  auto flush = [&] {
    if (st && !buf.empty()) st = fs::WriteAll(fd.Get(), buf, tmp);
    buf.clear();
  };
  for (const JournalEntry* e : survivors) {
    if (!st) break;
    AppendCompactedLines(buf, *e);
    if (buf.size() >= 64 * 1024) flush();
  }
  flush();
  if (st) st = fs::SyncData(fd.Get(), tmp);
  Status closed = fd.Close(tmp);
  if (st) st = closed;
  return st;
}

// Rewrites the journal at `path` with the survivors only, through a
// temporary beside it. A rewrite that fails (a full disk) removes its
// temporary: the journal stays as it was.
Status ReplaceCompacted(const std::string& path, const std::vector<const JournalEntry*>& survivors) {
  const std::string tmp = path + ".tmp";
  Status st = WriteCompacted(tmp, survivors);
  if (st && ::rename(tmp.c_str(), path.c_str()) != 0) st = fs::PathErr("rename", tmp, errno);
  if (!st) (void)fs::RemoveIfExists(tmp);
  return st;
}

// Moves the unscoped journal of an older version to the scoped name when
// the scoped file does not exist yet.
Status AdoptUnscoped(std::string_view legacyPath, std::string_view path) {
  struct stat sb {};
  if (::stat(std::string(path).c_str(), &sb) == 0) return Ok();
  if (errno != ENOENT) return fs::PathErr("stat", path, errno);
  if (::rename(std::string(legacyPath).c_str(), std::string(path).c_str()) != 0 && errno != ENOENT) {
    return fs::PathErr("rename", legacyPath, errno);
  }
  return Ok();
}

Result<std::vector<std::string>> PreservedCopies(std::string_view path) {
  const std::string prefix = fs::Base(path) + ".legacy-";
  const std::string dir = fs::Dir(path);
  std::vector<std::string> names = HV_TRY(fs::ReadDirNames(dir));
  std::vector<std::string> out;
  for (const std::string& name : names) {
    if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0) {
      out.push_back(fs::Join(dir, name));
    }
  }
  return out;
}

}  // namespace

Result<std::unique_ptr<Journal>> OpenMachineJournal(std::string_view legacyPath,
                                                    std::string_view scopedPath,
                                                    const rt::Clock& clock) {
  const std::string path(scopedPath);
  HV_TRY(AdoptUnscoped(legacyPath, path));
  std::vector<std::string> copies = HV_TRY(PreservedCopies(path));

  Loaded loaded;
  for (const std::string& copy : copies) HV_TRY(ReadFileInto(copy, loaded, true));
  HV_TRY(ReadFileInto(path, loaded, false));

  std::vector<const JournalEntry*> survivors = Survivors(loaded);
  HV_TRY(ReplaceCompacted(path, survivors));
  // Durable before appending, so appends never land on an inode the
  // folder no longer names after a power loss.
  HV_TRY(fs::SyncDir(fs::Dir(path)));

  std::unique_ptr<Journal> j(new Journal(path, clock));
  j->fd_.Reset(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  if (!j->fd_) return fs::PathErr("open", path, errno);
  for (const JournalEntry* e : survivors) j->entries_.emplace(e->id, *e);
  j->lastSeq_ = loaded.lastSeq;
  return j;
}

Result<std::unique_ptr<Journal>> OpenMachineJournal(std::string_view legacyPath, std::string_view url,
                                                    std::string_view orgId, std::string_view machineId,
                                                    const rt::Clock& clock) {
  return OpenMachineJournal(legacyPath, state::ScopedJournalPath(legacyPath, url, orgId, machineId), clock);
}

// ---- Journal --------------------------------------------------------------

Journal::~Journal() = default;

gotime::Time Journal::Now() const { return LocalTime(clock_.Now()); }

int64_t Journal::LastSeq() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lastSeq_;
}

JournalLookup Journal::Lookup(std::string_view id) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = entries_.find(std::string(id));
  if (it == entries_.end()) return {};
  return JournalLookup{it->second.result, true};
}

Status Journal::Start(const protocol::Command& cmd) {
  std::lock_guard<std::mutex> lock(mu_);
  JournalEntry e;
  e.id = cmd.id;
  e.seq = cmd.seq;
  e.kind = cmd.kind;
  e.started = Now();
  lastSeq_ = std::max(lastSeq_, cmd.seq);
  std::string line = StartedLine(e, e.started);
  entries_.insert_or_assign(cmd.id, std::move(e));
  return AppendLocked(line, true);
}

Status Journal::Finish(std::string_view id, const protocol::CommandResult& result) {
  std::lock_guard<std::mutex> lock(mu_);
  auto [it, inserted] = entries_.try_emplace(std::string(id));
  JournalEntry& e = it->second;
  if (inserted) {
    e.id = std::string(id);
    e.seq = result.seq;
  }
  e.result = result;
  return AppendLocked(ResultLine(id, Now(), result), true);
}

Status Journal::Ack(std::string_view id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = entries_.find(std::string(id));
  if (it != entries_.end()) it->second.acked = true;
  return AppendLocked(AckLine(id, Now()), false);
}

Status Journal::RecordProcess(std::string_view id, const execx::ProcessMark& mark) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = entries_.find(std::string(id));
  if (it == entries_.end()) return Ok();
  it->second.process = mark;
  return AppendLocked(ProcessLine(id, Now(), mark), false);
}

JournalPending Journal::Pending() const {
  std::lock_guard<std::mutex> lock(mu_);
  JournalPending out;
  for (const auto& [id, e] : entries_) {
    if (e.acked || e.kind == kWatermarkKind) continue;
    if (e.result) {
      out.results.emplace(id, *e.result);
    } else {
      out.started.push_back(e);
    }
  }
  return out;
}

Status Journal::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!fd_) return Ok();
  Status st = fs::SyncData(fd_.Get(), path_);
  Status closed = fd_.Close(path_);
  if (st) st = closed;
  return st;
}

Status Journal::AppendLocked(std::string_view line, bool sync) {
  if (!fd_) return Errorf("write %s: %w", path_, ErrJournalClosed);
  // After a short write the file ends inside a line; start on a fresh one
  // so this record is not glued to the torn one and lost with it.
  std::string buf;
  if (torn_) buf.push_back('\n');
  buf.append(line);
  size_t written = 0;
  Status st = fs::WriteAll(fd_.Get(), buf, path_, &written);
  if (!st) {
    if (written > 0) torn_ = true;
    return st;
  }
  torn_ = false;
  if (sync) return fs::SyncData(fd_.Get(), path_);
  return Ok();
}

}  // namespace hv::machine::journal
