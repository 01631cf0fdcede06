/*
 * Connects request methods to Agent commands: a table row names a method and its handler, which
 * takes the raw params, calls the agent and passes the outcome through Answer. Handlers that take
 * a record decode it first, so params that fail to decode never reach the agent.
 */
#include "apps/desktop/agent/internal/machine/methods.h"

#include <string>
#include <string_view>
#include <utility>

#include "apps/desktop/agent/internal/dispatch/decode.h"
#include "apps/desktop/agent/internal/dispatch/dispatch.h"
#include "apps/desktop/agent/internal/ipc/ipc.h"
#include "apps/desktop/agent/internal/machine/machine.h"
#include "wire/agentd/agent.h"

namespace hv::agentd::machine {

namespace {

// The command's object as the answer; its failure as the method's error.
template <class T>
Result<json::Value> Answer(Result<T> out) {
  // Checked before the dereference below, since a failed result holds no object to convert.
  if (!out) return out.error();
  return json::ToValue(*out);
}

Result<json::Value> Presence(Agent& agent, const rt::ContextPtr& ctx, std::string_view params) {
  wire::agentd::PresenceParams p;
  HV_TRY(dispatch::decode(params, p));
  // The limit is inclusive and counts bytes: a challenge of 2048 passes, while 2049 gets the same
  // bad_request as an empty field.
  if (p.machineId.empty() || p.challenge.empty() || p.challenge.size() > kMaxPresenceChallenge) {
    return ipc::NewError("bad_request", "presence.prove needs machineId and challenge");
  }
  return Answer(agent.PresenceProve(ctx, p.machineId, p.challenge));
}

Result<json::Value> PairSign(Agent& agent, const rt::ContextPtr& ctx, std::string_view params) {
  wire::agentd::PairSignParams p;
  HV_TRY(dispatch::decode(params, p));
  return Answer(agent.BrowserPairSign(ctx, p.transcript.bytes));
}

}  // namespace

std::span<const dispatch::MethodRow<Agent>> MethodRows() {
  using P = dispatch::ParamShape;
  namespace w = wire::agentd;
  // Static because the returned span only points at these rows; an automatic array would be gone
  // once the function returns.
  static constexpr dispatch::MethodRow<Agent> kRows[] = {
      // No params: the dispatcher refuses any key before this runs.
      {{w::kDevicesList, dispatch::kOwner, P::None},
       [](auto& a, auto& ctx, auto) { return Answer(a.Devices(ctx)); }},
      {{w::kPresenceProve, dispatch::kOwner, P::Record}, Presence},
      {{w::kBrowserPairSign, dispatch::kOwner, P::Record}, PairSign},
  };
  return kRows;
}

}  // namespace hv::agentd::machine
