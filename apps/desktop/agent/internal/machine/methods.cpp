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
  if (!out) return out.error();
  return json::ToValue(*out);
}

}  // namespace

Status RegisterMethods(dispatch::Dispatcher& d, const std::shared_ptr<Agent>& agent) {
  // devices.list has no params: the dispatcher refuses any key before this runs.
  auto devices = [agent](const rt::ContextPtr& ctx, const ipc::Peer&, std::string_view) {
    return Answer(agent->Devices(ctx));
  };
  auto presence = [agent](const rt::ContextPtr& ctx, const ipc::Peer&,
                          std::string_view params) -> Result<json::Value> {
    wire::agentd::PresenceParams p;
    HV_TRY(dispatch::decode(params, p));
    if (p.machineId.empty() || p.challenge.empty() || p.challenge.size() > kMaxPresenceChallenge) {
      return ipc::NewError("bad_request", "presence.prove needs machineId and challenge");
    }
    return Answer(agent->PresenceProve(ctx, p.machineId, p.challenge));
  };
  auto pairSign = [agent](const rt::ContextPtr& ctx, const ipc::Peer&,
                          std::string_view params) -> Result<json::Value> {
    wire::agentd::PairSignParams p;
    HV_TRY(dispatch::decode(params, p));
    return Answer(agent->BrowserPairSign(ctx, p.transcript.bytes));
  };
  namespace w = wire::agentd;
  HV_TRY(d.Register({w::kDevicesList, dispatch::kOwner, dispatch::ParamShape::None}, devices));
  HV_TRY(d.Register({w::kPresenceProve, dispatch::kOwner, dispatch::ParamShape::Record}, presence));
  return d.Register({w::kBrowserPairSign, dispatch::kOwner, dispatch::ParamShape::Record}, pairSign);
}

}  // namespace hv::agentd::machine
