#include "tools/havelo-machine/internal/journal/journal_record.h"

#include "base/fmt/fmt.h"
#include "base/fs/fs.h"
#include "base/fs/lines.h"

namespace hv::machine::journal {

namespace {

std::string Line(JournalRecord rec) {
  std::string out = json::Encode(rec);
  out.push_back('\n');
  return out;
}

JournalRecord Base(std::string_view t, std::string_view id, const gotime::Time& at) {
  JournalRecord rec;
  rec.t = std::string(t);
  rec.id = std::string(id);
  rec.at = gotime::FormatRFC3339Nano(at);
  return rec;
}

JournalRecord Started(const JournalEntry& e, const gotime::Time& at) {
  JournalRecord rec = Base("s", e.id, at);
  rec.seq = e.seq;
  rec.kind = e.kind;
  return rec;
}

Error TooLong(std::string_view path) {
  return Errorf("read %s: line longer than %d bytes", path, kMaxJournalLine);
}

}  // namespace

Status ForEachJournalLine(int fd, std::string_view path, const std::function<void(std::string_view)>& fn) {
  Status st = fs::ScanLines(fd, path, kMaxJournalLine, [&](std::string_view line, bool) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    fn(line);
    return Ok();
  });
  if (!st && Is(st.error(), fs::ErrLineTooLong)) return TooLong(path);
  return st;
}

const std::string* ApplyJournalLine(std::string_view line,
                                    std::unordered_map<std::string, JournalEntry>& entries,
                                    int64_t& lastSeq) {
  JournalRecord rec;
  if (!json::DecodeInto(line, rec, json::Lenient())) return nullptr;
  if (rec.id.empty()) return nullptr;
  gotime::Time at;
  if (rec.at) {
    auto parsed = gotime::ParseRFC3339(*rec.at);
    if (!parsed) return nullptr;
    at = *parsed;
  }
  auto [it, inserted] = entries.try_emplace(rec.id);
  JournalEntry& e = it->second;
  if (inserted) e.id = rec.id;
  if (rec.t.size() != 1) return &it->first;
  switch (rec.t[0]) {
    case 'a':
      e.acked = true;
      break;
    case 'r':
      e.result = std::move(rec.result);
      break;
    case 'p':
      if (rec.proc) e.process = std::move(rec.proc);
      break;
    case 's':
      if (rec.seq >= e.seq) {
        e.seq = rec.seq;
        e.kind = std::move(rec.kind);
        e.started = at;
        if (rec.seq > lastSeq) lastSeq = rec.seq;
      }
      break;
    default:
      break;
  }
  return &it->first;
}

std::string StartedLine(const JournalEntry& e, const gotime::Time& at) { return Line(Started(e, at)); }

std::string ResultLine(std::string_view id, const gotime::Time& at, const protocol::CommandResult& result) {
  JournalRecord rec = Base("r", id, at);
  rec.result = result;
  return Line(std::move(rec));
}

std::string AckLine(std::string_view id, const gotime::Time& at) { return Line(Base("a", id, at)); }

std::string ProcessLine(std::string_view id, const gotime::Time& at, const execx::ProcessMark& mark) {
  JournalRecord rec = Base("p", id, at);
  rec.proc = mark;
  return Line(std::move(rec));
}

void AppendCompactedLines(std::string& out, const JournalEntry& e) {
  JournalRecord start = Started(e, e.started);
  // An entry known only from result or acknowledgement lines has no
  // sequence number; its kind goes with it.
  if (e.seq == 0) start.kind.clear();
  out += Line(std::move(start));
  if (e.process && !e.result) out += ProcessLine(e.id, e.started, *e.process);
  if (e.result) out += ResultLine(e.id, e.started, *e.result);
  if (e.acked) out += AckLine(e.id, e.started);
}

}  // namespace hv::machine::journal
