/*
 * Serves four wire methods from one static table. Its rows pair a method name, the roles that may
 * call it and a record parameter shape with a lambda that forwards to a member of the controllers.
 * Two of those members are defined here: one joins the gate's hold with the person's pause, the
 * other hands a decoded request to the broker and returns the result as JSON.
 */
#include <string>
#include <utility>

#include "apps/desktop/agent/internal/controllers/controllers.h"
#include "apps/desktop/agent/internal/dispatch/decode.h"
#include "apps/desktop/agent/internal/dispatch/dispatch.h"
#include "wire/agentd/control.h"
#include "wire/deskhost/methods.h"

namespace hv::agentd::controllers {

std::span<const dispatch::MethodRow<Controllers>> MethodRows() {
  namespace w = wire::agentd;
  constexpr dispatch::ParamShape kRecord = dispatch::ParamShape::Record;
  // Static storage, because the returned span still points into this array after the function has
  // returned.
  static constexpr dispatch::MethodRow<Controllers> kRows[] = {
      {{w::kGateState, dispatch::kOwner | dispatch::kUser | dispatch::kAgent, kRecord},
       [](auto& c, auto& ctx, auto params) { return c.GateStateMethod(ctx, params); }},
      {{w::kElevateRequest, dispatch::kAgent, kRecord},
       [](auto& c, auto& ctx, auto params) { return c.ElevateRequestMethod(ctx, params); }},
      {{w::kPrincipalsBlock, dispatch::kOwnerUser, kRecord},
       [](auto& c, auto& ctx, auto params) { return c.BlockMethod(ctx, params); }},
      {{w::kPrincipalsUnblock, dispatch::kOwner, kRecord},
       [](auto& c, auto& ctx, auto params) { return c.UnblockMethod(ctx, params); }},
  };
  return kRows;
}

Result<json::Value> Controllers::GateStateMethod(const rt::ContextPtr&, std::string_view params) {
  hv::wire::deskhost::GateParams p;
  HV_TRY(dispatch::decode(params, p));
  auto [held, reason] = gate_.Blocked();
  hv::wire::deskhost::GateState out;
  out.paused = state_.Paused();
  if (p.principal) out.principalBlocked = PrincipalBlocked(p.principal->kind, p.principal->id);
  // A pause blocks input without giving a reason. When held and paused together, the hold's reason
  // is reported.
  out.inputBlocked = held || out.paused;
  if (held) out.reason = std::move(reason);
  return json::ToValue(out);
}

Result<json::Value> Controllers::ElevateRequestMethod(const rt::ContextPtr& ctx, std::string_view params) {
  broker::Request req;
  HV_TRY(dispatch::decode(params, req));
  // With false, a status published a moment ago does not serve, so the broker judges the lease on
  // a fresh read.
  const broker::HostState state = BrokerStateAt(ctx, false);
  broker::ElevateResult res = broker_->Handle(ctx, state, req);
  services_.RefreshInBackground();
  return json::ToValue(res);
}

}  // namespace hv::agentd::controllers
