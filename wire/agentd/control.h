// Remote control and its controllers: gate.state, elevate.request,
// control.check, control.respond, control.policy, principals.block and
// principals.unblock. The records of the methods the machine agent calls
// live with the desk-host wire.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json/record.h"
#include "wire/deskhost/methods.h"
#include "wire/peer/peer.h"

namespace hv::wire::agentd {

// The methods the machine agent calls are named by the desk-host wire.
inline constexpr std::string_view kGateState = deskhost::kGateStateMethod;
inline constexpr std::string_view kElevateRequest = deskhost::kElevateRequestMethod;
inline constexpr std::string_view kControlCheck = deskhost::kControlCheckMethod;
inline constexpr std::string_view kControlRespond = "control.respond";
inline constexpr std::string_view kPrincipalsBlock = "principals.block";
inline constexpr std::string_view kPrincipalsUnblock = "principals.unblock";
inline constexpr std::string_view kControlPolicy = "control.policy";

struct ControlRespondParams {
  std::string requestId;
  std::optional<bool> allow;  // required

  static constexpr auto JsonFields() {
    return json::Fields(json::F("requestId", &ControlRespondParams::requestId),
                        json::F("allow", &ControlRespondParams::allow));
  }
};

// principals.block and principals.unblock: the one controller they name,
// with the label a block keeps.
struct BlockParams {
  peer::Principal principal;

  static constexpr auto JsonFields() { return json::Fields(json::F("principal", &BlockParams::principal)); }
};

}  // namespace hv::wire::agentd
