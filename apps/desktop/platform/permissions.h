// The permission report of Havelo Remote, the login-item helper: what it
// prints and the daemon reads.
#pragma once

#include <array>
#include <map>
#include <string>
#include <string_view>
#include <tuple>

#include "base/json/record.h"

namespace hv::desktop::platform {

// Havelo Remote's bundle identifier.
inline constexpr std::string_view kHelperID = "com.havelo.desktop.remote";

// The permission ids, in report order.
inline constexpr std::array<std::string_view, 5> kPermissionIDs = {
    "screen-recording", "accessibility", "input-monitoring", "full-disk-access", "automation"};

inline constexpr std::string_view kGranted = "granted";
inline constexpr std::string_view kDenied = "denied";
inline constexpr std::string_view kNotRequired = "not-required";
inline constexpr std::string_view kUnknown = "unknown";

struct RemotePermissions {
  std::string bundleId;
  std::map<std::string, std::string> permissions;

  static constexpr auto JsonFields() {
    return json::Fields(json::F("bundleId", &RemotePermissions::bundleId),
                           json::F("permissions", &RemotePermissions::permissions));
  }
};

}  // namespace hv::desktop::platform
