#include "apps/desktop/agent/internal/dispatch/decode.h"
#include "apps/desktop/agent/internal/dispatch/dispatch.h"
#include "apps/desktop/agent/internal/storage/storage.h"
#include "wire/agentd/storage.h"

namespace hv::agentd::storage {

Status RegisterMethods(dispatch::Dispatcher& d, Storage* s) {
  using P = dispatch::ParamShape;
  namespace w = wire::agentd;
  HV_TRY(d.Register(
      {w::kStorageUnlock, dispatch::kOwner, P::Record},
      [s](const rt::ContextPtr&, const ipc::Peer&, std::string_view params) { return s->Unlock(params); }));
  HV_TRY(d.Register(
      {w::kAuditTail, dispatch::kOwnerUser, P::Record},
      [s](const rt::ContextPtr&, const ipc::Peer&, std::string_view params) { return s->Tail(params); }));
  auto diag = [s](const rt::ContextPtr&, const ipc::Peer&, std::string_view params) -> Result<json::Value> {
    w::DiagExportParams p;
    HV_TRY(dispatch::decode(params, p));
    return s->Export(p.path);
  };
  return d.Register({w::kDiagExport, dispatch::kOwner, P::Record}, diag);
}

}  // namespace hv::agentd::storage
