// The person's blocks of remote controllers: a principal of the service (a
// kind and an id) shut out from this computer. Its lease counts as ended
// here and it is never approved automatically.
#pragma once

#include "apps/desktop/agent/internal/state/state.h"
#include "base/rt/sync.h"

namespace hv::agentd::controllers {

// Kept in state.json.
using state::BlockedPrincipal;
using state::BlockList;

// The person's block list as last published: code that holds another lock
// (the host's, the policy holder's) reads it here without taking any lock
// of the controllers. A published list is never changed; a change
// publishes a new one.
using BlockView = rt::Snapshot<BlockList>;

}  // namespace hv::agentd::controllers
