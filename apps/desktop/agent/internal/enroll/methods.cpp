#include "apps/desktop/agent/internal/dispatch/dispatch.h"
#include "apps/desktop/agent/internal/enroll/enrolment.h"
#include "wire/agentd/enroll.h"

namespace hv::agentd::enroll {

Status RegisterMethods(dispatch::Dispatcher& d, Enrolment* e) {
  using P = dispatch::ParamShape;
  namespace w = wire::agentd;
  HV_TRY(d.Register(
      {w::kEnrollBegin, dispatch::kOwner, P::Ignored},
      [e](const rt::ContextPtr& ctx, const ipc::Peer&, std::string_view) { return e->Begin(ctx); }));
  HV_TRY(d.Register({w::kEnrollComplete, dispatch::kOwner, P::Record},
                    [e](const rt::ContextPtr& ctx, const ipc::Peer&, std::string_view params) {
                      return e->Complete(ctx, params);
                    }));
  HV_TRY(d.Register(
      {w::kEnrollAddBegin, dispatch::kOwner, P::Ignored},
      [e](const rt::ContextPtr& ctx, const ipc::Peer&, std::string_view) { return e->AddBegin(ctx); }));
  return d.Register({w::kEnrollAddComplete, dispatch::kOwner, P::Record},
                    [e](const rt::ContextPtr& ctx, const ipc::Peer&, std::string_view params) {
                      return e->AddComplete(ctx, params);
                    });
}

}  // namespace hv::agentd::enroll
