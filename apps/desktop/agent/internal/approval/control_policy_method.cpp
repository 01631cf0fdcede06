#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <tuple>

#include "apps/desktop/agent/internal/approval/administrator.h"
#include "apps/desktop/agent/internal/approval/approvals.h"
#include "apps/desktop/agent/internal/approval/consent_approval.h"
#include "apps/desktop/agent/internal/approval/control_modes.h"
#include "apps/desktop/agent/internal/approval/expiry_timers.h"
#include "apps/desktop/agent/internal/controllers/controllers.h"
#include "apps/desktop/agent/internal/dispatch/decode.h"
#include "apps/desktop/agent/internal/ipc/ipc.h"
#include "apps/desktop/agent/internal/services/services.h"
#include "base/crypto/crypto.h"
#include "base/time/time.h"
#include "wire/agentd/control.h"

namespace hv::agentd::approval {

namespace {

// How long a confirmation stays open.
constexpr std::chrono::minutes kEditOpen{2};
// The input gate's reason while a confirmation is open.
constexpr std::string_view kEditHoldReason = "Confirm remote-control approval settings on this computer";

json::Value Answer(std::string_view key, json::Value v) {
  json::Value out = json::Value::Object();
  out.Set(std::string(key), std::move(v));
  return out;
}

bool SettableMode(std::string_view mode) {
  return mode == kModeAskEveryTime || mode == kModeTrustedRequesters || mode == kModeAlwaysAllow;
}

Error StaleToken() { return ipc::NewError("stale_confirmation", "Open a new local confirmation"); }

}  // namespace

Result<json::Value> Approvals::ControlPolicyMethod(const rt::ContextPtr& ctx, std::string_view params) {
  wire::agentd::ControlPolicyParams p;
  HV_TRY(dispatch::decode(params, p));

  // Closing needs no pairing and never tells whether the token was right.
  if (p.op == "cancel") {
    auto lock = gate_->Lock();
    if (!p.token.empty() && p.token == gate_->EditLocked().token) gate_->EndPolicyEditLocked();
    return Answer("cancelled", json::Value::Bool(true));
  }

  services::StatusRead read = services_.ReadStatus(ctx, false);
  if (read.err) return *read.err;
  const machine::MachineStatus& status = *read.status;
  if (!status.paired || !ValidControlID(status.orgId) || !ValidControlID(status.machineId)) {
    return ipc::NewError("not_paired", "Pair this computer first");
  }
  if (p.op == "begin") return BeginPolicyEdit(ctx, status);
  if (p.op != "save") return ipc::NewError("bad_request", "Unknown policy operation");

  // The host's side of the state, read before the approval gate's lock:
  // the host lock is never taken under it.
  const broker::HostState st = ControlStateFrom(read.status, std::nullopt);
  // The whole change runs under the approval gate's lock: control.check
  // and control.respond wait meanwhile.
  auto lock = gate_->Lock();
  PolicyEdit& edit = gate_->EditLocked();
  if (p.token.empty() || p.token != edit.token || !edit.ready || !(clock_.Now() < edit.until) ||
      edit.scope.orgId != status.orgId || edit.scope.machineId != status.machineId) {
    return StaleToken();
  }
  // One token allows one attempt, whatever its outcome.
  struct EndEdit {
    ControlConsentGate& gate;
    ~EndEdit() { gate.EndPolicyEditLocked(); }
  } endEdit{*gate_};

  ControlAccessPolicy copy = modes_->Snapshot();
  const int changes = static_cast<int>(!p.mode.empty()) + static_cast<int>(p.administrator.has_value()) +
                      static_cast<int>(!p.trustRequest.empty()) + static_cast<int>(p.revoke.has_value());
  if (changes != 1) return ipc::NewError("bad_request", "Choose one policy change");

  if (!p.mode.empty()) {
    if (!SettableMode(p.mode)) return ipc::NewError("bad_request", "Invalid approval mode");
    copy.mode = p.mode;
  } else if (!p.trustRequest.empty()) {
    const ControlConsent* waiting = gate_->CurrentLocked();
    if (waiting == nullptr || waiting->requestId != p.trustRequest || waiting->state != kConsentPending ||
        !gate_->ValidLocked(st)) {
      return ipc::NewError("stale_consent", "This requester is no longer waiting");
    }
    ControlIdentity who = ControlIdentityFrom(status);
    if (!ValidControlIdentity(who)) return ipc::NewError("bad_request", "Requester binding unavailable");
    // A requester listed already keeps its entry and its first addedAt.
    if (std::none_of(copy.approved.begin(), copy.approved.end(),
                     [&](const ControlIdentity& a) { return SameControlIdentity(a, who); })) {
      who.addedAt = gotime::FormatRFC3339NanoUTC(gotime::Time::FromTimePoint(clock_.Now()));
      copy.approved.push_back(std::move(who));
    }
    copy.mode = kModeTrustedRequesters;
  } else if (p.revoke) {
    std::erase_if(copy.approved, [&](const ControlIdentity& a) { return SameControlIdentity(a, *p.revoke); });
  } else if (Status s = ApplyAdministratorChange(copy, *p.administrator); !s) {
    return ipc::NewError("bad_request", "%s", s.error().Message());
  }
  // A saved policy always names the pairing it was confirmed for.
  copy.orgId = status.orgId;
  copy.machineId = status.machineId;

  if (Status s = modes_->Configure(copy); !s) {
    gate_->ClearLocked();
    return s.error();
  }
  // The next control.check judges the lease under the new policy, and
  // running privileged operations are judged again at once.
  gate_->ClearLocked();
  controllers_.Nudge();
  services_.Audit("control.policy_changed", copy.mode + " confirmed on this computer");
  return Answer("saved", json::Value::Bool(true));
}

Result<json::Value> Approvals::BeginPolicyEdit(const rt::ContextPtr& ctx,
                                               const machine::MachineStatus& status) {
  std::string token;
  {
    auto lock = gate_->Lock();
    PolicyEdit& edit = gate_->EditLocked();
    if (!edit.token.empty() && clock_.Now() < edit.until) {
      return ipc::NewError("busy", "A local confirmation is already open");
    }
    gate_->EndPolicyEditLocked();
    token = crypto::RandomHex(24);
    edit.token = token;
    edit.scope = ControlIdentity{};
    edit.scope.orgId = status.orgId;
    edit.scope.machineId = status.machineId;
    edit.until = clock_.Now() + kEditOpen;
    edit.release = controllers_.InputGate().Hold(std::string(kEditHoldReason));
    edit.ready = false;
  }
  // Ends this token alone when its time is up: a later begin may have
  // replaced it meanwhile.
  const auto endIfCurrent = [this, token] {
    auto lock = gate_->Lock();
    if (gate_->EditLocked().token == token) gate_->EndPolicyEditLocked();
  };
  if (Status s = policyTimers_->At(clock_.Monotonic() + kEditOpen, endIfCurrent); !s) {
    endIfCurrent();
    return s.error();
  }

  if (Status s = controllers_.QuiesceAgent(ctx); !s) {
    endIfCurrent();
    return s.error();
  }

  auto lock = gate_->Lock();
  PolicyEdit& edit = gate_->EditLocked();
  if (edit.token != token || !(clock_.Now() < edit.until)) {
    return ipc::NewError("stale_confirmation", "Confirmation expired");
  }
  edit.ready = true;
  return Answer("token", json::Value::String(token));
}

}  // namespace hv::agentd::approval
