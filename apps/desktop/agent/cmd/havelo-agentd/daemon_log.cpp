// The daemon log.
#include "apps/desktop/agent/cmd/havelo-agentd/daemon.h"
#include "apps/desktop/agent/internal/redact/redact.h"

namespace hv::agentd::cmd {

log::PlainLogger OpenDaemonLog(const std::string& path) {
  log::Destination dest;
  // Rotated only here, at start: the log may grow past the limit during
  // one long run.
  if (auto file = log::File::Open(path, log::kDaemonLogLimit)) dest.file = std::move(*file);
  // No secrets are registered with the log's redactor: the host masks its
  // own before a line gets here; the patterns catch what nobody registered.
  return log::PlainLogger(std::move(dest), [](std::string_view line) { return redact::String(nullptr, line); });
}

}  // namespace hv::agentd::cmd
