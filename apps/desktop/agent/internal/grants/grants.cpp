/*
 * Keeps a list of grants in one JSON file, sealed with an HMAC-SHA256 under a key held in memory.
 * Nothing is cached: List, Add and Revoke take the lock and go through LoadLocked, which checks
 * size, form, version and code before it decodes the list, and Add and Revoke then write the whole
 * list back through SaveLocked. The functions whose names end in Locked rely on the caller holding
 * mu_. Content that fails a check counts as an empty list, so the next successful write replaces
 * it.
 */
#include "apps/desktop/agent/internal/grants/grants.h"

#include <utility>

#include "apps/desktop/agent/internal/keystore/keystore.h"
#include "base/crypto/crypto.h"
#include "base/fmt/fmt.h"
#include "base/fs/fs.h"
#include "base/json/json.h"
#include "base/json/record.h"

namespace hv::agentd::grants {

namespace {

// Put in front of the grants list under the integrity code: 14 bytes
// ending in a newline, the same for writing and checking.
constexpr std::string_view kMacLabel = "havelo-grants\n";
static_assert(kMacLabel.size() == 14);

constexpr int64_t kEnvelopeVersion = 2;

// What grants.json holds. `grants` keeps the exact bytes the code covers.
struct GrantEnvelope {
  int64_t v = 0;
  json::Raw grants;
  std::string mac;

  static constexpr auto JsonFields() {
    return json::Fields(json::F("v", &GrantEnvelope::v), json::F("grants", &GrantEnvelope::grants),
                        json::F("mac", &GrantEnvelope::mac));
  }
};

gotime::Time Now(const rt::Clock& clock) { return gotime::Time::FromTimePoint(clock.Now()); }

}  // namespace

// Each store made this way draws its own key, so two stores on one path refuse each other's files.
GrantFile::GrantFile(std::string path, const rt::Clock& clock)
    : GrantFile(std::move(path), clock, crypto::RandomBytes(32)) {}

GrantFile::GrantFile(std::string path, const rt::Clock& clock, std::string key)
    : path_(std::move(path)), clock_(clock), key_(std::move(key)) {}

void GrantFile::SetOnTamper(std::function<void(std::string_view)> fn) {
  std::lock_guard<std::mutex> lock(mu_);
  onTamper_ = std::move(fn);
}

std::string GrantFile::Mac(std::string_view grantsJSON) const {
  crypto::HmacSha256Hash h(key_);
  h.Update(kMacLabel).Update(grantsJSON);
  return crypto::HexEncode(h.Final());
}

// Only the latest fingerprint is remembered, the first 8 bytes of the SHA-256 as 16 hex digits, so
// contents A, A, B, A give three reports. Without a callback nothing is remembered, and one set
// later still hears of the same content.
void GrantFile::TamperedLocked(std::string_view content, std::string_view reason) {
  std::string fingerprint = crypto::HexEncode(crypto::Sha256(content).substr(0, 8));
  if (!onTamper_ || fingerprint == lastBad_) return;
  lastBad_ = std::move(fingerprint);
  onTamper_(reason);
}

std::vector<broker::Grant> GrantFile::LoadLocked(const gotime::Time& now) {
  auto content = fs::ReadRegularNoFollow(path_, kMaxGrantsFile);
  if (!content) {
    // Only a missing file is the plain empty store; anything else put in
    // its place is worth a word.
    if (!fs::IsNotExist(content.error())) {
      const std::string why = content.error().Message();
      // The error text stands in for the content here, so the same failure is reported once and a
      // different one again.
      TamperedLocked(why, Sprintf("grants.json could not be read (%s); no standing grant is in force", why));
    }
    return {};
  }

  GrantEnvelope env;
  // A store without a key cannot have saved anything, so no file can be its own. A missing grants
  // member leaves the raw bytes empty and stops here; a JSON null does not, and goes on to the
  // code check.
  if (key_.empty() || !json::DecodeInto(*content, env) || env.v != kEnvelopeVersion || env.grants.empty()) {
    TamperedLocked(*content, kGrantsFormMessage);
    return {};
  }
  if (!crypto::ConstantTimeEqual(Mac(env.grants.bytes), env.mac)) {
    TamperedLocked(*content, kGrantsIntegrityMessage);
    return {};
  }
  // The code has already matched, so bytes that do not decode give an empty list without a report.
  auto grants = json::Decode<std::vector<broker::Grant>>(env.grants.bytes);
  if (!grants) return {};

  const gotime::Time latestCreation = now.Add(kCreatedSkew);
  std::vector<broker::Grant> kept;
  for (broker::Grant& g : *grants) {
    // A life of exactly 720 hours is kept, one second more is not. Expired grants pass: List and
    // Add drop them, Revoke writes them back.
    if (g.expiresAt.Sub(g.createdAt) > kMaxLife || g.createdAt.After(latestCreation)) continue;
    kept.push_back(std::move(g));
  }
  return kept;
}

Status GrantFile::SaveLocked(const std::vector<broker::Grant>& grants) const {
  if (key_.empty()) return New("host: standing grants are unavailable (no randomness for their key)");
  const std::string list = json::Encode(grants);
  // Assembled by hand so the list sits in the file byte for byte as the
  // code covers it.
  std::string out = "{\"v\":" + std::to_string(kEnvelopeVersion) + ",\"grants\":" + list +
                    ",\"mac\":" + json::QuoteString(Mac(list)) + "}";
  // Never a file that the next read would refuse as too large.
  if (out.size() > kMaxGrantsFile) {
    return WithSentinel(
        Sprintf("host: the standing grants would take %d bytes, more than the %d bytes grants.json "
                "may hold; the grant was not stored",
                out.size(), kMaxGrantsFile),
        ErrGrantsFull);
  }
  return keystore::WriteFileAtomic(path_, out, 0600);
}

std::vector<broker::Grant> GrantFile::List() {
  std::lock_guard<std::mutex> lock(mu_);
  const gotime::Time now = Now(clock_);
  std::vector<broker::Grant> live;
  for (broker::Grant& g : LoadLocked(now)) {
    if (g.expiresAt.After(now)) live.push_back(std::move(g));
  }
  return live;
}

Status GrantFile::Add(const broker::Grant& g) {
  if (g.principal.empty() || g.op.empty()) return New("host: a grant needs a principal and an operation");
  std::lock_guard<std::mutex> lock(mu_);
  const gotime::Time now = Now(clock_);
  broker::Grant add = g;
  if (add.createdAt.IsZero()) add.createdAt = now;
  const gotime::Time latestExpiry = now.Add(kMaxLife);
  if (add.expiresAt.After(latestExpiry)) add.expiresAt = latestExpiry;

  std::vector<broker::Grant> next;
  // Load and save happen under one lock, so a concurrent Add cannot write back a list that lacks
  // this one.
  for (broker::Grant& old : LoadLocked(now)) {
    const bool same = old.principal == add.principal && old.op == add.op;
    if (!same && old.expiresAt.After(now)) next.push_back(std::move(old));
  }
  next.push_back(std::move(add));
  return SaveLocked(next);
}

Result<size_t> GrantFile::Revoke(std::string_view principal, std::string_view op) {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<broker::Grant> rest;
  size_t removed = 0;
  for (broker::Grant& g : LoadLocked(Now(clock_))) {
    if (g.principal == principal && (op.empty() || g.op == op)) {
      removed++;
    } else {
      rest.push_back(std::move(g));
    }
  }
  // A failed save returns its error instead of the count.
  HV_TRY(SaveLocked(rest));
  return removed;
}

Status GrantFile::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  return fs::RemoveIfExists(path_);
}

}  // namespace hv::agentd::grants
