// Remote control and its controllers: gate.state, elevate.request,
// control.check, control.respond, control.policy, principals.block and
// principals.unblock. control.respond's, control.policy's and the block
// methods' records are declared here; the records of the methods the
// machine agent calls live with the desk-host wire.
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

// Who asks for control: the control access policy's trusted requesters
// and control.policy's revocation.
struct ControlIdentity {
  std::string orgId;      // the organization of the pairing
  std::string machineId;  // the machine id of the pairing
  std::string clientId;   // the lease holder's kind, a colon and its id
  std::string personId;   // the lease holder's id
  std::string label;      // for display
  // In entries of `approved`: when the entry was added (RFC 3339 UTC
  // with nanoseconds, trailing zeros dropped).
  std::string addedAt;

  static constexpr auto JsonFields() {
    return json::Fields(
        json::F("orgId", &ControlIdentity::orgId), json::F("machineId", &ControlIdentity::machineId),
        json::F("clientId", &ControlIdentity::clientId), json::F("personId", &ControlIdentity::personId),
        json::F("label", &ControlIdentity::label),
        json::F("addedAt", &ControlIdentity::addedAt, json::kOmitEmpty));
  }
};

// control.policy's change of administrator modes: `all` for every
// capability of this computer, or one `capability` with its `mode`.
struct AdministratorChange {
  std::string all;
  std::string capability;
  std::string mode;

  static constexpr auto JsonFields() {
    return json::Fields(json::F("all", &AdministratorChange::all),
                        json::F("capability", &AdministratorChange::capability),
                        json::F("mode", &AdministratorChange::mode));
  }
};

// control.policy: "begin" opens the local confirmation and answers its
// token; "save" makes one change under that token (a mode, a requester to
// trust or revoke, or administrator modes); "cancel" closes it.
struct ControlPolicyParams {
  std::string op;
  std::string token;
  std::string mode;
  std::string trustRequest;
  std::optional<ControlIdentity> revoke;
  std::optional<AdministratorChange> administrator;

  static constexpr auto JsonFields() {
    return json::Fields(json::F("op", &ControlPolicyParams::op),
                        json::F("token", &ControlPolicyParams::token),
                        json::F("mode", &ControlPolicyParams::mode),
                        json::F("trustRequest", &ControlPolicyParams::trustRequest),
                        json::F("revoke", &ControlPolicyParams::revoke),
                        json::F("administrator", &ControlPolicyParams::administrator));
  }
};

}  // namespace hv::wire::agentd
