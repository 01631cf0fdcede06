/*
 * Gives the approval code a narrow view of the Host: calls are passed on to the host's status,
 * state, controllers, server or agent, and the view keeps nothing but a reference. The host's own
 * locks are taken here where a call needs them, so callers need not know them.
 */
#include "apps/desktop/agent/internal/host/approvals_view.h"

#include <mutex>
#include <shared_mutex>
#include <string>

#include "apps/desktop/agent/internal/approval/approvals.h"
#include "apps/desktop/agent/internal/host/host.h"
#include "apps/desktop/agent/internal/controllers/controllers.h"

namespace hv::agentd::host {

class ApprovalsView final : public approval::HostView {
 public:
  explicit ApprovalsView(Host& h) : h_(h) {}

  std::optional<machine::MachineStatus> Published() override { return h_.status_->Published(); }

  Standing StandingOf(const std::optional<machine::Lease>& lease) override {
    std::lock_guard<std::mutex> lock(h_.mu_);
    const state::Persisted st = h_.state_->Get();
    Standing out;
    // Stopping counts as paused too; one hold of the lock covers both reads of stopping_, so the
    // two fields agree.
    out.paused = st.paused || !st.enabled || h_.stopping_;
    out.stopping = h_.stopping_;
    // The controllers' lease lock comes after the host lock.
    if (lease) out.leaseEnded = h_.controllers_->LeaseEnded(*lease);
    return out;
  }

  bool PrincipalBlocked(std::string_view kind, std::string_view id) override {
    return h_.controllers_->PrincipalBlocked(kind, id);
  }

  Status Quiesce(const rt::ContextPtr& ctx) override { return h_.controllers_->QuiesceAgent(ctx); }

  bool IndicatorConnected() override {
    std::shared_lock<std::shared_mutex> lock(h_.serverMu_);
    // A null server counts as not connected. The shared lock is held over both the test and the
    // call.
    return h_.server_ && h_.server_->Subscribers("indicator") > 0;
  }

  void NudgeBroker() override { h_.controllers_->Broker().Nudge(); }

  machine::Agent* Agent() override { return h_.agent_.get(); }

  std::string ConsentGateFile() override { return h_.state_->Get().consentGateFile; }

  Status SaveConsentGateFile(const std::string& path) override { return h_.state_->SetConsentGateFile(path); }

 private:
  Host& h_;
};

// The Host must outlive the view.
std::unique_ptr<approval::HostView> NewApprovalsView(Host& h) { return std::make_unique<ApprovalsView>(h); }

}  // namespace hv::agentd::host
