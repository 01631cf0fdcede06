// The privacy permissions of Havelo Remote: permissions.status and
// permissions.request.
#pragma once

#include <string>
#include <string_view>

#include "base/json/record.h"

namespace hv::wire::agentd {

inline constexpr std::string_view kPermissionsStatus = "permissions.status";
inline constexpr std::string_view kPermissionsRequest = "permissions.request";

struct PermissionParams {
  std::string id;

  static constexpr auto JsonFields() { return json::Fields(json::F("id", &PermissionParams::id)); }
};

}  // namespace hv::wire::agentd
