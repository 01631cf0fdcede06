// The host's own checks of a pairing transcript: its rules, its canonical
// text, the keys and the signatures.
#include <re2/re2.h>

#include <cstdint>
#include <string>

#include "apps/desktop/agent/internal/nativepair/nativepair.h"
#include "base/crypto/crypto.h"

namespace hv::agentd::nativepair {
namespace {

constexpr int64_t kMaxFutureIssue = 30000;   // ms an issue time may lie ahead
constexpr int64_t kMaxLifetime = 120000;     // ms from issue to expiry
constexpr int64_t kMaxSafeInteger = 9007199254740991;  // 2^53 - 1

const RE2& ExtensionIDPattern() {
  static const RE2 re("^[a-p]{32}$");
  return re;
}

// A UUID of version 1 to 8 with the standard variant, or the nil or the
// all-ones UUID, in either letter case.
const RE2& IDPattern() {
  static const RE2 re(
      "(?i)^(?:[0-9a-f]{8}-[0-9a-f]{4}-[1-8][0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}|"
      "00000000-0000-0000-0000-000000000000|ffffffff-ffff-ffff-ffff-ffffffffffff)$");
  return re;
}

bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool IsDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A host name byte that a URL writer keeps as it is: unreserved
// characters and the sub-delimiters a host may hold.
bool IsHostByte(char c) {
  if (IsAlnum(c)) return true;
  switch (c) {
    case '-': case '.': case '_': case '~':
    case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=':
      return true;
    default:
      return false;
  }
}

bool IsIPv6Byte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' ||
         c == '.';
}

// host[:port] with nothing else: no user information, path, query or
// fragment; an IPv6 literal in brackets.
bool ValidAuthority(std::string_view a) {
  if (a.empty()) return false;
  std::string_view host = a, port;
  if (a.front() == '[') {
    size_t close = a.find(']');
    if (close == std::string_view::npos || close < 2) return false;
    for (char c : a.substr(1, close - 1)) {
      if (!IsIPv6Byte(c)) return false;
    }
    std::string_view rest = a.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
      if (!IsDigits(port)) return false;
    }
    return true;
  }
  if (size_t colon = a.find(':'); colon != std::string_view::npos) {
    host = a.substr(0, colon);
    port = a.substr(colon + 1);
    if (!IsDigits(port)) return false;
  }
  if (host.empty()) return false;
  for (char c : host) {
    if (!IsHostByte(c)) return false;
  }
  return true;
}

bool IsFixed(std::string_view text, size_t n) { return DecodeFixed(text, n).has_value(); }

}  // namespace

bool ValidID(std::string_view s) { return RE2::FullMatch(s, IDPattern()); }

bool ValidServerOrigin(std::string_view origin) {
  for (char c : origin) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x21 || b > 0x7f) return false;
  }
  // The scheme is compared as written: a parser would lower-case it and
  // write back another text.
  constexpr std::string_view kScheme = "https://";
  if (origin.substr(0, kScheme.size()) != kScheme) return false;
  return ValidAuthority(origin.substr(kScheme.size()));
}

bool Valid(const Transcript& t, std::string_view extensionId, int64_t nowMs) {
  if (t.version != 1 || !RE2::FullMatch(extensionId, ExtensionIDPattern()) ||
      t.extensionId != extensionId) {
    return false;
  }
  // A stop is judged at the transcript's own issue time, which may be any
  // 64-bit number: keep the bound from overflowing.
  if (t.issuedAt < 0 ||
      (nowMs <= INT64_MAX - kMaxFutureIssue && t.issuedAt > nowMs + kMaxFutureIssue)) {
    return false;
  }
  if (!(nowMs < t.expiresAt) || t.expiresAt - t.issuedAt > kMaxLifetime ||
      !(t.issuedAt < t.expiresAt) || t.expiresAt > kMaxSafeInteger) {
    return false;
  }
  for (const std::string* id : {&t.userId, &t.orgId, &t.desktopMachineId, &t.profileId, &t.permitId}) {
    if (!ValidID(*id)) return false;
  }
  for (const std::string* v : {&t.desktopPublicKey, &t.profilePublicKey, &t.desktopNonce, &t.profileNonce}) {
    if (!IsFixed(*v, 32)) return false;
  }
  if (t.desktopPublicKey == t.profilePublicKey || !ValidKey(t.desktopPublicKey) ||
      !ValidKey(t.profilePublicKey)) {
    return false;
  }
  if (!ValidServerOrigin(t.serverOrigin)) return false;
  static const std::vector<std::string> kActions = {"browser_snapshot", "browser_click", "browser_type"};
  return t.requestedActions == kActions;
}

std::string Canonical(const Transcript& t) {
  auto v = json::Parse(Marshal(t));
  if (!v) return {};
  return detail::CanonicalOf(*v);
}

bool ValidKey(std::string_view text) {
  auto key = DecodeFixed(text, 32);
  return key && crypto::Ed25519ValidPoint(*key);
}

bool Verify(std::string_view role, std::string_view signature, const Transcript& t) {
  const std::string& keyText = role == kRoleDesktop ? t.desktopPublicKey : t.profilePublicKey;
  if (!ValidKey(keyText)) return false;
  auto sig = DecodeFixed(signature, 64);
  if (!sig) return false;
  return crypto::Ed25519Verify(*DecodeFixed(keyText, 32), wire::pairing::SignedMessage(role, Canonical(t)),
                               *sig);
}

std::string MarshalAnswer(const Answer& a) {
  return std::visit([](const auto& rec) { return Marshal(rec); }, a);
}

}  // namespace hv::agentd::nativepair
