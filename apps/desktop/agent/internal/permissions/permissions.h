// The macOS privacy permissions as the login-item application Havelo
// Remote reports them: the record it prints, and the bridge that runs it
// with --permission and reads that record. The daemon never examines the
// permissions itself.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "apps/desktop/platform/permissions.h"
#include "base/error/error.h"
#include "base/rt/context.h"

namespace hv::agentd::permissions {

// The record Havelo Remote prints, its bundle identifier and the
// permission ids are declared once, with the helper.
using desktop::platform::RemotePermissions;

// The Remote helper's bundle identifier: what the application sets in
// HAVELO_REMOTE_HELPER_BUNDLE_ID for the daemon it starts, and the
// bundleId every answer must carry.
inline constexpr std::string_view kRemoteHelperBundleId = desktop::platform::kHelperID;
inline constexpr std::string_view kBundleIdEnv = "HAVELO_REMOTE_HELPER_BUNDLE_ID";

// The permissions every answer reports, in order.
inline constexpr const auto& kPermissionIds = desktop::platform::kPermissionIDs;
// The only words a permission's status may be.
inline constexpr std::array<std::string_view, 4> kStatusWords{
    desktop::platform::kGranted, desktop::platform::kDenied, desktop::platform::kNotRequired,
    desktop::platform::kUnknown};

// Asks the helper: `word` is a permission id (a request) or "status".
using Bridge = std::function<Result<RemotePermissions>(const rt::ContextPtr& ctx, const std::string& word)>;

// How one helper is run.
struct BridgeOptions {
  std::string program;                      // the helper's executable
  std::chrono::nanoseconds limit = std::chrono::seconds(15);  // per call
  size_t maxOutput = 8192;                  // bytes of standard output
};

// Runs `opts.program` with "--permission" and the word, no standard input,
// within the limit (the caller's context may end it sooner; the helper is
// then killed). A helper that cannot start, fails or is killed gives
// "Havelo Remote permission probe: %w"; more output than maxOutput gives
// "oversized helper permission response"; otherwise the output read as
// RemotePermissions, with the reading error if any.
Bridge HelperBridge(BridgeOptions opts);

// Where Havelo Remote lies relative to the daemon's own folder (inside
// the application bundle's login items), cleaned.
std::string RemoteHelperProgram(std::string_view selfDir);

// The bridge to the helper beside `selfDir` when `bundleIdEnv` (the value
// of HAVELO_REMOTE_HELPER_BUNDLE_ID, none when unset) is exactly the
// Remote helper's identifier; none otherwise.
std::optional<Bridge> RemotePermissionBridge(std::string_view selfDir, const std::optional<std::string>& bundleIdEnv);

}  // namespace hv::agentd::permissions
