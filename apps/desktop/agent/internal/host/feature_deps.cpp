#include <map>
#include <memory>
#include <string>
#include <utility>

#include "apps/desktop/agent/internal/audit/audit.h"
#include "apps/desktop/agent/internal/controllers/controllers.h"
#include "apps/desktop/agent/internal/grants/methods.h"
#include "apps/desktop/agent/internal/approval/approvals.h"
#include "apps/desktop/agent/internal/approval/blocks.h"
#include "apps/desktop/agent/internal/approval/control_modes.h"
#include "apps/desktop/agent/internal/host/host.h"
#include "apps/desktop/agent/internal/machine/supervisor.h"
#include "apps/desktop/agent/internal/person/person.h"
#include "base/rt/thread.h"

namespace hv::agentd::host {

grants::Deps Host::GrantsDeps() {
  grants::Deps d;
  d.clock = &clock_;
  d.op = [this](std::string_view op) { return controllers_->Manifest().Op(op); };
  d.audit = [this](std::string_view kind, std::string_view detail) { Audit(kind, detail); };
  d.snapshot = [this] { return json::ToValue(Snapshot()); };
  d.nudge = [this] { controllers_->Broker().Nudge(); };
  return d;
}

controllers::Deps Host::ControllersDeps() {
  controllers::Deps d;
  d.clock = &clock_;
  d.agent = agent_;
  d.saveBlocks = [this](const BlockList& next) {
    std::lock_guard<std::mutex> lock(mu_);
    BlockList old = std::exchange(st_.blockedPrincipals, next);
    Status saved = SaveStateLocked();
    if (!saved) st_.blockedPrincipals = std::move(old);
    return saved;
  };
  d.policyBlocks = [this] {
    return approvals_ ? approval::PolicyBlockedPrincipals(approvals_->Policy()) : BlockList{};
  };
  d.endController = [this](std::string_view kind, std::string_view id, std::string_view reason) {
    approvals_->Modes().EndController(kind, id, reason);
  };
  d.paused = [this] {
    std::lock_guard<std::mutex> lock(mu_);
    return st_.paused;
  };
  d.readStatus = [this](const rt::ContextPtr& ctx, bool reuse) {
    AgentRead read = ReadAgentStatus(ctx, reuse);
    return controllers::StatusRead{std::move(read.status), std::move(read.err)};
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
  d.refresh = [this](const rt::ContextPtr& ctx) { Refresh(ctx); };
  // On a task of its own that keeps the host alive until it ends, with a
  // context that is never cancelled: the caller's answer does not wait.
  d.refreshDetached = [this, weak] {
    std::shared_ptr<Host> self = weak.lock();
    if (!self) return;
    if (Status s = rt::StartThread("hv-refresh", [self] { self->Refresh(rt::Background()); }); !s) {
      Logf("host: %v", s.error());
    }
  };
  d.snapshot = [this] { return json::ToValue(Snapshot()); };
  d.audit = [this](std::string_view kind, std::string_view detail) { Audit(kind, detail); };
  d.log = [this](const std::string& line) { LogLine(line); };
  d.redact = [this](std::string_view text) { return redactor_.String(text); };
  return d;
}

person::Hooks Host::PersonHooks() {
  person::Hooks d;
  d.withState = [this](const std::function<void(person::Stored&)>& fn) {
    std::lock_guard<std::mutex> lock(mu_);
    person::Stored st{st_.enabled,
                      st_.paused,
                      st_.apiUrl,
                      st_.orgId,
                      st_.appPath,
                      st_.resourcesDir,
                      st_.pairedAt,
                      st_.enrollBegunAt,
                      st_.enrollingSince,
                      sessionEnv_,
                      [this] { return SaveStateLocked(); }};
    fn(st);
  };
  d.supervisor = [this] {
    std::lock_guard<std::mutex> lock(mu_);
    return supervisor_.get();
  };
  d.refreshedSnapshot = [this](const rt::ContextPtr& ctx) {
    Refresh(ctx);
    return json::ToValue(Snapshot());
  };
  d.audit = [this](std::string_view kind, std::string_view detail) { Audit(kind, detail); };
  d.log = [this](const std::string& line) { LogLine(line); };
  d.nudge = [this] { controllers_->Broker().Nudge(); };
  d.endLeases = [this](const rt::ContextPtr& ctx) {
    controllers_->EndLease(controllers_->CurrentLease(ctx));
    for (const machine::Lease& lease : controllers_->SeenLeases()) controllers_->EndLease(lease);
    controllers_->Broker().Nudge();
    controllers_->StopCommandsForStop(ctx);
  };
  d.clearGrants = [this] { (void)grants_->Store().Clear(); };
  d.stopRun = [this] {
    std::lock_guard<std::mutex> lock(mu_);
    return stop_;
  };
  return d;
}

}  // namespace hv::agentd::host
