// Reading consent-gate.json strictly: anything unexpected reads as no
// consent.
#include <array>
#include <cmath>

#include "apps/desktop/agent/internal/approval/consent_gate.h"
#include "base/fs/fs.h"
#include "base/json/json.h"

namespace hv::agentd::approval {

namespace {

// The largest integer a JSON number carries exactly: 2^53 - 1.
constexpr int64_t kMaxExactInt = 9007199254740991;
// 24 hours and 5 minutes.
constexpr double kMaxRemainingMs = 86700000;
constexpr size_t kMaxConsentIDBytes = 128;

// Every one must be present, spelled exactly so.
constexpr std::array<std::string_view, 14> kKeys = {"v",
                                                    "sessionId",
                                                    "incarnation",
                                                    "orgId",
                                                    "machineId",
                                                    "localGeneration",
                                                    "serverGeneration",
                                                    "state",
                                                    "expiresAtWallMs",
                                                    "remainingMs",
                                                    "updatedWallMs",
                                                    "heartbeat",
                                                    "expiryRevision",
                                                    "captureExclude"};

// The length counts bytes, not characters: 128 bytes pass, 129 fail, and so does an empty string.
bool IDBytes(const std::string& s) { return !s.empty() && s.size() <= kMaxConsentIDBytes; }
// Past this limit a number held as a double may already be rounded: 2^53 + 1 becomes 2^53, so two
// different counters could compare as equal.
bool Counter(int64_t n) { return n >= 0 && n <= kMaxExactInt; }

// Tests the rules that the presence of the keys cannot show. Every state needs an incarnation, but
// only "armed" needs the three other ids and counters above zero; an idle record may leave those
// empty or 0.
bool WellFormed(const ConsentRecord& r) {
  if (r.v != 1 || !IDBytes(r.incarnation)) return false;
  if (!Counter(r.localGeneration) || !Counter(r.serverGeneration) || !Counter(r.heartbeat) ||
      !Counter(r.expiryRevision) || !std::isfinite(r.updatedWallMs)) {
    return false;
  }
  if (r.state != "idle" && r.state != "armed" && r.state != "stopped" && r.state != "expired") return false;
  // The two expiry values are set together or not at all: a number in one with null in the other
  // is refused.
  if (r.expiresAtWallMs.has_value() != r.remainingMs.has_value()) return false;
  // Both ends are allowed: 0 and 86700000 pass, 86700001 fails.
  if (r.remainingMs && !(*r.remainingMs >= 0 && *r.remainingMs <= kMaxRemainingMs)) return false;
  if (r.state == "armed") {
    return IDBytes(r.sessionId) && IDBytes(r.orgId) && IDBytes(r.machineId) && r.localGeneration > 0 &&
           r.serverGeneration > 0 && r.heartbeat > 0 && r.expiryRevision > 0;
  }
  return true;
}

}  // namespace

Result<ConsentRecord> ReadConsentFile(const std::string& path) {
  // Only a regular file, not followed as a link nor waited on as a fifo
  // put in its place.
  auto content = fs::ReadRegularNoFollow(path, kMaxConsentFileBytes);
  if (!content) return ErrNoCurrentConsent;
  auto doc = json::Parse(*content);
  if (!doc || !doc->IsObject()) return ErrNoCurrentConsent;
  // A key whose value is null passes this loop, which asks only whether the key is there.
  for (std::string_view key : kKeys) {
    if (doc->Find(key) == nullptr) return ErrNoCurrentConsent;
  }
  // WellFormed never looks at captureExclude, so a null there has to be caught here.
  if (doc->Find("updatedWallMs")->IsNull() || doc->Find("captureExclude")->IsNull())
    return ErrNoCurrentConsent;

  ConsentRecord r;
  if (!json::FromValue(*doc, r, json::Lenient(), *content) || !WellFormed(r)) return ErrNoCurrentConsent;
  return r;
}

}  // namespace hv::agentd::approval
