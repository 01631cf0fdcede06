// The person's blocks of remote controllers: a principal of the service (a
// kind and an id) shut out from this computer. Its lease counts as ended
// here and it is never approved automatically.
#pragma once

#include <string>
#include <vector>

#include "apps/desktop/agent/internal/broker/decide.h"
#include "base/json/record.h"
#include "base/rt/sync.h"

namespace hv::agentd::controllers {

struct BlockedPrincipal {
  std::string kind;  // patterns::PrincipalKindOK
  std::string id;    // patterns::PrincipalIDOK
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

// The person's block list as last published: code that holds another lock
// (the host's, the policy holder's) reads it here without taking any lock
// of the controllers. A published list is never changed; a change
// publishes a new one.
using BlockView = rt::Snapshot<BlockList>;

}  // namespace hv::agentd::controllers
