// The socket, its folder and the two token files.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "apps/desktop/agent/internal/ipc/ipc.h"
#include "apps/desktop/agent/internal/keystore/keystore.h"
#include "base/crypto/crypto.h"
#include "base/fs/fs.h"
#include "base/fs/path.h"
#include "base/text/text.h"

namespace hv::agentd::ipc {

namespace {

constexpr std::chrono::milliseconds kProbeTime{500};
// A token is 64 characters; room for white space around it.
constexpr size_t kMaxTokenFile = 4096;

// Clears what a dead daemon left at `path`; a live one is ErrAlreadyRunning.
Status ClearStale(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Ok();
  if (!S_ISSOCK(st.st_mode)) return Errorf("ipc: %s exists and is not a socket", path);
  auto probe = net::Connect(path, kProbeTime);
  if (probe) return ErrAlreadyRunning;
  // A listener whose queue stayed full for the whole probe is alive, and
  // its socket stays; any other failure leaves a socket nobody serves.
  if (Is(probe.error(), net::ErrTimeout)) return ErrAlreadyRunning;
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return Errorf("ipc: remove stale socket: %w", fs::PathErr("remove", path, errno));
  }
  return Ok();
}

}  // namespace

Status CheckPrivateDir(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return Errorf("ipc: %w", fs::PathErr("lstat", dir, errno));
  if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) return Errorf("ipc: %s is not a plain directory", dir);
  if (st.st_uid != ::geteuid()) return Errorf("ipc: %s is owned by uid %d, not this user", dir, st.st_uid);
  if (::chmod(dir.c_str(), 0700) != 0) return Errorf("ipc: %w", fs::PathErr("chmod", dir, errno));
  return Ok();
}

Result<net::Listener> Listen(const std::string& path) {
  const std::string dir = fs::Dir(path);
  if (Status st = fs::MkdirPrivate(dir); !st) return Errorf("ipc: %w", st.error());
  HV_TRY(CheckPrivateDir(dir));
  HV_TRY(ClearStale(path));
  // The socket gets its mode before it listens, so no looser mode is ever
  // reachable.
  auto l = net::Listen(path, 0600);
  if (!l) {
    if (const auto* pe = As<fs::PathError>(l.error()); pe != nullptr && pe->op == "chmod") {
      return Errorf("ipc: chmod socket: %w", l.error());
    }
    return Errorf("ipc: listen: %w", l.error());
  }
  return l;
}

Result<std::string> NewToken(const std::string& path) {
  const std::string token = crypto::RandomHex(32);
  HV_TRY(keystore::WriteFileAtomic(path, token, 0600));
  return token;
}

Result<std::string> ReadToken(const std::string& path) {
  auto raw = fs::ReadRegularNoFollow(path, kMaxTokenFile);
  if (!raw) return Errorf("ipc: read token: %w", raw.error());
  return std::string(text::TrimSpace(*raw));
}

}  // namespace hv::agentd::ipc
