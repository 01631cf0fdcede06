#include "apps/desktop/agent/internal/dispatch/dispatch.h"
#include "apps/desktop/agent/internal/enroll/enrolment.h"
#include "wire/agentd/enroll.h"

namespace hv::agentd::enroll {

std::span<const dispatch::MethodRow<Enrolment>> MethodRows() {
  using P = dispatch::ParamShape;
  namespace w = wire::agentd;
  static constexpr dispatch::MethodRow<Enrolment> kRows[] = {
      {{w::kEnrollBegin, dispatch::kOwner, P::Ignored},
       [](auto& e, auto& ctx, auto) { return e.Begin(ctx); }},
      {{w::kEnrollComplete, dispatch::kOwner, P::Record},
       [](auto& e, auto& ctx, auto params) { return e.Complete(ctx, params); }},
      {{w::kEnrollAddBegin, dispatch::kOwner, P::Ignored},
       [](auto& e, auto& ctx, auto) { return e.AddBegin(ctx); }},
      {{w::kEnrollAddComplete, dispatch::kOwner, P::Record},
       [](auto& e, auto& ctx, auto params) { return e.AddComplete(ctx, params); }},
  };
  return kRows;
}

}  // namespace hv::agentd::enroll
