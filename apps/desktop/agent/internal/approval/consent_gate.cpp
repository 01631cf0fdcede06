#include <algorithm>
#include <chrono>
#include <utility>

#include "apps/desktop/agent/internal/approval/consent_gate.h"
#include "base/crypto/crypto.h"
#include "base/json/json.h"

namespace hv::agentd::approval {

namespace {

using std::chrono::nanoseconds;

// How long after its write a record keeps a consent current.
constexpr double kFreshMs = 5000;

// Two records with the same key are the same consent.
std::string ConsentKey(const ConsentRecord& r) {
  return json::Write(
      json::Value::Array({json::Value::String(r.incarnation), json::Value::String(r.sessionId),
                          json::Value::Int(r.localGeneration), json::Value::Int(r.serverGeneration),
                          json::Value::String(r.orgId), json::Value::String(r.machineId)}));
}

// Milliseconds as a duration, fractions of a nanosecond cut off.
nanoseconds Ms(double ms) { return nanoseconds(static_cast<int64_t>(ms * 1e6)); }

}  // namespace

ConsentGate::ConsentGate(std::string path, const rt::Clock& clock)
    : path_(std::move(path)), clock_(clock), instance_(crypto::RandomHex(32)) {
  if (auto r = ReadConsentFile(path_)) startup_ = std::move(*r);
}

Error ConsentGate::RevokeLocked(const std::string& key, const Sentinel& reason) {
  revoked_.insert_or_assign(key, &reason);
  return reason;
}

Result<ConsentRecord> ConsentGate::CurrentLocked() {
  auto read = ReadConsentFile(path_);
  if (!read) {
    if (observed_) RevokeLocked(ConsentKey(*observed_), ErrNoCurrentConsent);
    return ErrNoCurrentConsent;
  }
  ConsentRecord rec = std::move(*read);
  if (rec.state != "armed") {
    const Sentinel& reason = rec.state == "expired" ? ErrConsentExpired : ErrNoCurrentConsent;
    // A consent the application ended is never taken back, even if an
    // older copy of its file returns.
    if (observed_) RevokeLocked(ConsentKey(*observed_), reason);
    return reason;
  }

  const std::string key = ConsentKey(rec);
  if (auto it = revoked_.find(key); it != revoked_.end()) return *it->second;

  const auto nowMs = static_cast<double>(
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Now().time_since_epoch()).count());
  const rt::SteadyTime mono = clock_.Monotonic();
  const bool same = observed_ && ConsentKey(*observed_) == key;

  if (same && rec.captureExclude != observed_->captureExclude) return RevokeLocked(key, ErrConsentStopped);
  if (same && deadline_ && *deadline_ <= mono) return RevokeLocked(key, ErrConsentExpired);
  if (rec.expiresAtWallMs && nowMs >= *rec.expiresAtWallMs) return RevokeLocked(key, ErrConsentExpired);
  const double age = nowMs - rec.updatedWallMs;
  if (age < 0 || age >= kFreshMs) return RevokeLocked(key, ErrNoCurrentConsent);

  // A file left from before this reader counts only once it has been
  // written again; until then it is not refused for good.
  if (startup_ && ConsentKey(*startup_) == key && startup_->heartbeat >= rec.heartbeat) {
    return ErrNoCurrentConsent;
  }
  startup_.reset();

  bool update = true;
  if (same) {
    if (observed_->heartbeat > rec.heartbeat) return RevokeLocked(key, ErrConsentStopped);
    if (observed_->heartbeat == rec.heartbeat) {
      update = false;
    } else if (observed_->expiryRevision > rec.expiryRevision) {
      return RevokeLocked(key, ErrConsentStopped);
    }
  }
  if (update) {
    std::optional<rt::SteadyTime> fresh;
    if (rec.remainingMs) {
      const double left = std::max(0.0, std::min(*rec.remainingMs - age, *rec.expiresAtWallMs - nowMs));
      fresh = mono + Ms(left);
    }
    // Within one expiry revision the end can only move earlier.
    if (!same || rec.expiryRevision > observed_->expiryRevision) {
      deadline_ = fresh;
    } else if (fresh && (!deadline_ || *fresh < *deadline_)) {
      deadline_ = fresh;
    }
    lease_ = mono + Ms(kFreshMs - age);
    observed_ = rec;
  }

  if (lease_ <= mono) return RevokeLocked(key, ErrNoCurrentConsent);
  if (deadline_ && *deadline_ <= mono) return RevokeLocked(key, ErrConsentExpired);
  return rec;
}

Result<ConsentCheck> ConsentGate::Check(const ConsentQuery& q) {
  std::lock_guard<std::mutex> lock(mu_);
  const ConsentRecord rec = HV_TRY(CurrentLocked());
  if (!q.sessionId.empty() && (q.sessionId != rec.sessionId || q.serverGeneration != rec.serverGeneration)) {
    return ErrConsentStopped;
  }
  if (q.ticket) {
    const ConsentTicket& t = *q.ticket;
    if (t.hostInstance != instance_ || t.incarnation != rec.incarnation || t.sessionId != rec.sessionId ||
        t.generation != rec.localGeneration || t.serverGeneration != rec.serverGeneration) {
      return ErrConsentStopped;
    }
  }
  return ConsentCheck{
      ConsentTicket{rec.sessionId, rec.incarnation, instance_, rec.localGeneration, rec.serverGeneration},
      RemoteConsent{rec.incarnation, rec.state, rec.sessionId, rec.orgId, rec.machineId, rec.localGeneration,
                    rec.serverGeneration, rec.captureExclude}};
}

}  // namespace hv::agentd::approval
