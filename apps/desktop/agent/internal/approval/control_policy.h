// The control access policy: the person's standing rule for remote control
// (approve every requester at the computer, or some automatically), the
// administrator modes of privileged operations and the controllers the
// policy blocks, as kept in control-access.json; and the identity of a
// requester with the tests on it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "apps/desktop/agent/internal/machine/records.h"
#include "base/error/error.h"
#include "base/json/record.h"
#include "wire/agentd/control.h"

namespace hv::agentd::approval {

// The approval modes of remote control. The first three can be chosen;
// the last two are honoured when read from the file.
inline constexpr std::string_view kModeAskEveryTime = "ask_every_time";
inline constexpr std::string_view kModeTrustedRequesters = "trusted_requesters";
inline constexpr std::string_view kModeAlwaysAllow = "always_allow";
inline constexpr std::string_view kModeApprovedClients = "approved_clients";  // as trusted_requesters
inline constexpr std::string_view kModeClickToAccept = "click_to_accept";     // never automatic

// The validation failures, in the order they are tested.
inline const Sentinel ErrInvalidAdministrator{"invalid administrator capability or mode"};
inline const Sentinel ErrInvalidControlPolicy{"invalid_control_policy"};
inline const Sentinel ErrInvalidControlScope{"invalid_control_scope"};
inline const Sentinel ErrInvalidControlIdentity{"invalid_control_identity"};
inline const Sentinel ErrInvalidControlBlock{"invalid_control_block"};

// Who asks for control.
using ControlIdentity = wire::agentd::ControlIdentity;

// The content of control-access.json and of the snapshot's controlPolicy.
struct ControlAccessPolicy {
  std::string mode;
  std::map<std::string, std::string> administrator;  // operation id -> administrator mode
  std::string orgId;                                 // the pairing the policy was last confirmed for
  std::string machineId;
  bool enabled = false;  // false: nothing is approved or admitted automatically
  int64_t sessionLimitMs = 0;
  std::vector<ControlIdentity> approved;    // the trusted requesters
  std::vector<std::string> blockedClients;  // kind:id
  std::vector<std::string> blockedPersons;  // person ids

  static constexpr auto JsonFields() {
    return json::Fields(json::F("mode", &ControlAccessPolicy::mode),
                           json::F("administrator", &ControlAccessPolicy::administrator, json::kOmitEmpty),
                           json::F("orgId", &ControlAccessPolicy::orgId, json::kOmitEmpty),
                           json::F("machineId", &ControlAccessPolicy::machineId, json::kOmitEmpty),
                           json::F("enabled", &ControlAccessPolicy::enabled),
                           json::F("sessionLimitMs", &ControlAccessPolicy::sessionLimitMs),
                           json::F("approved", &ControlAccessPolicy::approved),
                           json::F("blockedClients", &ControlAccessPolicy::blockedClients),
                           json::F("blockedPersons", &ControlAccessPolicy::blockedPersons));
  }
};

// Ask every time, enabled, a session limit of 4 hours, nothing else.
ControlAccessPolicy DefaultControlPolicy();

// The first rule `p` breaks, as one of the sentinels above (an error of
// the built-in manifest is returned as it is), or Ok.
Status ValidateControlPolicy(const ControlAccessPolicy& p);
// Every key an operation id of the built-in manifest (of any system),
// every value an administrator mode.
Status ValidateAdministratorModes(const std::map<std::string, std::string>& administrator);
// One of the three modes an administrator capability can have.
bool IsAdministratorMode(std::string_view mode);

// 1 to 256 bytes, no character below 33 and none equal to 127. Bytes that
// are not valid UTF-8 count as the replacement character and pass; since
// such bytes are never below 128, the test is one on bytes.
bool ValidControlID(std::string_view text);
// orgId, machineId, clientId and personId valid ids; a label of at most
// 256 bytes (possibly empty); addedAt not tested.
bool ValidControlIdentity(const ControlIdentity& id);
// Same organization, machine, client and person; label and addedAt do not
// count.
bool SameControlIdentity(const ControlIdentity& a, const ControlIdentity& b);

// The requester of the machine agent's status: when it is paired and its
// lease is held by a person (kind "user"), that person under the status's
// organization and machine; otherwise every field empty.
ControlIdentity ControlIdentityFrom(const machine::MachineStatus& status);

}  // namespace hv::agentd::approval
