// The browser pairing transcript: the record both sides of a pairing sign,
// and its canonical text.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "base/error/error.h"
#include "base/json/json.h"
#include "base/json/record.h"

namespace hv::machine::cli {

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
    return json::Fields(
        json::F("version", &Transcript::version), json::F("extensionId", &Transcript::extensionId),
        json::F("serverOrigin", &Transcript::serverOrigin), json::F("userId", &Transcript::userId),
        json::F("orgId", &Transcript::orgId), json::F("desktopMachineId", &Transcript::desktopMachineId),
        json::F("desktopPublicKey", &Transcript::desktopPublicKey), json::F("profileId", &Transcript::profileId),
        json::F("profilePublicKey", &Transcript::profilePublicKey), json::F("permitId", &Transcript::permitId),
        json::F("desktopNonce", &Transcript::desktopNonce), json::F("profileNonce", &Transcript::profileNonce),
        json::F("issuedAt", &Transcript::issuedAt), json::F("expiresAt", &Transcript::expiresAt),
        json::F("requestedActions", &Transcript::requestedActions));
  }
};

// How many keys a transcript has.
inline constexpr size_t kTranscriptKeys = 15;
// The role of this computer's signature.
inline constexpr std::string_view kDesktopRole = "desktop";

// `v` as a generic value writes it: object keys sorted by byte (a repeated
// key keeps its last value), numbers through a 64-bit float, <, > and &
// escaped, compact. An error for a number no 64-bit float holds. It
// recurses once per level: the caller bounds the depth of `v`.
Result<std::string> CanonicalJSON(const json::Value& v);

// The canonical text of a transcript: the record encoded, read back as a
// generic value and written again.
std::string CanonicalText(const Transcript& t);

// What a role's signature covers: the pairing domain prefix, the role, a
// newline and the canonical text.
std::string SignedMessage(std::string_view role, std::string_view canonical);

}  // namespace hv::machine::cli
