// state.json as the host's users name it: the state package's records.
#pragma once

#include "apps/desktop/agent/internal/controllers/blocks.h"
#include "apps/desktop/agent/internal/state/state.h"

namespace hv::agentd::host {

// The person's blocks are the controllers' records; the host keeps them
// in state.json and shows them under these names.
using controllers::BlockedPrincipal;
using controllers::BlockList;
using controllers::BlockView;

using state::kDamagedStateFile;
using state::kMaxStateFile;
using state::LoadedState;
using state::LoadState;
using state::Persisted;
using state::SaveState;

}  // namespace hv::agentd::host
