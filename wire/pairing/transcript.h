// The browser pairing transcript: the record this computer and the browser
// profile both sign, its canonical text and what a signature covers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error/error.h"
#include "base/json/json.h"
#include "base/json/record.h"

namespace hv::wire::pairing {

// Every key is required; none is ever left out.
struct Transcript {
  int64_t version = 0;
  std::string extensionId;
  std::string serverOrigin;
  std::string userId;
  std::string orgId;
  std::string desktopMachineId;
  std::string desktopPublicKey;  // base64url, unpadded
  std::string profileId;
  std::string profilePublicKey;
  std::string permitId;
  std::string desktopNonce;
  std::string profileNonce;
  int64_t issuedAt = 0;   // Unix ms
  int64_t expiresAt = 0;  // Unix ms
  std::vector<std::string> requestedActions;

  static constexpr auto JsonFields() {
    using T = Transcript;
    return json::Fields(
        json::F("version", &T::version), json::F("extensionId", &T::extensionId),
        json::F("serverOrigin", &T::serverOrigin), json::F("userId", &T::userId), json::F("orgId", &T::orgId),
        json::F("desktopMachineId", &T::desktopMachineId), json::F("desktopPublicKey", &T::desktopPublicKey),
        json::F("profileId", &T::profileId), json::F("profilePublicKey", &T::profilePublicKey),
        json::F("permitId", &T::permitId), json::F("desktopNonce", &T::desktopNonce),
        json::F("profileNonce", &T::profileNonce), json::F("issuedAt", &T::issuedAt),
        json::F("expiresAt", &T::expiresAt), json::F("requestedActions", &T::requestedActions));
  }
};

// How many keys a transcript has.
inline constexpr size_t kTranscriptKeys = 15;
// The role of this computer's signature.
inline constexpr std::string_view kDesktopRole = "desktop";

// The two writers of the canonical text: the machine agent's signer writes
// <, > and & as \u003c, \u003e and \u0026; the desktop host's verifier
// writes them as they are.
struct CanonicalOptions {
  bool escapeHTML = true;
};
inline constexpr CanonicalOptions kSignerForm{.escapeHTML = true};
inline constexpr CanonicalOptions kVerifierForm{.escapeHTML = false};

// `v` as a generic value writes it: object keys sorted by byte (a repeated
// key keeps its last value), numbers through a 64-bit float, compact. An
// error for a number no 64-bit float holds. It recurses once per level:
// the caller bounds the depth of `v`.
Result<std::string> CanonicalJSON(const json::Value& v, CanonicalOptions opts);

// The canonical text of a transcript: the record encoded, read back as a
// generic value and written again.
std::string CanonicalText(const Transcript& t, CanonicalOptions opts);

// What a role's signature covers: the pairing domain prefix, the role, a
// newline and the canonical text.
std::string SignedMessage(std::string_view role, std::string_view canonical);

}  // namespace hv::wire::pairing
