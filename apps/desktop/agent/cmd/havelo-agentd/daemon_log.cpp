// The daemon log.
#include "apps/desktop/agent/cmd/havelo-agentd/daemon.h"
#include "apps/desktop/agent/internal/redact/redact.h"

namespace hv::agentd::cmd {

namespace {

// Lines to the file at `path`, rotated above `rotateAbove` bytes, and to
// `stderrFd` unless it is -1.
log::PlainLogger DaemonLog(const std::string& path, uint64_t rotateAbove, int stderrFd) {
  log::Destination dest;
  dest.stderrFd = stderrFd;
  if (auto file = log::File::Open(path, rotateAbove)) dest.file = std::move(*file);
  // No secrets are registered with the log's redactor: the host masks its
  // own before a line gets here; the patterns catch what nobody registered.
  return log::PlainLogger(std::move(dest), [](std::string_view line) { return redact::String(nullptr, line); });
}

}  // namespace

// Rotated only here, at start: the log may grow past the limit during one
// long run.
log::PlainLogger OpenDaemonLog(const std::string& path) {
  return DaemonLog(path, log::kDaemonLogLimit, STDERR_FILENO);
}

log::PlainLogger OpenDaemonLogUnlocked(const std::string& path) {
  return DaemonLog(path, log::kNoRotation, -1);
}

}  // namespace hv::agentd::cmd
