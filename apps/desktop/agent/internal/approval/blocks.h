// The controllers the control access policy blocks, and the check of a
// requester against a block list (the person's or the policy's). A blocked
// controller is never approved automatically and its lease counts as
// ended.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "apps/desktop/agent/internal/approval/control_policy.h"
#include "apps/desktop/agent/internal/controllers/blocks.h"
#include "base/error/error.h"

namespace hv::agentd::approval {

// Why ControlIdentityBlocked refuses; they only tell the automatic
// approval to refuse and never reach a peer.
inline const Sentinel ErrControlClientBlocked{"control_client_blocked"};
inline const Sentinel ErrControlPersonBlocked{"control_person_blocked"};

// The block records are the controllers' own; the approvals read them
// under these names.
using controllers::BlockedPrincipal;
using controllers::BlockList;
using controllers::BlockView;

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

// Whether `policy`'s own entries, else the person's list as last published
// in `persons` (none, or nothing published: no list), block `who`:
// ControlIdentityBlocked on each.
Status ControlIdentityBlockedBy(const ControlAccessPolicy& policy, const BlockView* persons,
                                const ControlIdentity& who);

}  // namespace hv::agentd::approval
