/*
 * Turns control policy entries and client ids into kind and id pairs and looks a requester up
 * among them. PrincipalOfClientID is the shared parser: the policy conversion and the requester
 * check both use it, so the two sides compare ids split the same way. ControlIdentityBlockedBy
 * builds the policy's list on each call, checks it first, and goes on to the published list only
 * when that check passes.
 */
#include "apps/desktop/agent/internal/approval/blocks.h"

#include <algorithm>

#include "apps/desktop/agent/internal/patterns/patterns.h"
#include "wire/peer/peer.h"

namespace hv::agentd::approval {

namespace {

// The kind of a person's principal.
constexpr std::string_view kPersonKind = wire::peer::KindOf(wire::peer::PrincipalRole::Person);

bool Holds(const BlockList& list, std::string_view kind, std::string_view id) {
  return std::any_of(list.begin(), list.end(),
                     [&](const BlockedPrincipal& b) { return b.kind == kind && b.id == id; });
}

}  // namespace

std::optional<std::pair<std::string, std::string>> PrincipalOfClientID(std::string_view clientId) {
  const size_t colon = clientId.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view kind = clientId.substr(0, colon);
  std::string_view id = clientId.substr(colon + 1);
  if (!patterns::PrincipalKindOK(kind) || !patterns::PrincipalIDOK(id)) return std::nullopt;
  return std::make_pair(std::string(kind), std::string(id));
}

BlockList PolicyBlockedPrincipals(const ControlAccessPolicy& p) {
  BlockList out;
  for (const std::string& person : p.blockedPersons) {
    if (patterns::PrincipalIDOK(person))
      out.push_back(BlockedPrincipal{std::string(kPersonKind), person, "", {}});
  }
  for (const std::string& client : p.blockedClients) {
    // Moving out of kindID is fine because the pair is a fresh copy made for this entry.
    if (auto kindID = PrincipalOfClientID(client)) {
      out.push_back(BlockedPrincipal{std::move(kindID->first), std::move(kindID->second), "", {}});
    }
  }
  return out;
}

Status ControlIdentityBlocked(const BlockList& list, const ControlIdentity& who) {
  // A client id that does not parse matches nothing here and falls through to the person check, so
  // "ann" with person id "ann" can still be refused as a person.
  if (auto kindID = PrincipalOfClientID(who.clientId); kindID && Holds(list, kindID->first, kindID->second)) {
    return ErrControlClientBlocked;
  }
  if (!who.personId.empty() && Holds(list, kPersonKind, who.personId)) return ErrControlPersonBlocked;
  return Ok();
}

Status ControlIdentityBlockedBy(const ControlAccessPolicy& policy, const BlockView* persons,
                                const ControlIdentity& who) {
  HV_TRY(ControlIdentityBlocked(PolicyBlockedPrincipals(policy), who));
  if (persons == nullptr) return Ok();
  // Loaded once, so the null test and the check see the same list even if another is published
  // meanwhile.
  const BlockView::Ptr published = persons->Load();
  if (published) HV_TRY(ControlIdentityBlocked(*published, who));
  return Ok();
}

}  // namespace hv::agentd::approval
