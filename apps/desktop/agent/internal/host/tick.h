// The host's tick: the status refreshed, an enrolment's window expired,
// the endpoint's owner and the installation checked, each on its period.
#pragma once

#include "apps/desktop/agent/internal/host/parts.h"
#include "base/rt/context.h"

namespace hv::agentd::host {

class Tick {
 public:
  // Each must outlive the object.
  Tick(const Config& cfg, services::Services& services, enroll::Enrolment& enrolment, InstallWatch& install,
       Lifecycle& life);

  // Refreshes at once, then every cfg.tickEvery: the endpoint's owner
  // asked (another start owns it: the run stops and so does the tick),
  // the begun enrolment expired, the status refreshed. Every
  // cfg.installCheckEvery, in place of a tick, the installation is
  // checked. A period that fell behind is run once late, the missed ones
  // dropped. Returns when `ctx` ends. Called once, with no lock held:
  // it takes no lock of its own but calls into the services, the
  // enrolment and the installation check, which take theirs (and a
  // removal stops the run).
  void Run(const rt::ContextPtr& ctx);

 private:
  const Config& cfg_;
  services::Services& services_;
  enroll::Enrolment& enrolment_;
  InstallWatch& install_;
  Lifecycle& life_;
};

}  // namespace hv::agentd::host
