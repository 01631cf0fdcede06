/*
 * Keeps at most one approval request for the host's current control lease and moves it from
 * preparing through pending to allowed or denied. Check creates or reuses the request, Ready and
 * Respond advance it, and Approved judges it again without changing it. The request, its input
 * hold and the outbox share mu_, and ClearLocked is the one way a request is dropped, so that the
 * hold ends and an unsent answer is kept. SyncMirror copies a request out, asks the service
 * unlocked, then finds the request again by id before it applies the reply.
 */
#include "apps/desktop/agent/internal/approval/consent_approval.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "apps/desktop/agent/internal/approval/control_modes.h"
#include "base/crypto/crypto.h"

namespace hv::agentd::approval {

namespace {

constexpr std::string_view kMirrorPending = "pending";

int64_t UnixMillis(rt::WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Whether `asked` names exactly the host's current, unended control lease
// of a person.
bool SameLease(const machine::Lease& asked, const broker::HostLease& l) {
  // The non-empty and greater-than-zero tests matter even when both sides agree: two leases with
  // empty ids or generation 0 would otherwise compare equal. The principal's label is left out, so
  // a lease asked without a label still matches the host's.
  return !asked.id.empty() && asked.id == l.id && !l.ended && asked.generation > 0 &&
         asked.generation == l.generation && asked.mode == wire::peer::LeaseMode::Control &&
         l.mode == wire::peer::LeaseMode::Control &&
         asked.principal.Role() == wire::peer::PrincipalRole::Person && !asked.principal.id.empty() &&
         asked.principal.kind == l.principal.kind && asked.principal.id == l.principal.id &&
         asked.expiresAt > 0 && asked.expiresAt == l.expiresAt;
}

}  // namespace

ControlConsentGate::ControlConsentGate(const rt::Clock& clock, broker::InputGate& gate)
    : clock_(clock), gate_(gate) {}

ControlConsentGate::~ControlConsentGate() = default;

void ControlConsentGate::SetPolicy(HostControlModes* policy) {
  std::lock_guard<std::mutex> lock(mu_);
  policy_ = policy;
}

void ControlConsentGate::SetAuditAuto(AuditAuto audit) {
  std::lock_guard<std::mutex> lock(mu_);
  auditAuto_ = std::move(audit);
}

bool ControlConsentGate::ValidRequestLocked(const ControlConsent& r, const broker::HostState& st) const {
  // These tests come first because the next line dereferences st.lease. Expiry is strict: a lease
  // whose expiresAt equals the current millisecond is already over.
  if (st.paused || !st.leaseErr.empty() || !st.lease) return false;
  return SameLease(r.lease, *st.lease) && UnixMillis(clock_.Now()) < r.lease.expiresAt;
}

bool ControlConsentGate::ValidLocked(const broker::HostState& st) const {
  return request_ && ValidRequestLocked(*request_, st);
}

// The pointer leads into request_ itself, so it must not be used after the lock is released or
// ClearLocked has run.
const ControlConsent* ControlConsentGate::CurrentLocked() const { return request_ ? &*request_ : nullptr; }

void ControlConsentGate::ClearLocked() {
  if (!request_) return;
  // The copy goes to the outbox before the reset below, otherwise the service would not learn of
  // an answer given here.
  if (request_->localUnsent) outbox_.push_back(*request_);
  // Empty when the person has already answered or the approval was automatic, as neither has a
  // hold left to end.
  if (release_) {
    release_();
    release_ = nullptr;
  }
  request_.reset();
}

Result<ControlVerdict> ControlConsentGate::Check(const broker::HostState& st,
                                                 const std::optional<ControlIdentity>& requester,
                                                 const machine::Lease& asked) {
  std::lock_guard<std::mutex> lock(mu_);
  ControlConsent fresh;
  fresh.lease = asked;
  // The asked lease is judged before the stored request is touched, so a call with a stale lease
  // cannot drop a request or open one.
  if (!ValidRequestLocked(fresh, st)) return ControlVerdict{false, std::string(kReasonStaleLease)};
  if (request_ && !ValidRequestLocked(*request_, st)) ClearLocked();

  // Only automatic approvals depend on the policy and the requester. An answer by a person has an
  // empty approvalMode and skips this block.
  if (request_ && !request_->approvalMode.empty() && policy_ != nullptr) {
    uint64_t revision = 0;
    {
      // The inner scope frees the policy's lock before it is taken again further down.
      auto held = policy_->Lock();
      revision = policy_->RevisionLocked();
    }
    if (!requester || !SameControlIdentity(*requester, request_->identity)) {
      ClearLocked();
      return ControlVerdict{false, std::string(kReasonStaleIdentity)};
    }
    // A changed policy does not refuse by itself. The old approval is dropped and the code below
    // judges the requester anew, so the result may be another automatic approval or a question to
    // the person.
    if (revision != request_->policyRevision) ClearLocked();
  }

  if (!request_) {
    fresh.requestId = crypto::RandomHex(24);
    // The host's principal replaces the asked one, which brings its label along for display.
    fresh.lease.principal = st.lease->principal;
    if (policy_ != nullptr && requester) {
      // Held until the answer: the approval and its record follow one
      // reading of the policy.
      auto held = policy_->Lock();
      if (policy_->AutoAllowsLocked(*requester)) {
        fresh.identity = *requester;
        fresh.approvalMode = policy_->PolicyLocked().mode;
        fresh.policyRevision = policy_->RevisionLocked();
        fresh.state = std::string(kConsentAllowed);
        if (!auditAuto_) return ControlVerdict{false, std::string(kReasonAuditUnavailable)};
        // Runs before request_ is set, so a failed record returns the error and leaves no approval
        // behind. The callback runs with mu_ and the policy's lock held and must not call back
        // into this gate's locking methods.
        HV_TRY(auditAuto_(fresh, *requester));
        request_ = std::move(fresh);
        return ControlVerdict{true, ""};
      }
    }
    fresh.state = std::string(kConsentPreparing);
    release_ = gate_.Hold(std::string(kApprovalHoldReason));
    request_ = std::move(fresh);
  }

  const std::string& state = request_->state;
  if (state == kConsentPreparing) return ControlVerdict{false, std::string(kReasonPreparing)};
  if (state == kConsentDenied) return ControlVerdict{false, std::string(kReasonDenied)};
  if (state == kConsentAllowed) {
    // An approval by a person returns allowed together with the "required" reason, so callers have
    // to test allowed and not whether the reason is empty.
    return ControlVerdict{true,
                          request_->approvalMode.empty() ? std::string(kReasonRequired) : std::string()};
  }
  return ControlVerdict{false, std::string(kReasonRequired)};
}

bool ControlConsentGate::Ready(const std::string& requestId, const broker::HostState& st) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!request_ || request_->requestId != requestId) return false;
  if (!ValidRequestLocked(*request_, st)) {
    ClearLocked();
    return false;
  }
  // A repeated call on a pending request changes nothing and returns true again. On an answered
  // request it returns false.
  if (request_->state == kConsentPreparing) request_->state = std::string(kConsentPending);
  return request_->state == kConsentPending;
}

bool ControlConsentGate::Respond(const std::string& requestId, bool allow, const broker::HostState& st) {
  std::lock_guard<std::mutex> lock(mu_);
  // Validity is tested before the id, so an invalid request is dropped even when the caller named
  // a different one.
  if (request_ && !ValidRequestLocked(*request_, st)) {
    ClearLocked();
    return false;
  }
  if (!request_ || request_->requestId != requestId || request_->state != kConsentPending) return false;
  request_->state = std::string(allow ? kConsentAllowed : kConsentDenied);
  request_->localUnsent = true;
  // The hold ends on a denial too: it covers the wait for the answer, and the denied state is what
  // refuses the lease from here on.
  if (release_) {
    release_();
    release_ = nullptr;
  }
  return true;
}

void ControlConsentGate::Cancel(const std::string& requestId) {
  std::lock_guard<std::mutex> lock(mu_);
  // The id must match so that a late cancel cannot drop a newer request.
  if (request_ && request_->requestId == requestId) ClearLocked();
}

bool ControlConsentGate::Approved(const broker::HostState& st,
                                  const std::optional<ControlIdentity>& requester,
                                  const machine::Lease& asked) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!request_) return false;
  if (!request_->approvalMode.empty() && policy_ != nullptr) {
    uint64_t revision = 0;
    {
      auto held = policy_->Lock();
      revision = policy_->RevisionLocked();
    }
    // Returns false without dropping the approval. The next Check decides whether to drop it or
    // judge it again.
    if (revision != request_->policyRevision || !requester ||
        !SameControlIdentity(*requester, request_->identity)) {
      return false;
    }
  }
  // The order matters: the validity test proves that st.lease is present before SameLease
  // dereferences it.
  return ValidRequestLocked(*request_, st) && request_->state == kConsentAllowed &&
         SameLease(asked, *st.lease);
}

void ControlConsentGate::Refresh(const broker::HostState& st) {
  std::lock_guard<std::mutex> lock(mu_);
  if (request_ && !ValidRequestLocked(*request_, st)) ClearLocked();
}

std::optional<ControlConsent> ControlConsentGate::Snapshot() const {
  std::lock_guard<std::mutex> lock(mu_);
  return request_;
}

std::deque<ControlConsent> ControlConsentGate::Outbox() const {
  std::lock_guard<std::mutex> lock(mu_);
  return outbox_;
}

void ControlConsentGate::EndPolicyEditLocked() {
  if (edit_.release) {
    edit_.release();
    edit_.release = nullptr;
  }
  // An empty token is what marks the confirmation as closed; until and scope keep their old
  // values.
  edit_.token.clear();
  edit_.ready = false;
}

void ControlConsentGate::SyncMirror(const broker::HostState& st, const ReportFn& report, const ReadFn& read) {
  std::unique_lock<std::mutex> pass(syncMu_, std::try_to_lock);
  if (!pass.owns_lock()) return;

  ControlConsent picked;
  bool fromOutbox = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The outbox goes first, so while its front entry stays unconfirmed the current request is not
    // mirrored.
    if (!outbox_.empty()) {
      picked = outbox_.front();
      fromOutbox = true;
    } else if (request_) {
      picked = *request_;
    } else {
      return;
    }
  }
  if (picked.state == kConsentPreparing || !picked.approvalMode.empty()) return;

  // Stays empty for a pending request, which asks the service for its word without giving one.
  std::string answer;
  if (picked.state == kConsentAllowed) answer = "once";
  if (picked.state == kConsentDenied) answer = "no";

  // The service is asked with no lock held: it may be slow.
  Result<machine::ConsentAnswer> got = hv::New("not asked");
  if (!picked.askId.empty()) {
    got = read(picked.askId, answer);
    // The service may refuse an answer it no longer takes; its own word on
    // the request still counts.
    if (!got && !answer.empty()) got = read(picked.askId, "");
  } else {
    got = report(picked, answer);
  }

  std::lock_guard<std::mutex> lock(mu_);
  if (fromOutbox) {
    // Searched again by id because the lock was free during the exchange and the deque may have
    // grown.
    auto it = std::find_if(outbox_.begin(), outbox_.end(),
                           [&](const ControlConsent& e) { return e.requestId == picked.requestId; });
    if (!got || it == outbox_.end()) return;
    // Kept even while the status is pending, so the next pass reads this entry instead of
    // reporting it a second time.
    it->askId = got->askId;
    if (got->status != kMirrorPending) outbox_.erase(it);
    return;
  }
  // The request was dropped or replaced during the exchange, so the reply must not be applied to
  // its successor.
  if (!request_ || request_->requestId != picked.requestId) return;
  if (!got) {
    request_->mirrorError = std::string(kMirrorUnavailable);
    return;
  }
  request_->mirrorError.clear();
  request_->askId = got->askId;
  // The askId is stored before this return, so a request that is no longer valid still carries it
  // into the outbox if its answer was unsent.
  if (!ValidRequestLocked(*request_, st) || got->status == kMirrorPending) return;
  // The service's word is final, also over an answer given here: the same
  // person may have answered elsewhere.
  request_->localUnsent = false;
  // Only "answered" with "once" allows. A status such as "expired" counts as a denial.
  request_->state =
      std::string(got->status == "answered" && got->answer == "once" ? kConsentAllowed : kConsentDenied);
  if (release_) {
    release_();
    release_ = nullptr;
  }
}

}  // namespace hv::agentd::approval
