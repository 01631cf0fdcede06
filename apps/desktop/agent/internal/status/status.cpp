#include "apps/desktop/agent/internal/status/status.h"

#include <unistd.h>

#include <string>
#include <utility>

#include "apps/desktop/agent/internal/approval/approvals.h"
#include "apps/desktop/agent/internal/audit/audit.h"
#include "apps/desktop/agent/internal/controllers/controllers.h"
#include "apps/desktop/agent/internal/dispatch/dispatch.h"
#include "apps/desktop/agent/internal/grants/methods.h"
#include "apps/desktop/agent/internal/machine/supervisor.h"
#include "apps/desktop/agent/internal/state/state.h"
#include "apps/desktop/agent/internal/storage/audit_tail.h"
#include "base/fmt/fmt.h"
#include "wire/agentd/person.h"

namespace hv::agentd::status {

namespace {

// How long a published agent status serves callers that allow reuse.
constexpr std::chrono::seconds kStatusReuse{1};
// The least time between two indicator launches.
constexpr std::chrono::seconds kLaunchEvery{60};
// The audit records the status method shows.
constexpr int kRecentRecords = 20;

}  // namespace

Publisher::Publisher(services::Services& services, state::State& state, Config cfg)
    : services_(services), state_(state), clock_(services.Clock()), cfg_(std::move(cfg)) {}

AgentRead Publisher::ReadAgentStatus(const rt::ContextPtr& ctx, bool reuse) {
  uint64_t revision = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (reuse && statusAt_ && clock_.Now() - *statusAt_ < kStatusReuse) {
      return AgentRead{status_, statusErr_, statusPublishedRevision_};
    }
    revision = ++statusReadRevision_;
  }

  auto read = cfg_.agent->StatusReport(ctx);

  std::lock_guard<std::mutex> lock(mu_);
  // A read that started later was published first: this one is stale.
  if (statusPublishedRevision_ > revision) return AgentRead{status_, statusErr_, statusPublishedRevision_};
  if (read) {
    status_ = std::move(*read);
    statusErr_.reset();
    cfg_.controllers->ObserveLease(status_->lease);
  } else {
    status_.reset();
    statusErr_ = read.error();
  }
  statusAt_ = clock_.Now();
  statusPublishedRevision_ = revision;
  return AgentRead{status_, statusErr_, revision};
}

void Publisher::Refresh(const rt::ContextPtr& ctx) {
  AgentRead read = ReadAgentStatus(ctx, false);
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A newer read was published meanwhile; its own refresh publishes it.
    if (read.revision != statusPublishedRevision_) return;
    if (read.err) {
      machine_.reset();
      agentErr_ = read.err->Message();
    } else {
      machine_ = read.status;
      agentErr_.clear();
      cfg_.controllers->ObserveLease(machine_->lease);
    }
  }
  // A request that no longer fits the lease or the pause is dropped.
  cfg_.approvals->Refresh(read.status, read.err);
  if (!read.err && read.status && read.status->lease) MaybeLaunchIndicator(state_.Get().appPath);
  BroadcastIfChanged();
}

void Publisher::MaybeLaunchIndicator(const std::string& appPath) {
  if (appPath.empty() || !cfg_.launchIndicator) return;
  // Only while the server runs and no indicator is subscribed.
  const std::optional<int> indicators = services_.Subscribers(services::kIndicatorRole);
  if (!indicators || *indicators > 0) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    const rt::WallTime now = clock_.Now();
    if (lastLaunch_ && now - *lastLaunch_ <= kLaunchEvery) return;
    // Set before the attempt: a failed launch waits a minute too.
    lastLaunch_ = now;
  }
  if (Status s = cfg_.launchIndicator(appPath); !s) {
    services_.Logf("host: could not show the indicator: %v", s.error());
    return;
  }
  services_.Audit("indicator.launch", "an agent holds a lease and no indicator was showing");
}

void Publisher::BroadcastIfChanged() {
  // No server runs: nobody to send it to.
  if (!services_.Subscribers("")) return;
  StatusSnapshot snap = Build(false);
  // The event's envelope is shorter than an answer's.
  FitSnapshot(snap, storage::AnswerBudget());
  std::string bytes = json::Encode(snap);
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (bytes == lastSnap_) return;
    lastSnap_ = bytes;
  }
  services_.Broadcast("status", std::move(bytes));
}

StatusSnapshot Publisher::Snapshot() {
  StatusSnapshot s = Build(true);
  FitSnapshot(s, storage::AnswerBudget());
  return s;
}

StatusSnapshot Publisher::Build(bool withRecent) {
  std::shared_ptr<approval::ConsentGate> consent = cfg_.approvals->ConsentReader();
  const state::Persisted st = state_.Get();
  StatusSnapshot s;
  {
    std::lock_guard<std::mutex> lock(mu_);
    s.machine = machine_;
    s.agentError = agentErr_;
  }

  s.version = cfg_.id.version;
  s.pid = ::getpid();
  s.startedAt = cfg_.id.started;
  s.enabled = st.enabled;
  s.paused = st.paused;
  s.apiUrl = st.apiUrl;
  s.orgId = st.orgId;
  s.agentPresent = cfg_.agent->Present();
  s.keystore = cfg_.id.keystore;

  if (consent && !st.paused) {
    auto checked = consent->Check();
    if (checked && s.machine && !checked->consent.orgId.empty() && !checked->consent.machineId.empty() &&
        PairedAs(*s.machine, checked->consent.orgId, checked->consent.machineId)) {
      s.remoteConsent = std::move(checked->consent);
    }
  }
  if (!st.pairedAt.IsZero()) s.pairedAt = st.pairedAt;
  if (machine::Supervisor* sup = services_.Supervisor()) s.supervisor = sup->StatusReport();
  AddParts(s);
  if (withRecent && cfg_.log != nullptr) {
    if (auto recent = cfg_.log->Tail(kRecentRecords)) s.recent = std::move(*recent);
  }
  return s;
}

void Publisher::AddParts(StatusSnapshot& s) {
  controllers::Controllers& c = *cfg_.controllers;
  approval::Approvals& a = *cfg_.approvals;
  s.blockedPrincipals = c.EffectiveBlocks();
  s.grants = cfg_.grants->Store().List();
  if (const auto& elevator = c.Elevator()) {
    auto [available, why] = elevator->Available();
    s.elevation = ElevationInfo{available, std::move(why), cfg_.id.mechanism};
  }
  if (auto ask = c.Broker().PendingAsk())
    s.pendingConsent = PendingConsent{ask->code, ask->agentName, ask->summary};
  s.controlPolicy = a.Policy();
  s.administratorCapabilities = a.Capabilities(s.controlPolicy);
  s.inputBlocked = c.InputGate().Blocked().first;
  s.controlConsent = a.Shown(s.machine, s.paused);
}

std::optional<machine::MachineStatus> Publisher::Published() const {
  std::lock_guard<std::mutex> lock(mu_);
  return machine_;
}

std::optional<machine::Lease> Publisher::RefreshedLease() const {
  std::lock_guard<std::mutex> lock(mu_);
  if (machine_) return machine_->lease;
  return std::nullopt;
}

std::vector<machine::Lease> Publisher::KnownLeases() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<machine::Lease> out;
  if (machine_ && machine_->lease) out.push_back(*machine_->lease);
  if (status_ && status_->lease) out.push_back(*status_->lease);
  return out;
}

std::span<const dispatch::MethodRow<Publisher>> MethodRows() {
  static constexpr dispatch::MethodRow<Publisher> kRows[] = {
      {{wire::agentd::kStatus, dispatch::kOwnerUser, dispatch::ParamShape::Ignored},
       [](auto& p, auto&, auto) -> Result<json::Value> { return json::ToValue(p.Snapshot()); }},
  };
  return kRows;
}

}  // namespace hv::agentd::status
