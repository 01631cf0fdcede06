// The host as the approvals of remote control see it.
#pragma once

#include <memory>

namespace hv::agentd::approval {
class HostView;
}

namespace hv::agentd::host {

class Host;

// The view of `h` that its approvals are made with; it must not outlive `h`.
std::unique_ptr<approval::HostView> NewApprovalsView(Host& h);

}  // namespace hv::agentd::host
