#include <algorithm>
#include <string>
#include <tuple>

#include "apps/desktop/agent/internal/dispatch/decode.h"
#include "apps/desktop/agent/internal/dispatch/dispatch.h"
#include "apps/desktop/agent/internal/host/host.h"
#include "wire/agentd/permissions.h"

namespace hv::agentd::host {

namespace {

template <size_t N>
bool OneOf(const std::array<std::string_view, N>& words, std::string_view w) {
  return std::find(words.begin(), words.end(), w) != words.end();
}

}  // namespace

Status Host::RegisterPermissionMethods(dispatch::Dispatcher& d, Host* h) {
  HV_TRY(d.Register({wire::agentd::kPermissionsStatus, dispatch::kOwner, dispatch::ParamShape::Record},
                    [h](const rt::ContextPtr& ctx, const ipc::Peer&, std::string_view params) {
                      return h->RemotePermissions(ctx, params, false);
                    }));
  return d.Register({wire::agentd::kPermissionsRequest, dispatch::kOwner, dispatch::ParamShape::Record},
                    [h](const rt::ContextPtr& ctx, const ipc::Peer&, std::string_view params) {
                      return h->RemotePermissions(ctx, params, true);
                    });
}

Result<json::Value> Host::RemotePermissions(const rt::ContextPtr& ctx, std::string_view params, bool request) {
  wire::agentd::PermissionParams p;
  HV_TRY(dispatch::decode(params, p));
  std::string word = "status";
  if (request) {
    if (!OneOf(permissions::kPermissionIds, p.id)) return ipc::NewError("bad_request", "unknown OS permission");
    word = p.id;
  } else if (!p.id.empty()) {
    return ipc::NewError("bad_request", "status accepts no permission ID");
  }
  if (!cfg_.remotePermissions) {
    return ipc::NewError("helper_unavailable", "Havelo Remote permission service is unavailable in this build");
  }

  auto answer = cfg_.remotePermissions(ctx, word);
  if (!answer) return ipc::NewError("permission_failed", "%s", answer.error().Message());
  // Only the helper this build ships may speak for the permissions.
  if (answer->bundleId != permissions::kRemoteHelperBundleId) {
    return ipc::NewError("helper_identity", "permission status is not from Havelo Remote");
  }
  for (std::string_view id : permissions::kPermissionIds) {
    auto it = answer->permissions.find(std::string(id));
    const std::string_view status = it == answer->permissions.end() ? std::string_view() : it->second;
    if (!OneOf(permissions::kStatusWords, status)) {
      return ipc::NewError("helper_status", "invalid %s permission status", id);
    }
  }
  return json::ToValue(*answer);
}

}  // namespace hv::agentd::host
