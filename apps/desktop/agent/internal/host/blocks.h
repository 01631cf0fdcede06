// Blocked controllers: a principal of the service (a kind and an id) that
// the person shut out, or that the control access policy names. A blocked
// controller is never approved automatically and its lease counts as
// ended.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "apps/desktop/agent/internal/broker/decide.h"
#include "apps/desktop/agent/internal/host/control_policy.h"
#include "base/error/error.h"
#include "base/json/record.h"
#include "base/rt/sync.h"

namespace hv::agentd::host {

// Why ControlIdentityBlocked refuses; they only tell the automatic
// approval to refuse and never reach a peer.
inline const Sentinel ErrControlClientBlocked{"control_client_blocked"};
inline const Sentinel ErrControlPersonBlocked{"control_person_blocked"};

struct BlockedPrincipal {
  std::string kind;  // PrincipalKindOK
  std::string id;    // PrincipalIDOK
  std::string label;
  // When the person blocked it; the zero time for entries of the policy.
  broker::Timestamp blockedAt;

  static constexpr auto JsonFields() {
    return json::Fields(json::F("kind", &BlockedPrincipal::kind), json::F("id", &BlockedPrincipal::id),
                           json::F("label", &BlockedPrincipal::label, json::kOmitEmpty),
                           json::F("blockedAt", &BlockedPrincipal::blockedAt));
  }
};

using BlockList = std::vector<BlockedPrincipal>;

// The person's block list as last published: code that holds the policy
// holder's lock reads it here, never under the host lock. A published list
// is never changed; a change publishes a new one.
using BlockView = rt::Snapshot<BlockList>;

// The kind and id of a client id, split at the first colon, when both
// match their patterns; nothing otherwise.
std::optional<std::pair<std::string, std::string>> PrincipalOfClientID(std::string_view clientId);

// The entries a policy blocks: each blockedPersons entry that is a valid id
// as kind "user", then each blockedClients entry that splits into a valid
// kind and id, in order. What does not fit is skipped; duplicates stay.
BlockList PolicyBlockedPrincipals(const ControlAccessPolicy& p);

// Whether `list` blocks `who`: ErrControlClientBlocked when it holds the
// kind and id of who's client id, else ErrControlPersonBlocked when it
// holds kind "user" with who's non-empty person id, else Ok.
Status ControlIdentityBlocked(const BlockList& list, const ControlIdentity& who);

}  // namespace hv::agentd::host
