#include "apps/desktop/agent/internal/dispatch/decode.h"
#include "apps/desktop/agent/internal/dispatch/dispatch.h"
#include "apps/desktop/agent/internal/storage/storage.h"
#include "wire/agentd/storage.h"

namespace hv::agentd::storage {

std::span<const dispatch::MethodRow<Storage>> MethodRows() {
  using P = dispatch::ParamShape;
  namespace w = wire::agentd;
  static constexpr dispatch::MethodRow<Storage> kRows[] = {
      {{w::kStorageUnlock, dispatch::kOwner, P::Record},
       [](auto& s, auto&, auto params) { return s.Unlock(params); }},
      {{w::kAuditTail, dispatch::kOwnerUser, P::Record},
       [](auto& s, auto&, auto params) { return s.Tail(params); }},
      {{w::kDiagExport, dispatch::kOwner, P::Record},
       [](auto& s, auto&, auto params) -> Result<json::Value> {
         w::DiagExportParams p;
         HV_TRY(dispatch::decode(params, p));
         return s.Export(p.path);
       }},
  };
  return kRows;
}

}  // namespace hv::agentd::storage
