#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "apps/desktop/agent/internal/paths/paths.h"
#include "base/crypto/crypto.h"
#include "base/fmt/fmt.h"
#include "base/fs/fs.h"
#include "base/fs/path.h"
#include "base/text/text.h"

namespace hv::agentd::paths {

namespace {

constexpr int kElectionAttempts = 3;

// Two tasks of one process never race on the file; between processes the
// exclusive link decides.
std::mutex gElection;

bool ValidPipeID(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Puts a fresh id at `file` unless one is there already: the id is
// written whole to a private temporary and hard-linked into place, which
// fails with EEXIST rather than replace another process's id. Returns the
// id, or ErrExist when another process won.
Result<std::string> Propose(const std::string& stateDir, const std::string& file) {
  const std::string id = crypto::RandomHex(16);
  const std::string tmp = fs::Join(stateDir, ".pipe.id-" + crypto::RandomHex(8));
  Status written = fs::WriteFileAtomic(tmp, id + "\n", 0600);
  if (!written.has_value()) return Errorf("paths: pipe id: %w", written.error());
  int rc;
  do {
    rc = ::link(tmp.c_str(), file.c_str());
  } while (rc != 0 && errno == EINTR);
  const int linkErr = rc == 0 ? 0 : errno;
  ::unlink(tmp.c_str());
  if (linkErr == EEXIST) return fs::ErrExist;
  if (linkErr != 0) return Errorf("paths: pipe id: %w", fs::PathErr("link", file, linkErr));
  return id;
}

}  // namespace

Result<std::string> PipeID(std::string_view stateDirIn) {
  std::lock_guard lock(gElection);
  const std::string stateDir(stateDirIn);
  const std::string file = fs::Join(stateDir, "pipe.id");
  for (int attempt = 0; attempt < kElectionAttempts; attempt++) {
    auto stored = fs::ReadFile(file);
    if (stored.has_value()) {
      std::string_view id = text::TrimSpace(*stored);
      if (!ValidPipeID(id)) return Errorf("%w (%s)", ErrPipeIDDamaged, file);
      return std::string(id);
    }
    if (!fs::IsNotExist(stored.error())) return Errorf("paths: read pipe id: %w", stored.error());
    Status made = fs::MkdirPrivate(stateDir);
    if (!made.has_value()) return Errorf("paths: create %s: %w", stateDir, made.error());
    auto proposed = Propose(stateDir, file);
    if (proposed.has_value()) return proposed;
    if (!IsExactly(proposed.error(), fs::ErrExist)) return proposed;
  }
  return Error("paths: pipe id: could not settle on one");
}

}  // namespace hv::agentd::paths
