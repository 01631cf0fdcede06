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

controllers::Deps Host::ControllersDeps() {
  controllers::Deps d;
  d.agent = agent_;
  d.policyBlocks = [this] {
    return approvals_ ? approval::PolicyBlockedPrincipals(approvals_->Policy()) : BlockList{};
  };
  d.endController = [this](std::string_view kind, std::string_view id, std::string_view reason) {
    approvals_->Modes().EndController(kind, id, reason);
  };
  d.refreshedLease = [this]() -> std::optional<machine::Lease> { return status_->RefreshedLease(); };
  d.knownLeases = [this] { return status_->KnownLeases(); };
  d.administratorAdmission = [this](const machine::MachineStatus& status) {
    return approvals_->AdministratorAdmission(status);
  };
  d.announceAdministrator = [this](const rt::ContextPtr& ctx, const broker::Request& req,
                                   const broker::HostState& state) {
    return approvals_->AnnounceAdministrator(ctx, req, state);
  };
  std::weak_ptr<Host> weak = weak_from_this();
  d.sessionEnv = [weak] {
    auto host = weak.lock();
    return host ? host->SessionEnv() : std::map<std::string, std::string>{};
  };
  return d;
}

person::Hooks Host::PersonHooks() {
  person::Hooks d;
  d.stopRun = [this] {
    std::lock_guard<std::mutex> lock(mu_);
    return stop_;
  };
  return d;
}

}  // namespace hv::agentd::host
