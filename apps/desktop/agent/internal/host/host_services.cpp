#include "apps/desktop/agent/internal/host/host_services.h"

#include <memory>
#include <utility>

#include "apps/desktop/agent/internal/audit/audit.h"
#include "apps/desktop/agent/internal/host/lifecycle.h"
#include "base/rt/clock.h"

namespace hv::agentd::host {

Status Host::ServicesImpl::AuditChecked(std::string_view kind, std::string_view detail) {
  audit::Record rec;
  rec.kind = std::string(kind);
  rec.actor = std::string(kOwnerActor);
  rec.detail = std::string(detail);
  auto appended = h_.audit_->Append(std::move(rec));
  if (!appended) return appended.error();
  return Ok();
}

std::string Host::ServicesImpl::Redact(std::string_view text) { return h_.redactor_.String(text); }

services::StatusRead Host::ServicesImpl::ReadStatus(const rt::ContextPtr& ctx, bool reuse) {
  return h_.ReadAgentStatus(ctx, reuse);
}

void Host::ServicesImpl::RefreshInBackground() {
  // On a task of the run: Run waits for it, so the host outlives it.
  if (Status s = h_.life_.Spawn("hv-refresh", [this](const rt::ContextPtr& run) { h_.Refresh(run); }); !s) {
    h_.Logf("host: %v", s.error());
  }
}

void Host::ServicesImpl::StopAfterAnswer() {
  // Counted from the answer, so that the caller reads it before the
  // connection ends with the run. The connection's task runs this before
  // the server, and so Run, ends.
  ipc::AfterAnswer([this] {
    Status s = h_.life_.Spawn("hv-shutdown", [this](const rt::ContextPtr& run) {
      if (rt::Sleep(run, h_.clock_, kStopAfterAnswer)) h_.life_.Stop();
    });
    if (!s) h_.Logf("host: %v", s.error());
  });
}

json::Value Host::ServicesImpl::Snapshot() { return json::ToValue(h_.Snapshot()); }

json::Value Host::ServicesImpl::FullSnapshot() { return json::ToValue(h_.status_->Build(true)); }

std::optional<machine::MachineStatus> Host::ServicesImpl::Published() { return h_.status_->Published(); }

std::optional<int> Host::ServicesImpl::Subscribers(std::string_view role) {
  return h_.server_.Subscribers(role);
}

void Host::ServicesImpl::Broadcast(std::string_view name, std::string data) {
  h_.server_.Broadcast(name, std::move(data));
}

machine::Supervisor* Host::ServicesImpl::Supervisor() { return h_.life_.Supervisor(); }

bool Host::ServicesImpl::Stopping() { return h_.life_.Stopping(); }

}  // namespace hv::agentd::host
