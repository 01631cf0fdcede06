#include <string>
#include <tuple>
#include <utility>

#include "apps/desktop/agent/internal/audit/audit.h"
#include "apps/desktop/agent/internal/host/consent_approval.h"
#include "apps/desktop/agent/internal/host/host.h"
#include "apps/desktop/agent/internal/controllers/controllers.h"

namespace hv::agentd::host {

namespace {

// The mirror's own limit: a slow service must not stall the snapshot.
constexpr std::chrono::seconds kMirrorLimit{5};

// The detail of the audit record of an automatic approval, keys in this
// order.
struct AutoAllowedDetail {
  int64_t generation = 0;
  std::string leaseId;
  std::string mode;
  ControlIdentity requester;
  std::string time;

  static constexpr auto JsonFields() {
    return json::Fields(
        json::F("generation", &AutoAllowedDetail::generation),
        json::F("leaseId", &AutoAllowedDetail::leaseId), json::F("mode", &AutoAllowedDetail::mode),
        json::F("requester", &AutoAllowedDetail::requester), json::F("time", &AutoAllowedDetail::time));
  }
};

}  // namespace

broker::HostState Host::ControlStateFrom(const std::optional<machine::MachineStatus>& status,
                                         const std::optional<Error>& err) {
  broker::HostState state;
  std::lock_guard<std::mutex> lock(mu_);
  state.paused = st_.paused || !st_.enabled || stopping_ || (status && status->paused);
  if (err) {
    state.leaseErr = redactor_.String(err->Message());
    return state;
  }
  if (!status) {
    state.leaseErr = "agent status unavailable";
    return state;
  }
  if (status->lease) {
    const machine::Lease& l = *status->lease;
    state.lease =
        broker::HostLease{l.id, l.generation, l.mode, l.principal, l.expiresAt, controllers_->LeaseEnded(l)};
  }
  return state;
}

broker::HostState Host::ControlState(const rt::ContextPtr& ctx) {
  AgentRead read = ReadAgentStatus(ctx, false);
  return ControlStateFrom(read.status, read.err);
}

void Host::SyncControlConsent(const std::optional<machine::MachineStatus>& status) {
  if (!status || status->machineId.empty() || !agent_) return;
  const broker::HostState st = ControlStateFrom(status, std::nullopt);
  auto limited = rt::WithTimeout(rt::Background(), kMirrorLimit);
  const rt::ContextPtr ctx = limited.first;
  const std::string machineId = status->machineId;
  const machine::Agent& agent = *agent_;
  controlConsent_->SyncMirror(
      st,
      [&](const ControlConsent& r, const std::string& answer) {
        return agent.ReportConsent(ctx, machineId, r.requestId, answer, r.lease);
      },
      [&](const std::string& askId, const std::string& answer) {
        return agent.ReadConsent(ctx, machineId, askId, answer);
      });
  limited.second();
}

Status Host::AuditAutoAllowed(const ControlConsent& request, const ControlIdentity& requester) {
  AutoAllowedDetail d{request.lease.generation, request.lease.id, request.approvalMode, requester,
                      gotime::FormatRFC3339NanoUTC(gotime::Time::FromTimePoint(clock_.Now()))};
  audit::Record rec;
  rec.kind = "control.auto_allowed";
  rec.actor = requester.clientId;
  rec.detail = json::Encode(d);
  HV_TRY(audit_->Append(std::move(rec)));
  return Ok();
}

bool Host::IndicatorConnected() const {
  std::shared_lock<std::shared_mutex> lock(serverMu_);
  return server_ && server_->Subscribers("indicator") > 0;
}

}  // namespace hv::agentd::host
