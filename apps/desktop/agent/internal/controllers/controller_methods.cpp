#include <memory>
#include <string>
#include <utility>

#include "apps/desktop/agent/internal/broker/broker.h"
#include "apps/desktop/agent/internal/dispatch/decode.h"
#include "apps/desktop/agent/internal/dispatch/dispatch.h"
#include "apps/desktop/agent/internal/host/gate.h"
#include "apps/desktop/agent/internal/host/host.h"
#include "base/rt/thread.h"
#include "wire/deskhost/methods.h"
#include "wire/agentd/control.h"
#include "wire/agentd/grants.h"

namespace hv::agentd::host {

namespace {

using Method = Result<json::Value> (Host::*)(const rt::ContextPtr&, std::string_view);

struct Row {
  dispatch::MethodSpec spec;
  Method method;
};

}  // namespace

Status Host::RegisterControllerMethods(dispatch::Dispatcher& d, Host* h) {
  namespace w = wire::agentd;
  constexpr dispatch::ParamShape kRecord = dispatch::ParamShape::Record;
  static constexpr Row kRows[] = {
      {{w::kGateState, dispatch::kOwner | dispatch::kUser | dispatch::kAgent, kRecord},
       &Host::GateStateMethod},
      {{w::kElevateRequest, dispatch::kAgent, kRecord}, &Host::ElevateRequestMethod},
      {{w::kGrantsAdd, dispatch::kOwner, kRecord}, &Host::GrantsAddMethod},
      {{w::kGrantsRevoke, dispatch::kOwner, kRecord}, &Host::GrantsRevokeMethod},
      {{w::kPrincipalsBlock, dispatch::kOwnerUser, kRecord}, &Host::BlockMethod},
      {{w::kPrincipalsUnblock, dispatch::kOwner, kRecord}, &Host::UnblockMethod},
  };
  for (const Row& row : kRows) {
    HV_TRY(d.Register(
        row.spec, [h, method = row.method](const rt::ContextPtr& ctx, const ipc::Peer&,
                                           std::string_view params) { return (h->*method)(ctx, params); }));
  }
  return Ok();
}

Result<json::Value> Host::GateStateMethod(const rt::ContextPtr&, std::string_view params) {
  hv::wire::deskhost::GateParams p;
  HV_TRY(dispatch::decode(params, p));
  auto [held, reason] = gate_->Blocked();
  hv::wire::deskhost::GateState out;
  {
    std::lock_guard<std::mutex> lock(mu_);
    out.paused = st_.paused;
    if (p.principal) out.principalBlocked = PrincipalBlockedLocked(p.principal->kind, p.principal->id);
  }
  out.inputBlocked = held || out.paused;
  if (held) out.reason = std::move(reason);
  return json::ToValue(out);
}

Result<json::Value> Host::ElevateRequestMethod(const rt::ContextPtr& ctx, std::string_view params) {
  broker::Request req;
  HV_TRY(dispatch::decode(params, req));
  const broker::HostState state = BrokerStateAt(ctx, false);
  broker::ElevateResult res = broker_->Handle(ctx, state, req);
  RefreshDetached();
  return json::ToValue(res);
}

void Host::RefreshDetached() {
  // The task keeps the host alive until it ends, whenever the daemon
  // lets go of it.
  std::shared_ptr<Host> self = weak_from_this().lock();
  if (!self) return;
  if (Status s = rt::StartThread("hv-refresh", [self] { self->Refresh(rt::Background()); }); !s) {
    Logf("host: %v", s.error());
  }
}

}  // namespace hv::agentd::host
