/*
 * Creates the agent's private folders or tightens existing ones, stopping at the first failure and
 * leaving the earlier folders in place.
 */
#include "apps/desktop/agent/internal/paths/paths.h"
#include "base/fmt/fmt.h"
#include "base/fs/fs.h"

namespace hv::agentd::paths {

Status Paths::Ensure() const {
  for (const std::string& dir : {stateDir, logDir, runtimeDir, SecretsDir()}) {
    Status made = fs::MkdirPrivate(dir, fs::ExistingMode::Tighten);
    if (made.has_value()) continue;
    // An error of another type leaves this null and is reported as a failed create.
    const fs::PathError* cause = As<fs::PathError>(made.error());
    if (cause != nullptr && cause->op == "chmod") return Errorf("paths: chmod %s: %w", dir, made.error());
    return Errorf("paths: create %s: %w", dir, made.error());
  }
  return Ok();
}

}  // namespace hv::agentd::paths
