/*
 * Answers whether a lease may control this computer now, and takes the person's reply to an open
 * request. A check reads the machine status, turns away blocked controllers and then lets the
 * approval gate judge the lease. If the gate is still preparing, the agent is stopped before the
 * request is marked ready for the person. An approval is tested again against the refreshed status
 * before it is reported.
 */
#include <optional>
#include <string>
#include <tuple>

#include "apps/desktop/agent/internal/approval/approvals.h"
#include "apps/desktop/agent/internal/approval/consent_approval.h"
#include "apps/desktop/agent/internal/controllers/controllers.h"
#include "apps/desktop/agent/internal/dispatch/decode.h"
#include "apps/desktop/agent/internal/ipc/ipc.h"
#include "apps/desktop/agent/internal/services/services.h"
#include "wire/agentd/control.h"
#include "wire/deskhost/methods.h"

namespace hv::agentd::approval {

namespace {

using wire::deskhost::ControlCheckAnswer;
using wire::deskhost::ControlCheckParams;

// The lease a control.check names; its principal is the command's, and a
// null one leaves it empty.
machine::Lease LeaseOf(const wire::deskhost::ControlLease& l) { return l.As<wire::peer::LeaseForm::Held>(); }

Error StaleConsent() {
  return ipc::NewError("stale_consent", "This control request is no longer waiting for approval");
}

// The requester of `status`: none unless a person holds its lease.
std::optional<ControlIdentity> RequesterOf(const std::optional<machine::MachineStatus>& status) {
  if (!status) return std::nullopt;
  ControlIdentity who = ControlIdentityFrom(*status);
  // An empty clientId covers an unpaired machine, a missing lease and a lease not held by a
  // person, since ControlIdentityFrom returns an empty identity for all three.
  if (who.clientId.empty()) return std::nullopt;
  return who;
}

Result<json::Value> Answer(bool allowed, std::string_view reason) {
  return json::ToValue(ControlCheckAnswer{allowed, std::string(reason)});
}

}  // namespace

Result<json::Value> Approvals::ControlCheckMethod(const rt::ContextPtr& ctx, std::string_view params) {
  ControlCheckParams wireParams;
  HV_TRY(dispatch::decode(params, wireParams));
  const machine::Lease lease = LeaseOf(wireParams.lease);

  services::StatusRead read = services_.ReadStatus(ctx, false);
  // A failed read does not end the check: its error becomes part of the host state that the gate
  // judges.
  const broker::HostState st = ControlStateFrom(read.status, read.err);
  // The lease in the request and the one the host reports can differ, so a block on either
  // principal refuses, before the gate is consulted.
  if (controllers_.PrincipalBlocked(lease.principal.kind, lease.principal.id) ||
      (st.lease && controllers_.PrincipalBlocked(st.lease->principal.kind, st.lease->principal.id))) {
    return Answer(false, kReasonControllerBlocked);
  }

  ControlVerdict v = HV_TRY(gate_->Check(st, RequesterOf(read.status), lease));
  if (v.reason == kReasonPreparing) {
    // The agent stops before the person is asked, so nothing of the
    // remote controller runs while the question is open.
    const std::optional<ControlConsent> made = gate_->Snapshot();
    if (Status q = controllers_.QuiesceAgent(ctx); !q) {
      // Cancelling by the id from the snapshot aims at the request this check saw, not at
      // whichever is open by now.
      if (made) gate_->Cancel(made->requestId);
      services_.Refresh(ctx);
      return q.error();
    }
    // The state is taken afresh because the lease may have changed while the agent was stopping.
    // This branch never allows: the answer is either that approval is required or that the lease
    // is stale.
    const bool ready = made && gate_->Ready(made->requestId, ControlState(ctx));
    v = ControlVerdict{false, std::string(ready ? kReasonRequired : kReasonStaleLease)};
  }

  services_.Refresh(ctx);

  if (v.allowed) {
    // The approval must still hold for the status this refresh published.
    const std::optional<machine::MachineStatus> published = services_.Published();
    if (!published ||
        !gate_->Approved(ControlStateFrom(published, std::nullopt), RequesterOf(published), lease)) {
      v = ControlVerdict{false, std::string(kReasonStaleLease)};
    }
  }
  // Tested last, so a missing indicator replaces only a verdict that would have allowed, and an
  // earlier refusal keeps its own reason.
  if (v.allowed && !IndicatorConnected()) v = ControlVerdict{false, std::string(kReasonIndicatorRequired)};
  return Answer(v.allowed, v.reason);
}

Result<json::Value> Approvals::ControlRespondMethod(const rt::ContextPtr& ctx, std::string_view params) {
  wire::agentd::ControlRespondParams p;
  HV_TRY(dispatch::decode(params, p));
  // An omitted answer is not a refusal: it ends here, while an explicit false goes on to Respond.
  if (!p.allow) return StaleConsent();
  if (!gate_->Respond(p.requestId, *p.allow, ControlState(ctx))) return StaleConsent();
  services_.Audit("control.consent", Sprintf("request %s allowed=%t", p.requestId, *p.allow));
  services_.Refresh(ctx);
  return services_.Snapshot();
}

}  // namespace hv::agentd::approval
