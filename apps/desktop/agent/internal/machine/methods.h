// The methods that hand a request straight to one machine-agent command
// and answer the object it printed: devices.list, presence.prove and
// browser.pairSign. They read nothing of the host's state.
#pragma once

#include <memory>

#include "base/error/error.h"

namespace hv::agentd::dispatch {
class Dispatcher;
}

namespace hv::agentd::machine {

class Agent;

// The largest presence challenge, in bytes.
inline constexpr size_t kMaxPresenceChallenge = 2048;

// Registers the three methods on `d`; they run their command on `agent`,
// which must outlive the dispatcher.
Status RegisterMethods(dispatch::Dispatcher& d, const std::shared_ptr<Agent>& agent);

}  // namespace hv::agentd::machine
