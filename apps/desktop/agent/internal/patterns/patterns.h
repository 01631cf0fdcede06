// The patterns that the daemon's methods share, each compiled once on first
// use and then read by every task.
#pragma once

#include <string_view>

namespace hv::agentd::patterns {

// "^[a-z_]{1,32}$": the kind of a remote controller.
bool PrincipalKindOK(std::string_view kind);
// "^[A-Za-z0-9_.:@-]{1,128}$": the id of a remote controller; colons are
// allowed inside an id.
bool PrincipalIDOK(std::string_view id);

// The pairing-code prefix of this build followed by 8 to 128 of
// [A-Za-z0-9_-], and nothing else: the code of `pair`.
bool PairCodeOK(std::string_view code);

// "^[A-Za-z0-9-]{1,64}$": the organization id of `pair`.
bool PairOrgIDOK(std::string_view orgID);
// 1 to 80 characters, none of them a control character below 0x20: the
// computer name of `pair`.
bool PairNameOK(std::string_view name);
// "^[A-Za-z0-9][A-Za-z0-9 ._-]{0,39}$": one label of `pair`.
bool PairLabelOK(std::string_view label);
// The kind, a colon and the id: the principal of `grants.add`. Unlike
// PrincipalIDOK the id admits no "@".
bool GrantPrincipalOK(std::string_view principal);

// The display variables `hello` may bring, in this order.
inline constexpr std::string_view kSessionEnvNames[] = {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY",
                                                         "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"};
// Whether `value` is acceptable for the display variable `name`; false for
// any other name.
bool SessionEnvOK(std::string_view name, std::string_view value);

}  // namespace hv::agentd::patterns
