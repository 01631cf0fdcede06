// The records of the desktop host methods the machine agent calls:
// `gate.state`, `control.check` and `elevate.request`. The daemon's method
// table reads and answers the same records.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>

#include "base/json/record.h"
#include "wire/peer/peer.h"

namespace hv::wire::deskhost {

inline constexpr const char* kGateStateMethod = "gate.state";
inline constexpr const char* kElevateRequestMethod = "elevate.request";
inline constexpr const char* kControlCheckMethod = "control.check";

using peer::LeaseRef;
using peer::Principal;

// The params of `gate.state`: `principal` only when one is named.
struct GateParams {
  std::optional<Principal> principal;

  static constexpr auto JsonFields() {
    return json::Fields(json::F("principal", &GateParams::principal, json::kOmitEmpty));
  }
};

// The answer of `gate.state`.
struct GateState {
  bool inputBlocked = false;      // the host holds remote input now
  std::string reason;             // why, for people; may be empty
  bool paused = false;            // the person paused remote use
  bool principalBlocked = false;  // the named principal is blocked here

  bool operator==(const GateState&) const = default;
  static constexpr auto JsonFields() {
    return json::Fields(json::F("inputBlocked", &GateState::inputBlocked), json::F("reason", &GateState::reason),
                           json::F("paused", &GateState::paused),
                           json::F("principalBlocked", &GateState::principalBlocked));
  }
};

// The lease a `control.check` asks about: the command's, with the
// command's principal (null when it carries none).
using ControlLease = peer::Lease<peer::LeaseForm::Check>;

// The params of `control.check`.
struct ControlCheckParams {
  ControlLease lease;

  static constexpr auto JsonFields() { return json::Fields(json::F("lease", &ControlCheckParams::lease)); }
};

// The answer of `control.check`: whether a remote controller may act now,
// and why not.
struct ControlCheckAnswer {
  bool allowed = false;
  std::string reason;

  static constexpr auto JsonFields() {
    return json::Fields(json::F("allowed", &ControlCheckAnswer::allowed),
                        json::F("reason", &ControlCheckAnswer::reason));
  }
};

// The params of `elevate.request`, keys in this order. `lease` is written
// as null when absent; `principal` and `args` are always written.
struct ElevateRequest {
  std::string commandId;
  int64_t seq = 0;
  std::optional<LeaseRef> lease;
  Principal principal;
  std::string op;
  std::map<std::string, std::string> args;
  std::string reason;
  std::string origin;  // "command" when sent by the agent's client
  int64_t expiresAt = 0;  // Unix milliseconds on the service's clock

  bool operator==(const ElevateRequest&) const = default;
  static constexpr auto JsonFields() {
    using R = ElevateRequest;
    return json::Fields(json::F("commandId", &R::commandId), json::F("seq", &R::seq), json::F("lease", &R::lease),
                           json::F("principal", &R::principal), json::F("op", &R::op), json::F("args", &R::args),
                           json::F("reason", &R::reason), json::F("origin", &R::origin),
                           json::F("expiresAt", &R::expiresAt));
  }
};

// How an elevated operation is undone.
struct ElevateUndo {
  std::string op;
  std::map<std::string, std::string> args;

  bool operator==(const ElevateUndo&) const = default;
  static constexpr auto JsonFields() {
    return json::Fields(json::F("op", &ElevateUndo::op), json::F("args", &ElevateUndo::args));
  }
};

// The answer of `elevate.request` (the broker's words in `status` and
// `consent`); `undo` is left out when there is nothing to undo.
struct ElevateResult {
  std::string commandId;
  // rate_limited, denied, unavailable, busy, declined, failed, succeeded.
  std::string status;
  // none, prompt, standing-grant, timeout, denied, os-declined.
  std::string consent;
  int64_t exitCode = 0;
  std::string message;
  std::optional<ElevateUndo> undo;

  bool operator==(const ElevateResult&) const = default;
  static constexpr auto JsonFields() {
    using R = ElevateResult;
    return json::Fields(json::F("commandId", &R::commandId), json::F("status", &R::status),
                           json::F("consent", &R::consent), json::F("exitCode", &R::exitCode),
                           json::F("message", &R::message), json::F("undo", &R::undo, json::kOmitEmpty));
  }
};

}  // namespace hv::wire::deskhost
