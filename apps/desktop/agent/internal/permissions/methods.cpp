#include "apps/desktop/agent/internal/permissions/methods.h"

#include <algorithm>
#include <array>
#include <string>
#include <tuple>

#include "apps/desktop/agent/internal/dispatch/decode.h"
#include "apps/desktop/agent/internal/dispatch/dispatch.h"
#include "apps/desktop/agent/internal/ipc/ipc.h"
#include "wire/agentd/permissions.h"

namespace hv::agentd::permissions {

namespace {

template <size_t N>
bool OneOf(const std::array<std::string_view, N>& words, std::string_view w) {
  return std::find(words.begin(), words.end(), w) != words.end();
}

// Asks the bridge for the permissions' state (`request` false) or to ask
// the person for the permission the params name.
Result<json::Value> RemotePermissionsMethod(const Bridge& bridge, const rt::ContextPtr& ctx,
                                            std::string_view params, bool request) {
  wire::agentd::PermissionParams p;
  HV_TRY(dispatch::decode(params, p));
  std::string word = "status";
  if (request) {
    if (!OneOf(kPermissionIds, p.id)) return ipc::NewError("bad_request", "unknown OS permission");
    word = p.id;
  } else if (!p.id.empty()) {
    return ipc::NewError("bad_request", "status accepts no permission ID");
  }
  if (!bridge) {
    return ipc::NewError("helper_unavailable", "Havelo Remote permission service is unavailable in this build");
  }

  auto answer = bridge(ctx, word);
  if (!answer) return ipc::NewError("permission_failed", "%s", answer.error().Message());
  // Only the helper this build ships may speak for the permissions.
  if (answer->bundleId != kRemoteHelperBundleId) {
    return ipc::NewError("helper_identity", "permission status is not from Havelo Remote");
  }
  for (std::string_view id : kPermissionIds) {
    auto it = answer->permissions.find(std::string(id));
    const std::string_view status = it == answer->permissions.end() ? std::string_view() : it->second;
    if (!OneOf(kStatusWords, status)) {
      return ipc::NewError("helper_status", "invalid %s permission status", id);
    }
  }
  return json::ToValue(*answer);
}

}  // namespace

std::span<const dispatch::MethodRow<const Bridge>> MethodRows() {
  namespace w = wire::agentd;
  constexpr dispatch::ParamShape kRecord = dispatch::ParamShape::Record;
  static constexpr dispatch::MethodRow<const Bridge> kRows[] = {
      {{w::kPermissionsStatus, dispatch::kOwner, kRecord},
       [](auto& bridge, auto& ctx, auto params) {
         return RemotePermissionsMethod(bridge, ctx, params, false);
       }},
      {{w::kPermissionsRequest, dispatch::kOwner, kRecord},
       [](auto& bridge, auto& ctx, auto params) {
         return RemotePermissionsMethod(bridge, ctx, params, true);
       }},
  };
  return kRows;
}

}  // namespace hv::agentd::permissions
