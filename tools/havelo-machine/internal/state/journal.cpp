// Journal file names and the run lock.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/fmt/fmt.h"
#include "base/fs/path.h"
#include "base/json/json.h"
#include "tools/havelo-machine/internal/state/internal.h"
#include "tools/havelo-machine/internal/state/state.h"
#include "wire/runlock/runlock.h"

namespace hv::machine::state {

namespace {

std::string RandomDigits() {
  const std::string bytes = crypto::RandomBytes(4);
  uint32_t n = 0;
  std::memcpy(&n, bytes.data(), sizeof n);
  return std::to_string(n);
}

// Creates a new empty file whose name is prefix followed by random digits.
Result<std::string> CreateUnique(const std::string& prefix) {
  for (int attempt = 0;; attempt++) {
    std::string path = prefix + RandomDigits();
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      if (::close(fd) != 0) {
        Error err = fs::PathErr("close", path, errno);
        ::unlink(path.c_str());
        return err;
      }
      return path;
    }
    if (errno != EEXIST || attempt >= 100) return fs::PathErr("open", path, errno);
  }
}

}  // namespace

std::string ScopedJournalPath(std::string_view base, std::string_view url, std::string_view orgId,
                              std::string_view machineId) {
  while (url.ends_with('/')) url.remove_suffix(1);
  const json::Value scope =
      json::Value::Array({json::Value::String(std::string(url)), json::Value::String(std::string(orgId)),
                          json::Value::String(std::string(machineId))});
  return std::string(base) + "." + crypto::HexEncode(crypto::Sha256(json::Write(scope)));
}

Status Home::PreserveLegacyJournal() const {
  const std::string journal = Path("journal.jsonl");
  auto info = fs::Lstat(journal);
  if (!info.has_value()) {
    if (fs::IsNotExist(info.error())) return Ok();
    return info.error();
  }
  std::string prefix;
  auto c = LoadConfig();
  if (c.has_value()) {
    prefix = ScopedJournalPath(journal, c->url, c->orgId, c->machineId) + ".legacy-";
  } else if (Is(c.error(), ErrNotPaired)) {
    prefix = journal + ".unbound-";
  } else {
    return c.error();
  }
  const std::string kept = HV_TRY(CreateUnique(prefix));
  if (::rename(journal.c_str(), kept.c_str()) != 0) {
    Error err = fs::PathErr("rename", journal, errno);
    ::unlink(kept.c_str());
    return err;
  }
  return Ok();
}

std::string Home::RunLockPath() const {
  return fs::Join(sharedDir_.empty() ? dir_ : sharedDir_, wire::runlock::kFileName);
}

Error AlreadyRunning(std::string_view dir) {
  return Errorf("another havelo-machine is already running for %s", dir);
}

Result<fs::FileLock> Home::Lock() const {
  auto lock = fs::FileLock::Acquire(RunLockPath());
  if (!lock.has_value()) {
    if (Is(lock.error(), fs::ErrLocked)) {
      return AlreadyRunning(dir_).WithCause(lock.error());
    }
    return lock.error();
  }
  // The desktop daemon reads the holder's pid to find a supervised agent
  // an earlier daemon left on this folder, and stops it; without the pid
  // it leaves the holder alone. The lock is held either way.
  (void)wire::runlock::WriteHolder(lock->Fd(), ::getpid());
  return lock;
}

}  // namespace hv::machine::state
