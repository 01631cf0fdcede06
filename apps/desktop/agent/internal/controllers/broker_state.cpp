#include <cstdlib>
#include <map>
#include <string>

#include "apps/desktop/agent/internal/host/control_modes.h"
#include "apps/desktop/agent/internal/host/host.h"
#include "apps/desktop/agent/internal/host/leases.h"

namespace hv::agentd::host {

namespace {

// How long the agent may take to quiesce before a consent dialog.
constexpr std::chrono::seconds kQuiesceLimit{15};

// The display variables of the Linux consent dialog.
constexpr const char* kSessionVars[] = {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS",
                                        "XDG_RUNTIME_DIR"};

}  // namespace

broker::HostState Host::BrokerStateAt(const rt::ContextPtr& ctx, bool reuse) {
  broker::HostState state;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Only the person's pause counts; the agent's own does not.
    state.paused = st_.paused;
  }
  if (!agent_->Present()) {
    state.leaseErr = Error(machine::ErrNotInstalled).Message();
    return state;
  }
  AgentRead read = ReadAgentStatus(ctx, reuse);
  if (read.err) {
    state.leaseErr = redactor_.String(read.err->Message());
    return state;
  }
  if (read.status && read.status->lease) {
    const machine::Lease& l = *read.status->lease;
    std::lock_guard<std::mutex> lock(mu_);
    const bool ended =
        leases_->Ended(leaseKey(l.id, l.generation)) || PrincipalBlockedLocked(l.principal.kind, l.principal.id);
    state.lease = broker::HostLease{l.id, l.generation, l.mode, l.principal, l.expiresAt, ended};
  }
  if (read.status) state.administrator = AdministratorAdmission(*read.status);
  return state;
}

Status Host::QuiesceAgent(const rt::ContextPtr& ctx) {
  if (!agent_->Present()) return Ok();
  auto [limited, cancel] = rt::WithTimeout(ctx, kQuiesceLimit);
  Status s = agent_->Quiesce(limited);
  cancel();
  if (s) return s;
  if (Is(s.error(), machine::ErrNotInstalled)) return Ok();
  Logf("host: quiesce before a consent dialog failed: %v", s.error());
  return s;
}

std::map<std::string, std::string> Host::SessionEnv() {
  std::map<std::string, std::string> env;
  {
    std::lock_guard<std::mutex> lock(mu_);
    env = sessionEnv_;
  }
  for (const char* name : kSessionVars) {
    if (env.count(name) != 0) continue;
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') env[name] = value;
  }
  return env;
}

void Host::ObserveLeaseLocked(const std::optional<machine::Lease>& lease) { leases_->Observe(lease); }

void Host::EndLease(const std::optional<machine::Lease>& lease) {
  std::lock_guard<std::mutex> lock(mu_);
  leases_->End(lease, clock_.Now());
}

bool Host::PrincipalBlockedLocked(std::string_view kind, std::string_view id) const {
  if (kind.empty() || id.empty()) return false;
  for (const BlockedPrincipal& b : EffectiveBlocksLocked()) {
    if (b.kind == kind && b.id == id) return true;
  }
  return false;
}

bool Host::PrincipalBlocked(std::string_view kind, std::string_view id) {
  std::lock_guard<std::mutex> lock(mu_);
  return PrincipalBlockedLocked(kind, id);
}

BlockList Host::EffectiveBlocksLocked() const {
  BlockList out = st_.blockedPrincipals;
  if (!controlModes_) return out;
  for (BlockedPrincipal& b : controlModes_->PolicyBlocks()) {
    bool listed = false;
    for (const BlockedPrincipal& have : out) listed = listed || (have.kind == b.kind && have.id == b.id);
    if (!listed) out.push_back(std::move(b));
  }
  return out;
}

void Host::PublishBlocksLocked() { blockView_.Store(BlockList(st_.blockedPrincipals)); }

void Host::BindControlModes(HostControlModes& holder) {
  holder.BindBlocks([this] { return blockView_.Load(); });
  std::lock_guard<std::mutex> lock(mu_);
  PublishBlocksLocked();
}

}  // namespace hv::agentd::host
