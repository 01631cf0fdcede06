#include <string>
#include <utility>

#include "apps/desktop/agent/internal/audit/audit.h"
#include "apps/desktop/agent/internal/storage/audit_tail.h"
#include "apps/desktop/agent/internal/approval/approvals.h"
#include "apps/desktop/agent/internal/controllers/controllers.h"
#include "apps/desktop/agent/internal/host/host.h"

namespace hv::agentd::host {

namespace {

// How long a published agent status serves callers that allow reuse.
constexpr std::chrono::seconds kStatusReuse{1};
// The least time between two indicator launches.
constexpr std::chrono::seconds kLaunchEvery{60};

}  // namespace

Host::AgentRead Host::ReadAgentStatus(const rt::ContextPtr& ctx, bool reuse) {
  uint64_t revision = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (reuse && statusAt_ && clock_.Now() - *statusAt_ < kStatusReuse) {
      return AgentRead{status_, statusErr_, statusPublishedRevision_};
    }
    revision = ++statusReadRevision_;
  }

  auto read = agent_->StatusReport(ctx);

  std::lock_guard<std::mutex> lock(mu_);
  // A read that started later was published first: this one is stale.
  if (statusPublishedRevision_ > revision) return AgentRead{status_, statusErr_, statusPublishedRevision_};
  if (read) {
    status_ = std::move(*read);
    statusErr_.reset();
    controllers_->ObserveLease(status_->lease);
  } else {
    status_.reset();
    statusErr_ = read.error();
  }
  statusAt_ = clock_.Now();
  statusPublishedRevision_ = revision;
  return AgentRead{status_, statusErr_, revision};
}

void Host::Refresh(const rt::ContextPtr& ctx) {
  AgentRead read = ReadAgentStatus(ctx, false);
  std::string app;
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
      controllers_->ObserveLease(machine_->lease);
    }
    app = st_.appPath;
  }
  // A request that no longer fits the lease or the pause is dropped.
  approvals_->Refresh(read.status, read.err);
  if (!read.err && read.status && read.status->lease) MaybeLaunchIndicator(app);
  BroadcastIfChanged();
}

void Host::MaybeLaunchIndicator(const std::string& appPath) {
  if (appPath.empty() || !cfg_.launchIndicator) return;
  {
    std::shared_lock<std::shared_mutex> lock(serverMu_);
    if (!server_ || server_->Subscribers("indicator") > 0) return;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    const rt::WallTime now = clock_.Now();
    if (lastLaunch_ && now - *lastLaunch_ <= kLaunchEvery) return;
    // Set before the attempt: a failed launch waits a minute too.
    lastLaunch_ = now;
  }
  if (Status s = cfg_.launchIndicator(appPath); !s) {
    Logf("host: could not show the indicator: %v", s.error());
    return;
  }
  Audit("indicator.launch", "an agent holds a lease and no indicator was showing");
}

void Host::BroadcastIfChanged() {
  {
    std::shared_lock<std::shared_mutex> lock(serverMu_);
    if (!server_) return;
  }
  StatusSnapshot snap = BuildSnapshot(false);
  // The event's envelope is shorter than an answer's.
  FitSnapshot(snap, storage::AnswerBudget());
  std::string bytes = json::Encode(snap);
  bool changed = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    changed = bytes != lastSnap_;
    if (changed) lastSnap_ = bytes;
  }
  if (!changed) return;
  std::shared_lock<std::shared_mutex> lock(serverMu_);
  if (server_) server_->BroadcastRaw("status", std::move(bytes));
}

}  // namespace hv::agentd::host
