// The methods that hand a request straight to one machine-agent command
// and answer the object it printed: devices.list, presence.prove and
// browser.pairSign. They read nothing of the host's state.
#pragma once

#include <cstddef>
#include <span>

namespace hv::agentd::dispatch {
template <class T>
struct MethodRow;
}

namespace hv::agentd::machine {

class Agent;

// The largest presence challenge, in bytes.
inline constexpr size_t kMaxPresenceChallenge = 2048;

// The rows of the three methods, which run their command on an Agent.
std::span<const dispatch::MethodRow<Agent>> MethodRows();

}  // namespace hv::agentd::machine
