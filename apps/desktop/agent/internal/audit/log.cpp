#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string_view>

#include "apps/desktop/agent/internal/audit/internal.h"
#include "base/fmt/fmt.h"
#include "base/time/time.h"
#include "base/fs/fd.h"
#include "base/fs/fs.h"
#include "base/fs/lines.h"

namespace hv::agentd::audit {

namespace {

// Whether the file open at fd is empty or ends with a newline.
bool EndsLine(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size == 0) return true;
  char last = '\n';
  return ::pread(fd, &last, 1, st.st_size - 1) != 1 || last == '\n';
}

std::map<std::string, std::string> RedactValues(const redact::Redactor* red,
                                                const std::map<std::string, std::string>& args) {
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : args) out.emplace(key, redact::String(red, value));
  return out;
}

// The file for the chain's recovery: as it is, or created empty.
Result<fs::Fd> OpenOrCreate(const std::string& path) {
  auto opened = fs::OpenRegularNoFollow(path);
  if (opened || !fs::IsNotExist(opened.error())) return opened;
  return fs::OpenReadAppendRegular(path, 0600);
}

}  // namespace

Result<std::unique_ptr<Log>> Log::Open(std::string path, const redact::Redactor* redactor, Options opts) {
  auto opened = OpenOrCreate(path);
  if (!opened) return Errorf("audit: open: %w", opened.error());
  const fs::Fd fd = std::move(*opened);
  std::unique_ptr<Log> log(new Log(std::move(path), redactor, opts));
  // The chain runs on from the last good line before an overlong one or
  // the cap. An unreadable file leaves an empty chain rather than failing:
  // the next append fails on its own if the file is really unusable.
  Status scanned = fs::ScanLines(fs::ReadAtMost(fs::ReadOf(fd.Get(), log->path_), log->path_, kMaxReadBytes),
                                 kMaxLineBytes, [&](std::string_view line, bool) -> Status {
                                   auto rec = detail::DecodeLine(line);
                                   if (rec.has_value() && !rec->hash.empty()) {
                                     log->seq_ = rec->seq;
                                     log->last_ = rec->hash;
                                   }
                                   return Ok();
                                 });
  if (!scanned && !Is(scanned.error(), fs::ErrLineTooLong) && !Is(scanned.error(), fs::ErrTooLarge)) {
    log->seq_ = 0;
    log->last_.clear();
  }
  return log;
}

void Log::Redact(Record& rec) const {
  for (std::string* text : {&rec.kind, &rec.actor, &rec.op, &rec.result, &rec.detail}) {
    *text = redact::String(red_, *text);
  }
  rec.args = RedactValues(red_, rec.args);
  if (rec.undo.has_value()) rec.undo->args = RedactValues(red_, rec.undo->args);
}

Result<Record> Log::Append(Record rec) {
  std::lock_guard lock(mu_);
  rec.seq = seq_ + 1;
  const rt::Clock& clock = opts_.clock != nullptr ? *opts_.clock : rt::RealClock();
  rec.ts = gotime::FormatRFC3339NanoUTC(gotime::Time::FromTimePoint(clock.Now()));
  Redact(rec);
  rec.prev = last_;
  const std::string line = detail::EncodeHashed(rec);
  HV_TRY(RotateIfNeeded());
  HV_TRY(WriteLine(line));
  seq_ = rec.seq;
  last_ = rec.hash;
  return rec;
}

Status Log::RotateIfNeeded() {
  auto info = fs::Stat(path_);
  if (!info.has_value() || info->size < opts_.rotateAt) return Ok();
  const std::string older = path_ + ".1";
  if (::rename(path_.c_str(), older.c_str()) != 0) {
    return Errorf("audit: rotate: %w", fs::PathErr("rename", path_, errno));
  }
  return Ok();
}

Status Log::WriteLine(const std::string& line) {
  // Read access too, to look at the last byte.
  auto opened = fs::OpenReadAppendRegular(path_, 0600);
  if (!opened) return Errorf("audit: open for append: %w", opened.error());
  fs::Fd fd = std::move(*opened);
  // A write that failed part-way may have left a line without its
  // newline; end it, or this record would be glued to it and lost to
  // every reader.
  const std::string out = (EndsLine(fd.Get()) ? "" : "\n") + line + "\n";
  if (Status written = fs::WriteAll(fd.Get(), out, path_); !written) {
    return Errorf("audit: write: %w", written.error());
  }
  if (Status synced = fs::Sync(fd.Get(), path_); !synced) return Errorf("audit: sync: %w", synced.error());
  if (Status closed = fd.Close(path_); !closed) return Errorf("audit: close: %w", closed.error());
  return Ok();
}

Result<std::vector<Record>> Log::Tail(int n) {
  std::lock_guard lock(mu_);
  auto data = fs::ReadRegularNoFollow(path_, kMaxReadBytes);
  if (!data) return Errorf("audit: read: %w", data.error());
  std::vector<Record> records;
  std::string_view rest = *data;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    if (line.empty()) continue;
    if (auto rec = detail::DecodeLine(line)) records.push_back(std::move(*rec));
  }
  if (n > 0 && static_cast<size_t>(n) < records.size()) {
    records.erase(records.begin(), records.end() - n);
  }
  return records;
}

}  // namespace hv::agentd::audit
