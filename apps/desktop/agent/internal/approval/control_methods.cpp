#include <optional>
#include <string>
#include <tuple>

#include "apps/desktop/agent/internal/controllers/controllers.h"
#include "apps/desktop/agent/internal/host/consent_approval.h"
#include "apps/desktop/agent/internal/dispatch/decode.h"
#include "apps/desktop/agent/internal/dispatch/dispatch.h"
#include "apps/desktop/agent/internal/host/host.h"
#include "wire/deskhost/methods.h"
#include "wire/agentd/control.h"

namespace hv::agentd::host {

namespace {

using wire::deskhost::ControlCheckAnswer;
using wire::deskhost::ControlCheckParams;

// The lease a control.check names; its principal is the command's, and a
// null one leaves it empty.
machine::Lease LeaseOf(const wire::deskhost::ControlLease& l) {
  machine::Lease out{l.id, l.generation, l.mode, {}, l.expiresAt};
  if (l.principal) out.principal = broker::Principal{l.principal->kind, l.principal->id, l.principal->label};
  return out;
}

Error StaleConsent() {
  return ipc::NewError("stale_consent", "This control request is no longer waiting for approval");
}

// The requester of `status`: none unless a person holds its lease.
std::optional<ControlIdentity> RequesterOf(const std::optional<machine::MachineStatus>& status) {
  if (!status) return std::nullopt;
  ControlIdentity who = ControlIdentityFrom(*status);
  if (who.clientId.empty()) return std::nullopt;
  return who;
}

Result<json::Value> Answer(bool allowed, std::string_view reason) {
  return json::ToValue(ControlCheckAnswer{allowed, std::string(reason)});
}

}  // namespace

Status Host::RegisterControlMethods(dispatch::Dispatcher& d, Host* h) {
  HV_TRY(d.Register({wire::agentd::kControlCheck, dispatch::kAgent, dispatch::ParamShape::Record},
                    [h](const rt::ContextPtr& ctx, const ipc::Peer& peer, std::string_view params) {
                      return h->ControlCheckMethod(ctx, peer, params);
                    }));
  return d.Register({wire::agentd::kControlRespond, dispatch::kOwner, dispatch::ParamShape::Record},
                    [h](const rt::ContextPtr& ctx, const ipc::Peer& peer, std::string_view params) {
                      return h->ControlRespondMethod(ctx, peer, params);
                    });
}

Result<json::Value> Host::ControlCheckMethod(const rt::ContextPtr& ctx, const ipc::Peer&,
                                             std::string_view params) {
  ControlCheckParams wireParams;
  HV_TRY(dispatch::decode(params, wireParams));
  const machine::Lease lease = LeaseOf(wireParams.lease);

  AgentRead read = ReadAgentStatus(ctx, false);
  const broker::HostState st = ControlStateFrom(read.status, read.err);
  if (controllers_->PrincipalBlocked(lease.principal.kind, lease.principal.id) ||
      (st.lease && controllers_->PrincipalBlocked(st.lease->principal.kind, st.lease->principal.id))) {
    return Answer(false, kReasonControllerBlocked);
  }

  ControlVerdict v = HV_TRY(controlConsent_->Check(st, RequesterOf(read.status), lease));
  if (v.reason == kReasonPreparing) {
    // The agent stops before the person is asked, so nothing of the
    // remote controller runs while the question is open.
    const std::optional<ControlConsent> made = controlConsent_->Snapshot();
    if (Status q = controllers_->QuiesceAgent(ctx); !q) {
      if (made) controlConsent_->Cancel(made->requestId);
      Refresh(ctx);
      return q.error();
    }
    const bool ready = made && controlConsent_->Ready(made->requestId, ControlState(ctx));
    v = ControlVerdict{false, std::string(ready ? kReasonRequired : kReasonStaleLease)};
  }

  Refresh(ctx);

  if (v.allowed) {
    // The approval must still hold for the status this refresh published.
    std::optional<machine::MachineStatus> published;
    {
      std::lock_guard<std::mutex> lock(mu_);
      published = machine_;
    }
    if (!published || !controlConsent_->Approved(ControlStateFrom(published, std::nullopt),
                                                 RequesterOf(published), lease)) {
      v = ControlVerdict{false, std::string(kReasonStaleLease)};
    }
  }
  if (v.allowed && !IndicatorConnected()) v = ControlVerdict{false, std::string(kReasonIndicatorRequired)};
  return Answer(v.allowed, v.reason);
}

Result<json::Value> Host::ControlRespondMethod(const rt::ContextPtr& ctx, const ipc::Peer&,
                                               std::string_view params) {
  wire::agentd::ControlRespondParams p;
  HV_TRY(dispatch::decode(params, p));
  if (!p.allow) return StaleConsent();
  if (!controlConsent_->Respond(p.requestId, *p.allow, ControlState(ctx))) return StaleConsent();
  Audit("control.consent", Sprintf("request %s allowed=%t", p.requestId, *p.allow));
  Refresh(ctx);
  return json::ToValue(Snapshot());
}

}  // namespace hv::agentd::host
