// The local approval of remote control: before the machine agent runs a
// command under a control lease of a person, the host asks this gate
// whether the lease may act. A requester the control access policy trusts
// is approved at once (and audited); otherwise the gate opens a request,
// holds the input gate while the person at this computer decides, and
// keeps the answer for that one lease. Requests that wait for the person,
// and the person's answers, are mirrored to the service. The gate also
// keeps the local confirmation of a change of the policy under its lock.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "apps/desktop/agent/internal/broker/broker.h"
#include "apps/desktop/agent/internal/broker/decide.h"
#include "apps/desktop/agent/internal/approval/control_policy.h"
#include "apps/desktop/agent/internal/machine/records.h"
#include "base/error/error.h"
#include "base/json/record.h"
#include "base/rt/clock.h"

namespace hv::agentd::approval {

class HostControlModes;

// The states of a request.
inline constexpr std::string_view kConsentPreparing = "preparing";  // made; the agent is being stopped
inline constexpr std::string_view kConsentPending = "pending";      // waits for the person
inline constexpr std::string_view kConsentAllowed = "allowed";
inline constexpr std::string_view kConsentDenied = "denied";

// The reasons of a refusal (and the internal one Check gives a request it
// just made).
inline constexpr std::string_view kReasonControllerBlocked = "controller_blocked";
inline constexpr std::string_view kReasonStaleLease = "stale_control_lease";
inline constexpr std::string_view kReasonStaleIdentity = "stale_control_identity";
inline constexpr std::string_view kReasonAuditUnavailable = "control_audit_unavailable";
inline constexpr std::string_view kReasonPreparing = "local_consent_preparing";
inline constexpr std::string_view kReasonRequired = "local_consent_required";
inline constexpr std::string_view kReasonDenied = "local_consent_denied";
inline constexpr std::string_view kReasonIndicatorRequired = "local_indicator_required";

// The input gate's reason while a request waits for the person.
inline constexpr std::string_view kApprovalHoldReason = "A person at this computer must allow remote control";
// Shown on a request while the last mirror attempt failed.
inline constexpr std::string_view kMirrorUnavailable = "Approval sync unavailable; local answers will retry";

// One approval request: the snapshot's controlConsent.
struct ControlConsent {
  std::string askId;        // the service's id, once mirrored
  std::string mirrorError;  // kMirrorUnavailable while mirroring fails
  std::string requestId;    // 48 lowercase hex digits
  machine::Lease lease;     // the lease asked about, with the host lease's principal
  std::string state;        // kConsentPreparing .. kConsentDenied
  // The policy mode of an automatic approval; "administrator" on the
  // administrator notice; empty when a person answered.
  std::string approvalMode;

  // Not shown. For an automatic approval: the policy revision and the
  // requester it was given under.
  uint64_t policyRevision = 0;
  ControlIdentity identity;
  bool localUnsent = false;  // answered here; the service has not confirmed it

  static constexpr auto JsonFields() {
    return json::Fields(json::F("askId", &ControlConsent::askId, json::kOmitEmpty),
                           json::F("mirrorError", &ControlConsent::mirrorError, json::kOmitEmpty),
                           json::F("requestId", &ControlConsent::requestId),
                           json::F("lease", &ControlConsent::lease), json::F("state", &ControlConsent::state),
                           json::F("approvalMode", &ControlConsent::approvalMode, json::kOmitEmpty));
  }
};

// The local confirmation of a change of the control access policy,
// guarded by the approval gate's lock.
struct PolicyEdit {
  std::string token;              // 48 lowercase hex digits; empty while none is open
  rt::WallTime until{};           // opened plus 2 minutes
  std::function<void()> release;  // ends the confirmation's hold of the input gate
  ControlIdentity scope;          // only orgId and machineId: the pairing when it was opened
  bool ready = false;             // the agent was stopped; the token may be used
};

// The answer of Check.
struct ControlVerdict {
  bool allowed = false;
  std::string reason;  // a kReason*; empty for an automatic approval

  bool operator==(const ControlVerdict&) const = default;
};

class ControlConsentGate {
 public:
  // Writes the audit record of an automatic approval: the approved
  // request and its requester. A failure refuses the approval.
  using AuditAuto = std::function<Status(const ControlConsent& request, const ControlIdentity& requester)>;
  // The mirror's two exchanges with the service: report a request (with
  // its answer word) that has no askId yet, and read the service's word on
  // one that has.
  using ReportFn =
      std::function<Result<machine::ConsentAnswer>(const ControlConsent& request, const std::string& answer)>;
  using ReadFn =
      std::function<Result<machine::ConsentAnswer>(const std::string& askId, const std::string& answer)>;

  // `clock` and `gate` must outlive the gate.
  ControlConsentGate(const rt::Clock& clock, broker::InputGate& gate);
  ControlConsentGate(const ControlConsentGate&) = delete;
  ControlConsentGate& operator=(const ControlConsentGate&) = delete;
  ~ControlConsentGate();

  // Bound once by the host's construction, before any other call.
  void SetPolicy(HostControlModes* policy);
  void SetAuditAuto(AuditAuto audit);

  // The gate's lock: every operation below takes it for its whole run; the
  // policy holder's lock may be taken inside it, never the reverse. The
  // *Locked members need it held.
  [[nodiscard]] std::unique_lock<std::mutex> Lock() const { return std::unique_lock<std::mutex>(mu_); }

  // Judges `asked` for `requester` (none when the lease is not a person's)
  // against `st`: a stale lease or requester refuses; an existing request
  // answers by its state; otherwise a new request is approved
  // automatically (audited) or made "preparing" with the input gate held
  // (kReasonPreparing). Fails only when a request cannot be made or an
  // automatic approval cannot be recorded.
  Result<ControlVerdict> Check(const broker::HostState& st, const std::optional<ControlIdentity>& requester,
                               const machine::Lease& asked);
  // Moves request `requestId` from "preparing" to "pending" when it is
  // still valid against `st` (an invalid one is dropped); whether it is
  // pending now.
  bool Ready(const std::string& requestId, const broker::HostState& st);
  // Records the person's answer on the pending, still valid request
  // `requestId` and releases its hold; false when there is none such (an
  // invalid request is dropped).
  bool Respond(const std::string& requestId, bool allow, const broker::HostState& st);
  // Drops the current request when its id is `requestId`.
  void Cancel(const std::string& requestId);
  // Whether the current request is allowed and still holds for `st`,
  // `requester` and `asked` (for an automatic approval: the same policy
  // revision and the same requester).
  bool Approved(const broker::HostState& st, const std::optional<ControlIdentity>& requester,
                const machine::Lease& asked);
  // Drops the current request when it is no longer valid against `st`.
  void Refresh(const broker::HostState& st);
  // A copy of the current request.
  std::optional<ControlConsent> Snapshot() const;

  // One pass of the mirror: the oldest outbox entry, else the current
  // request (neither a "preparing" nor an automatic one), goes to the
  // service through `report` or `read`, run with no lock held; the answer
  // is applied under the lock. Does nothing while another pass runs.
  void SyncMirror(const broker::HostState& st, const ReportFn& report, const ReadFn& read);

  // With the lock held: the current request (null when none), whether it
  // is valid against `st`, and dropping it (a local answer the service has
  // not confirmed moves to the outbox; the hold is released).
  const ControlConsent* CurrentLocked() const;
  bool ValidLocked(const broker::HostState& st) const;
  void ClearLocked();

  // With the lock held: the policy confirmation, and ending it (its hold
  // released, token and ready mark cleared).
  PolicyEdit& EditLocked() { return edit_; }
  void EndPolicyEditLocked();

  // The answered requests still to be confirmed by the service, oldest
  // first. A copy.
  std::deque<ControlConsent> Outbox() const;

 private:
  bool ValidRequestLocked(const ControlConsent& r, const broker::HostState& st) const;

  const rt::Clock& clock_;
  broker::InputGate& gate_;
  HostControlModes* policy_ = nullptr;  // none: nothing is approved automatically
  AuditAuto auditAuto_;

  std::mutex syncMu_;  // a mirror pass; only try-locked

  mutable std::mutex mu_;
  std::optional<ControlConsent> request_;
  std::deque<ControlConsent> outbox_;
  std::function<void()> release_;  // the current request's hold of the input gate
  PolicyEdit edit_;
};

}  // namespace hv::agentd::approval
