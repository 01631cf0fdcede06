/*
 * Turns the agent's status, or the error of reading it, into the host state that the gate works
 * with. ControlState reads the status itself, while Refresh and SyncControlConsent are handed one;
 * all three go through ControlStateFrom and so share its pause and lease rules. AuditAutoAllowed
 * stands apart and records an automatic approval.
 */
#include <string>
#include <tuple>
#include <utility>

#include "apps/desktop/agent/internal/approval/approvals.h"
#include "apps/desktop/agent/internal/audit/audit.h"
#include "apps/desktop/agent/internal/controllers/controllers.h"
#include "apps/desktop/agent/internal/machine/machine.h"
#include "apps/desktop/agent/internal/services/services.h"
#include "apps/desktop/agent/internal/state/state.h"
#include "base/time/time.h"

namespace hv::agentd::approval {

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

broker::HostState Approvals::ControlStateFrom(const std::optional<machine::MachineStatus>& status,
                                              const std::optional<Error>& err) {
  broker::HostState state;
  const state::Persisted stored = state_.Get();
  // Any one source is enough to pause. This is set before the early returns, so a failed status
  // read still carries a local pause.
  state.paused = stored.paused || !stored.enabled || services_.Stopping() || (status && status->paused);
  // An error wins over a status. With leaseErr set the lease is unknown; with neither set there is
  // none.
  if (err) {
    state.leaseErr = services_.Redact(err->Message());
    return state;
  }
  if (!status) {
    state.leaseErr = "agent status unavailable";
    return state;
  }
  if (status->lease) {
    const machine::Lease& l = *status->lease;
    state.lease = broker::HostLease{l, controllers_.LeaseEnded(l)};
  }
  return state;
}

broker::HostState Approvals::ControlState(const rt::ContextPtr& ctx) {
  services::StatusRead read = services_.ReadStatus(ctx, false);
  return ControlStateFrom(read.status, read.err);
}

void Approvals::Refresh(const std::optional<machine::MachineStatus>& status,
                        const std::optional<Error>& err) {
  gate_->Refresh(ControlStateFrom(status, err));
}

void Approvals::SyncControlConsent(const std::optional<machine::MachineStatus>& status) {
  machine::Agent* agent = cfg_.agent.get();
  // Without a machine id there is nothing to address the reports to.
  if (!status || status->machineId.empty()) return;
  const broker::HostState st = ControlStateFrom(status, std::nullopt);
  // One deadline covers all calls of this pass together, not five seconds for each.
  auto limited = rt::WithTimeout(rt::Background(), kMirrorLimit);
  const rt::ContextPtr ctx = limited.first;
  const std::string machineId = status->machineId;
  // Both callbacks refer to locals of this method, so they are valid only until it returns.
  gate_->SyncMirror(
      st,
      [&](const ControlConsent& r, const std::string& answer) {
        return agent->ReportConsent(ctx, machineId, r.requestId, answer, r.lease);
      },
      [&](const std::string& askId, const std::string& answer) {
        return agent->ReadConsent(ctx, machineId, askId, answer);
      });
  // Cancels the context once the mirror is done, without waiting for the deadline.
  limited.second();
}

Status Approvals::AuditAutoAllowed(const ControlConsent& request, const ControlIdentity& requester) {
  // Values follow the declaration order of the fields.
  AutoAllowedDetail d{request.lease.generation, request.lease.id, request.approvalMode, requester,
                      gotime::FormatRFC3339NanoUTC(gotime::Time::FromTimePoint(clock_.Now()))};
  audit::Record rec;
  rec.kind = "control.auto_allowed";
  rec.actor = requester.clientId;
  rec.detail = json::Encode(d);
  // A failed append goes back to the caller.
  HV_TRY(cfg_.audit->Append(std::move(rec)));
  return Ok();
}

}  // namespace hv::agentd::approval
