#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "tools/havelo-machine/internal/audit/audit.h"
#include "base/crypto/crypto.h"
#include "base/fmt/fmt.h"
#include "base/time/time.h"
#include "base/fs/fd.h"
#include "base/fs/fs.h"
#include "base/fs/lines.h"
#include "base/fs/path.h"

namespace hv::machine::audit {

namespace {

const rt::Clock& ClockOf(const Options& opts) {
  return opts.clock != nullptr ? *opts.clock : rt::RealClock();
}

// What reading a file told about its chain.
struct Scan {
  bool any = false;           // a non-empty line was seen
  std::string head;           // hash of the last non-empty line
  int64_t size = 0;           // bytes read
  int64_t goodEnd = 0;        // just past the last line feed
  std::string tail;           // a last line without its line feed
};

Result<Scan> ScanFd(int fd, const std::string& path) {
  Scan scan;
  const fs::ReadFn capped = fs::ReadAtMost(fs::ReadOf(fd, path), path, kMaxFileBytes);
  auto read = [&](char* buf, size_t n) -> Result<size_t> {
    size_t got = HV_TRY(capped(buf, n));
    scan.size += static_cast<int64_t>(got);
    return got;
  };
  auto onLine = [&](std::string_view line, bool terminated) -> Status {
    if (!terminated) {
      scan.tail = std::string(line);
      return Ok();
    }
    scan.goodEnd += static_cast<int64_t>(line.size()) + 1;
    if (!line.empty()) {
      scan.any = true;
      scan.head = LineHash(line);
    }
    return Ok();
  };
  HV_TRY(fs::ScanLines(read, kMaxLineBytes, onLine));
  return scan;
}

// "audit-*.log": a name RotatedName gives.
bool IsRotated(std::string_view name) {
  return name.size() >= 10 && name.starts_with("audit-") && name.ends_with(".log");
}

// The head of the newest rotated file beside `path` that holds a line.
Result<std::string> RotatedHead(const std::string& path) {
  std::string dir = fs::Dir(path);
  auto names = fs::ReadDirNames(dir);
  if (!names) {
    if (fs::IsNotExist(names.error())) return std::string(kGenesis);
    return names.error();
  }
  for (auto it = names->rbegin(); it != names->rend(); ++it) {
    const std::string& name = *it;
    if (!IsRotated(name)) continue;
    std::string rotated = fs::Join(dir, name);
    const fs::Fd fd = HV_TRY(fs::OpenRegularNoFollow(rotated));
    Scan scan = HV_TRY(ScanFd(fd.Get(), rotated));
    if (scan.any) return scan.head;
    if (!scan.tail.empty()) return LineHash(scan.tail);
  }
  return std::string(kGenesis);
}

int RenameNoReplace(const std::string& from, const std::string& to) {
#if defined(__APPLE__)
  return ::renamex_np(from.c_str(), to.c_str(), RENAME_EXCL);
#else
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
#endif
}

}  // namespace

std::string LineHash(std::string_view line) { return crypto::HexEncode(crypto::Sha256(line)); }

std::vector<std::string> AuditFiles(std::string_view dir) {
  std::vector<std::string> files;
  if (auto names = fs::ReadDirNames(dir)) {
    for (const std::string& name : *names) {
      if (IsRotated(name)) files.push_back(fs::Join(dir, name));
    }
  }
  std::string live = fs::Join(dir, "audit.log");
  if (fs::Lstat(live)) files.push_back(std::move(live));
  return files;
}

std::string RotatedName(rt::WallTime t) {
  auto f = gotime::Time::FromTimePoint(t).UTC().Civil();
  return Sprintf("audit-%04d%02d%02dT%02d%02d%02d.%09dZ.log", f.year, f.month, f.day, f.hour,
                 f.minute, f.second, f.nanosecond);
}

Result<std::unique_ptr<Log>> Log::Open(std::string path, Options opts) {
  std::unique_ptr<Log> log(new Log(std::move(path), opts));
  const std::string& p = log->path_;
  log->fd_ = HV_TRY(fs::OpenReadAppendRegular(p, 0600));
  const int fd = log->fd_.Get();  // closed by the destructor on any failure below

  Scan scan = HV_TRY(ScanFd(fd, p));
  log->size_ = scan.size;
  log->head_ = scan.any ? scan.head : std::string(kGenesis);
  if (!scan.tail.empty()) {
    // Lines are written whole with their line feed, so a last line without
    // one was cut short by a crash. Complete it when it still reads as an
    // entry; otherwise it was never a line and the next one must not be
    // glued to it.
    if (json::Decode<Entry>(scan.tail)) {
      if (::write(fd, "\n", 1) != 1) return fs::PathErr("write", p, errno);
      HV_TRY(fs::Sync(fd, p));
      log->head_ = LineHash(scan.tail);
      log->size_ = scan.size + 1;
      scan.any = true;
    } else {
      if (::ftruncate(fd, scan.goodEnd) != 0) return fs::PathErr("truncate", p, errno);
      HV_TRY(fs::Sync(fd, p));
      log->size_ = scan.goodEnd;
    }
  }
  // A rotation that moved the old file away and stopped before the first
  // line of the new one must not restart the chain.
  if (!scan.any) log->head_ = HV_TRY(RotatedHead(p));
  return log;
}

Log::~Log() = default;

std::string Log::Head() const {
  std::lock_guard lock(mu_);
  return head_;
}

int64_t Log::Size() const {
  std::lock_guard lock(mu_);
  return size_;
}

Status Log::CutBackLocked() {
  if (::ftruncate(fd_.Get(), size_) != 0) {
    dirty_ = true;
    return fs::PathErr("truncate", path_, errno);
  }
  dirty_ = false;
  return Ok();
}

Status Log::RotateLocked() {
  fd_.Close();
  std::string rotated = fs::Join(fs::Dir(path_), RotatedName(ClockOf(opts_).Now()));
  // Never over an older rotated file, whatever the clock says.
  int rc = RenameNoReplace(path_, rotated);
  if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
    // File systems without the flag: check first, then move.
    if (fs::Exists(rotated)) {
      errno = EEXIST;
    } else {
      rc = ::rename(path_.c_str(), rotated.c_str());
    }
  }
  if (rc != 0) {
    int err = errno;
    return Errorf("rename %s %s: %s", path_, rotated, fs::ErrnoText(err));
  }
  fd_ = HV_TRY(fs::OpenReadAppendRegular(path_, 0600));
  size_ = 0;
  dirty_ = false;
  return Ok();
}

Status Log::Write(Entry entry) {
  std::lock_guard lock(mu_);
  if (!fd_) return ErrClosed;
  if (dirty_) HV_TRY(CutBackLocked());
  if (size_ >= opts_.rotateAt) HV_TRY(RotateLocked());

  if (entry.at.empty()) {
    entry.at = gotime::FormatRFC3339NanoUTC(gotime::Time::FromTimePoint(ClockOf(opts_).Now()));
  }
  entry.prev = head_;
  entry.hash.clear();
  CapEntry(entry, kMaxEntryBytes);
  std::string line = json::Encode(entry);
  std::string hash = LineHash(line);
  line.push_back('\n');

  ssize_t n;
  do {
    n = ::write(fd_.Get(), line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0 || static_cast<size_t>(n) != line.size()) {
    Error err = n < 0 ? fs::PathErr("write", path_, errno) : Errorf("write %s: short write", path_);
    // Whatever part of the line reached the file must not stay in front
    // of the next one.
    (void)CutBackLocked();
    return err;
  }
  if (Status st = fs::Sync(fd_.Get(), path_); !st) {
    // The line may or may not be on the disk; take it out so the file
    // and the head agree.
    (void)CutBackLocked();
    return st;
  }
  head_ = std::move(hash);
  size_ += static_cast<int64_t>(line.size());
  return Ok();
}

Status Log::Close() {
  std::lock_guard lock(mu_);
  return fd_.Close(path_);
}

}  // namespace hv::machine::audit
