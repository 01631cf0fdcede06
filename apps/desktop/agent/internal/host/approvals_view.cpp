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
    Standing out;
    out.paused = h_.st_.paused || !h_.st_.enabled || h_.stopping_;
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
    return h_.server_ && h_.server_->Subscribers("indicator") > 0;
  }

  void NudgeBroker() override { h_.controllers_->Broker().Nudge(); }

  machine::Agent* Agent() override { return h_.agent_.get(); }

  std::string ConsentGateFile() override {
    std::lock_guard<std::mutex> lock(h_.mu_);
    return h_.st_.consentGateFile;
  }

  Status SaveConsentGateFile(const std::string& path) override {
    std::lock_guard<std::mutex> lock(h_.mu_);
    h_.st_.consentGateFile = path;
    return h_.SaveStateLocked();
  }

 private:
  Host& h_;
};

std::unique_ptr<approval::HostView> NewApprovalsView(Host& h) { return std::make_unique<ApprovalsView>(h); }

}  // namespace hv::agentd::host
