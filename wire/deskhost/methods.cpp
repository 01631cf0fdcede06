/*
 * Typed wrappers over Call: each passes a params record and returns the filled answer, or Call's
 * error.
 */
#include "wire/deskhost/deskhost.h"

namespace hv::wire::deskhost {

Result<GateState> Client::GateFor(const rt::ContextPtr& ctx, const std::optional<Principal>& principal) {
  GateParams params;
  // A principal lacking kind or id is left out of the params.
  if (principal && !principal->kind.empty() && !principal->id.empty()) params.principal = *principal;
  GateState state;
  HV_TRY(Call(ctx, kGateStateMethod, params, &state));
  return state;
}

Result<ElevateResult> Client::Elevate(const rt::ContextPtr& ctx, ElevateRequest req) {
  req.origin = "command";
  ElevateResult res;
  HV_TRY(Call(ctx, kElevateRequestMethod, req, &res));
  return res;
}

}  // namespace hv::wire::deskhost
