#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "apps/desktop/agent/internal/host/control_modes.h"
#include "apps/desktop/agent/internal/dispatch/decode.h"
#include "apps/desktop/agent/internal/host/host.h"
#include "apps/desktop/agent/internal/host/patterns.h"

namespace hv::agentd::host {

namespace {

// The person's own blocks at most; the policy's come on top.
constexpr size_t kMaxBlocks = 256;
constexpr size_t kMaxBlockLabel = 120;  // bytes

struct BlockParams {
  broker::Principal principal;

  static constexpr auto JsonFields() {
    return json::Fields(json::F("principal", &BlockParams::principal));
  }
};

// The controller a block or unblock names, or bad_request.
Result<broker::Principal> BlockTarget(std::string_view params) {
  BlockParams p;
  HV_TRY(dispatch::decode(params, p));
  if (!PrincipalKindOK(p.principal.kind) || !PrincipalIDOK(p.principal.id) ||
      p.principal.label.size() > kMaxBlockLabel) {
    return ipc::NewError("bad_request", "a block names one controller: kind and id");
  }
  return std::move(p.principal);
}

std::string ControllerName(const broker::Principal& who) { return who.kind + ":" + who.id; }

}  // namespace

Status Host::ChangeBlocksLocked(const broker::Principal& who, bool block) {
  BlockList next;
  for (const BlockedPrincipal& b : st_.blockedPrincipals) {
    if (b.kind != who.kind || b.id != who.id) next.push_back(b);
  }
  if (block) {
    if (next.size() >= kMaxBlocks) {
      return ipc::NewError("bad_request", "too many blocked controllers (%d); lift one first", kMaxBlocks);
    }
    next.push_back(
        BlockedPrincipal{who.kind, who.id, who.label, gotime::Time::FromTimePoint(clock_.Now()).UTC()});
  }
  BlockList old = std::exchange(st_.blockedPrincipals, std::move(next));
  if (Status saved = SaveStateLocked(); !saved) {
    st_.blockedPrincipals = std::move(old);
    return saved;
  }
  PublishBlocksLocked();
  return Ok();
}

Result<json::Value> Host::BlockMethod(const rt::ContextPtr& ctx, std::string_view params) {
  const broker::Principal who = HV_TRY(BlockTarget(params));
  {
    std::lock_guard<std::mutex> lock(mu_);
    HV_TRY(ChangeBlocksLocked(who, true));
  }
  controlModes_->EndController(who.kind, who.id, "controller_blocked");
  Audit("principal.block", ControllerName(who) + " blocked by the person at this computer");
  broker_->Nudge();

  // The blocked controller's current lease ends here and at the agent.
  Status released = Ok();
  const std::optional<machine::Lease> lease = CurrentLease(ctx);
  if (lease && lease->principal.kind == who.kind && lease->principal.id == who.id) {
    EndLease(lease);
    released = agent_->Release(ctx);
    Audit("lease.stop", "ended with the controller's block");
  }
  Refresh(ctx);
  if (!released && !Is(released.error(), machine::ErrNotInstalled)) {
    return ipc::NewError("agent_unreachable", "blocked here, but the agent did not end the session: %s",
                         released.error().Message());
  }
  return json::ToValue(Snapshot());
}

Result<json::Value> Host::UnblockMethod(const rt::ContextPtr& ctx, std::string_view params) {
  const broker::Principal who = HV_TRY(BlockTarget(params));
  {
    std::lock_guard<std::mutex> lock(mu_);
    HV_TRY(ChangeBlocksLocked(who, false));
  }
  Audit("principal.unblock", ControllerName(who));
  return RefreshedSnapshot(ctx);
}

}  // namespace hv::agentd::host
