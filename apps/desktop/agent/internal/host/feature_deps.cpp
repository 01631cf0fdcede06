/*
 * Gives the person package its hook into the host, a callback that fetches what ends the current
 * run.
 */
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "apps/desktop/agent/internal/controllers/controllers.h"
#include "apps/desktop/agent/internal/approval/approvals.h"
#include "apps/desktop/agent/internal/approval/blocks.h"
#include "apps/desktop/agent/internal/approval/control_modes.h"
#include "apps/desktop/agent/internal/host/host.h"
#include "apps/desktop/agent/internal/machine/supervisor.h"
#include "apps/desktop/agent/internal/person/person.h"

namespace hv::agentd::host {

person::Hooks Host::PersonHooks() {
  person::Hooks d;
  // Reads stop_ under mu_ at each call, so the caller gets the value of that moment, not of when
  // the hooks were built.
  d.stopRun = [this] {
    std::lock_guard<std::mutex> lock(mu_);
    return stop_;
  };
  return d;
}

}  // namespace hv::agentd::host
