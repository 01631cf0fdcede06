#include <memory>
#include <string>
#include <utility>

#include "apps/desktop/agent/internal/broker/broker.h"
#include "apps/desktop/agent/internal/host/decode.h"
#include "apps/desktop/agent/internal/host/dispatch.h"
#include "apps/desktop/agent/internal/host/gate.h"
#include "apps/desktop/agent/internal/host/host.h"
#include "base/rt/thread.h"
#include "wire/deskhost/methods.h"

namespace hv::agentd::host {

namespace {

using Method = Result<json::Value> (Host::*)(const rt::ContextPtr&, std::string_view);

}  // namespace

Status Host::RegisterControllerMethods() {
  static constexpr std::pair<std::string_view, Method> kRows[] = {
      {wire::deskhost::kGateStateMethod, &Host::GateStateMethod},
      {wire::deskhost::kElevateRequestMethod, &Host::ElevateRequestMethod},
      {"grants.add", &Host::GrantsAddMethod},
      {"grants.revoke", &Host::GrantsRevokeMethod},
      {"principals.block", &Host::BlockMethod},
      {"principals.unblock", &Host::UnblockMethod},
  };
  for (const auto& row : kRows) {
    HV_TRY(dispatcher_->Register(
        row.first,
        [this, method = row.second](const rt::ContextPtr& ctx, const ipc::Peer&, std::string_view params) {
          return (this->*method)(ctx, params);
        }));
  }
  return Ok();
}

Result<json::Value> Host::GateStateMethod(const rt::ContextPtr&, std::string_view params) {
  hv::wire::deskhost::GateParams p;
  HV_TRY(decode(params, p));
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
  HV_TRY(decode(params, req));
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
