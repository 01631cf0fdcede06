/*
 * Forwards the host's status calls to status_, which does the work, so callers need only the Host.
 */
#include "apps/desktop/agent/internal/host/host.h"

namespace hv::agentd::host {

StatusSnapshot Host::Snapshot() { return status_->Snapshot(); }

void Host::Refresh(const rt::ContextPtr& ctx) { status_->Refresh(ctx); }

Host::AgentRead Host::ReadAgentStatus(const rt::ContextPtr& ctx, bool reuse) {
  return status_->ReadAgentStatus(ctx, reuse);
}

void Host::BroadcastIfChanged() { status_->BroadcastIfChanged(); }

}  // namespace hv::agentd::host
