#include "apps/desktop/agent/internal/dispatch/dispatch.h"
#include "apps/desktop/agent/internal/host/host.h"
#include "wire/agentd/enroll.h"

namespace hv::agentd::host {

Status Host::RegisterEnrollMethods(dispatch::Dispatcher& d, Host* h) {
  using P = dispatch::ParamShape;
  namespace w = wire::agentd;
  HV_TRY(d.Register(
      {w::kEnrollBegin, dispatch::kOwner, P::Ignored},
      [h](const rt::ContextPtr& ctx, const ipc::Peer&, std::string_view) { return h->EnrollBegin(ctx); }));
  HV_TRY(d.Register({w::kEnrollComplete, dispatch::kOwner, P::Record},
                    [h](const rt::ContextPtr& ctx, const ipc::Peer&, std::string_view params) {
                      return h->EnrollComplete(ctx, params);
                    }));
  HV_TRY(d.Register(
      {w::kEnrollAddBegin, dispatch::kOwner, P::Ignored},
      [h](const rt::ContextPtr& ctx, const ipc::Peer&, std::string_view) { return h->EnrollAddBegin(ctx); }));
  HV_TRY(d.Register({w::kEnrollAddComplete, dispatch::kOwner, P::Record},
                    [h](const rt::ContextPtr& ctx, const ipc::Peer&, std::string_view params) {
                      return h->EnrollAddComplete(ctx, params);
                    }));
  return d.Register(
      {w::kShutdown, dispatch::kOwnerUser, P::Ignored},
      [h](const rt::ContextPtr&, const ipc::Peer&, std::string_view) { return h->ShutdownMethod(); });
}

}  // namespace hv::agentd::host
