#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

#include "apps/desktop/agent/internal/approval/approvals.h"
#include "apps/desktop/agent/internal/controllers/controllers.h"
#include "apps/desktop/agent/internal/grants/methods.h"
#include "apps/desktop/agent/internal/host/host.h"

namespace hv::agentd::host {

status::Hooks Host::StatusHooks() {
  status::Hooks d;
  d.observeLease = [this](const std::optional<machine::Lease>& lease) { controllers_->ObserveLease(lease); };
  d.parts = [this](StatusSnapshot& s) {
    s.blockedPrincipals = controllers_->EffectiveBlocks();
    s.grants = grants_->Store().List();
    if (const auto& elevator = controllers_->Elevator()) {
      auto [available, why] = elevator->Available();
      s.elevation = status::ElevationInfo{available, std::move(why), cfg_.mechanism};
    }
    if (auto ask = controllers_->Broker().PendingAsk())
      s.pendingConsent = status::PendingConsent{ask->code, ask->agentName, ask->summary};
    s.controlPolicy = approvals_->Policy();
    s.administratorCapabilities = approvals_->Capabilities(s.controlPolicy);
    s.inputBlocked = controllers_->InputGate().Blocked().first;
    s.controlConsent = approvals_->Shown(s.machine, s.paused);
  };
  d.consent = [this] { return approvals_->ConsentReader(); };
  d.refreshed = [this](const std::optional<machine::MachineStatus>& status, const std::optional<Error>& err) {
    approvals_->Refresh(status, err);
  };
  d.serving = [this] {
    std::shared_lock<std::shared_mutex> lock(serverMu_);
    return server_ != nullptr;
  };
  d.indicatorMissing = [this] {
    std::shared_lock<std::shared_mutex> lock(serverMu_);
    return server_ && server_->Subscribers("indicator") == 0;
  };
  d.broadcast = [this](std::string bytes) {
    std::shared_lock<std::shared_mutex> lock(serverMu_);
    if (server_) server_->BroadcastRaw("status", std::move(bytes));
  };
  d.launchIndicator = cfg_.launchIndicator;
  return d;
}

StatusSnapshot Host::Snapshot() { return status_->Snapshot(); }

void Host::Refresh(const rt::ContextPtr& ctx) { status_->Refresh(ctx); }

Host::AgentRead Host::ReadAgentStatus(const rt::ContextPtr& ctx, bool reuse) {
  return status_->ReadAgentStatus(ctx, reuse);
}

void Host::BroadcastIfChanged() { status_->BroadcastIfChanged(); }

}  // namespace hv::agentd::host
