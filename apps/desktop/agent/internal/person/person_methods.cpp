#include "apps/desktop/agent/internal/dispatch/dispatch.h"
#include "apps/desktop/agent/internal/host/host.h"
#include "apps/desktop/agent/internal/machine/supervisor.h"
#include "wire/agentd/person.h"

namespace hv::agentd::host {

Status Host::RegisterPersonMethods(dispatch::Dispatcher& d, Host* h) {
  using P = dispatch::ParamShape;
  namespace w = wire::agentd;
  HV_TRY(d.Register({w::kHello, dispatch::kOwner, P::Record},
                    [h](const rt::ContextPtr&, const ipc::Peer&, std::string_view params) {
                      return h->HelloMethod(params);
                    }));
  HV_TRY(d.Register({w::kPair, dispatch::kOwner, P::Record},
                    [h](const rt::ContextPtr& ctx, const ipc::Peer&, std::string_view params) {
                      return h->PairMethod(ctx, params);
                    }));
  HV_TRY(d.Register({w::kPause, dispatch::kOwnerUser, P::Ignored},
                    [h](const rt::ContextPtr& ctx, const ipc::Peer&, std::string_view) {
                      return h->PauseMethod(ctx, true);
                    }));
  HV_TRY(d.Register({w::kResume, dispatch::kOwner, P::Ignored},
                    [h](const rt::ContextPtr& ctx, const ipc::Peer&, std::string_view) {
                      return h->PauseMethod(ctx, false);
                    }));
  HV_TRY(d.Register({w::kStopLease, dispatch::kOwnerUser, P::Ignored},
                    [h](const rt::ContextPtr& ctx, const ipc::Peer&, std::string_view) {
                      return h->StopLeaseMethod(ctx);
                    }));
  return d.Register(
      {w::kUnpair, dispatch::kOwnerUser, P::Ignored},
      [h](const rt::ContextPtr& ctx, const ipc::Peer&, std::string_view) { return h->UnpairMethod(ctx); });
}

json::Value Host::RefreshedSnapshot(const rt::ContextPtr& ctx) {
  Refresh(ctx);
  return json::ToValue(Snapshot());
}

}  // namespace hv::agentd::host
