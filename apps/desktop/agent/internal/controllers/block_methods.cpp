/*
 * Handles the requests to block and unblock a remote controller. Both methods decode the target
 * with BlockTarget and change the list through ChangeBlocks, which saves it before publishing it
 * to lock-free readers. Blocking also withdraws access the policy granted and ends a lease the
 * controller holds now. Both finish by refreshing the status and returning a new snapshot.
 */
#include <optional>
#include <string>
#include <utility>

#include "apps/desktop/agent/internal/controllers/controllers.h"
#include "apps/desktop/agent/internal/dispatch/decode.h"
#include "apps/desktop/agent/internal/ipc/ipc.h"
#include "apps/desktop/agent/internal/machine/machine.h"
#include "apps/desktop/agent/internal/patterns/patterns.h"
#include "wire/agentd/control.h"

namespace hv::agentd::controllers {

namespace {

// The person's own blocks at most; the policy's come on top.
constexpr size_t kMaxBlocks = 256;
constexpr size_t kMaxBlockLabel = 120;  // bytes

// The controller a block or unblock names, or bad_request.
Result<broker::Principal> BlockTarget(std::string_view params) {
  wire::agentd::BlockParams p;
  HV_TRY(dispatch::decode(params, p));
  if (!patterns::PrincipalKindOK(p.principal.kind) || !patterns::PrincipalIDOK(p.principal.id) ||
      p.principal.label.size() > kMaxBlockLabel) {
    return ipc::NewError("bad_request", "a block names one controller: kind and id");
  }
  return std::move(p.principal);
}

std::string ControllerName(const broker::Principal& who) { return who.kind + ":" + who.id; }

}  // namespace

// Copies the list without `who` and then adds it back when blocking. Blocking a listed controller
// therefore renews its entry and works even at the limit: 256 entries shrink to 255 first, while a
// new controller finds 256 and is refused. Unblocking one that is not listed succeeds.
Status Controllers::ChangeBlocks(const broker::Principal& who, bool block) {
  std::lock_guard<std::mutex> lock(blocksMu_);
  BlockView::Ptr current = blockView_.Load();
  BlockList next;
  if (current) {
    for (const BlockedPrincipal& b : *current) {
      if (b.kind != who.kind || b.id != who.id) next.push_back(b);
    }
  }
  if (block) {
    if (next.size() >= kMaxBlocks) {
      return ipc::NewError("bad_request", "too many blocked controllers (%d); lift one first", kMaxBlocks);
    }
    next.push_back(
        BlockedPrincipal{who.kind, who.id, who.label, gotime::Time::FromTimePoint(clock_.Now()).UTC()});
  }
  // Saving comes first: if it fails, readers keep the old list, which still matches the stored
  // one. blocksMu_ covers both steps so that concurrent changes cannot overwrite each other.
  HV_TRY(state_.SetBlocks(next));
  blockView_.Store(std::move(next));
  return Ok();
}

Result<json::Value> Controllers::BlockMethod(const rt::ContextPtr& ctx, std::string_view params) {
  const broker::Principal who = HV_TRY(BlockTarget(params));
  HV_TRY(ChangeBlocks(who, true));
  // Runs after ChangeBlocks has released blocksMu_, since ControlAccess must be called with no
  // controllers lock held.
  access_->EndController(who.kind, who.id, "controller_blocked");
  services_.Audit("principal.block", ControllerName(who) + " blocked by the person at this computer");
  broker_->Nudge();

  // The blocked controller's current lease ends here and at the agent.
  Status released = Ok();
  const std::optional<machine::Lease> lease = CurrentLease(ctx);
  if (lease && lease->principal.kind == who.kind && lease->principal.id == who.id) {
    // Marked as ended here before the agent is asked, so the lease stays ended even when Release
    // fails.
    EndLease(lease);
    released = agent_->Release(ctx);
    services_.Audit("lease.stop", "ended with the controller's block");
  }
  services_.Refresh(ctx);
  // An agent that is not installed has no session to end, so that error is ignored. For other
  // errors the caller gets a failure although the block is saved and in force.
  if (!released && !Is(released.error(), machine::ErrNotInstalled)) {
    return ipc::NewError("agent_unreachable", "blocked here, but the agent did not end the session: %s",
                         released.error().Message());
  }
  return services_.Snapshot();
}

// Lifts the person's own entry only: a block from the policy still applies through
// EffectiveBlocks, and a lease already marked as ended is not revived.
Result<json::Value> Controllers::UnblockMethod(const rt::ContextPtr& ctx, std::string_view params) {
  const broker::Principal who = HV_TRY(BlockTarget(params));
  HV_TRY(ChangeBlocks(who, false));
  services_.Audit("principal.unblock", ControllerName(who));
  services_.Refresh(ctx);
  return services_.Snapshot();
}

}  // namespace hv::agentd::controllers
