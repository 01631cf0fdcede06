// The browser pairing host's protocol: native-messaging frames, the strict
// JSON reader every received frame passes, the pairing transcript with its
// checks, canonical text and signatures, and the request handler.
//
// The host trusts neither the extension nor the desktop application: every
// request is checked before it is relayed and every answer before it is
// given. Every failed check is the one refusal ErrRefused; no text tells
// which check failed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "base/error/error.h"
#include "base/json/record.h"
#include "base/rt/clock.h"
#include "wire/pairing/transcript.h"

namespace hv::agentd::nativepair {

// The host's single refusal.
inline const Sentinel ErrRefused{"native_pairing_refused"};
// The input ended inside a frame's length (Go's io.ErrUnexpectedEOF). A
// clean end between frames is net::ErrEOF.
inline const Sentinel ErrShortRead{"unexpected EOF"};
// A write that wrote nothing and reported no error.
inline const Sentinel ErrShortWrite{"short write"};

// Largest frame body, in both directions, and largest strict JSON text.
inline constexpr size_t kMaxFrame = 16384;
// Deepest value the strict reader takes (the outermost value is depth 0).
inline constexpr size_t kMaxDepth = 8;
// What the host answers to, in the request's `host`.
inline constexpr std::string_view kHostName = "com.havelo.desktop";
inline constexpr std::string_view kRoleDesktop = "desktop";
inline constexpr std::string_view kRoleProfile = "profile";

// ---- frames ---------------------------------------------------------------

// A byte source. Read returns how many bytes it put in `buf` (at least one
// when n > 0), 0 only at the end of input, or an error.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

// A byte sink. Write returns how many bytes it took (possibly fewer than n)
// or an error.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Result<size_t> Write(const char* buf, size_t n) = 0;
};

// The body of the next frame: a 4-byte little-endian length of 1..16384,
// then that many bytes of UTF-8. End of input before the first byte is
// net::ErrEOF and inside the length ErrShortRead, both as the reader's own
// errors are; a bad length or body is ErrRefused. The body's buffer is
// allocated only after its length is checked.
Result<std::string> ReadFrame(Reader& r);
// Writes one frame holding `body` (already encoded JSON); a body that is
// empty or larger than kMaxFrame is ErrRefused, writer errors pass as they
// are.
Status WriteFrameBytes(Writer& w, std::string_view body);

// Compact JSON of a record: fields in declared order, map keys sorted, no
// escaping of < > &.
template <class T>
std::string Marshal(const T& v) {
  json::WriteOptions opts;
  opts.escapeHTML = false;
  return json::Encode(v, opts);
}

template <class T>
Status WriteFrame(Writer& w, const T& v) {
  return WriteFrameBytes(w, Marshal(v));
}

// ---- strict JSON ------------------------------------------------------------

namespace detail {
// The checks before binding: size, UTF-8, one value with nothing but white
// space after it, no key twice in an object, no value deeper than
// kMaxDepth. Returns the parsed value.
Result<json::Value> StrictParse(std::string_view bytes);
// Whether `reencoded` carries exactly what `received` does, once both are
// read as generic values (numbers as 64-bit floats) and written with
// sorted keys.
bool SameGeneric(const json::Value& received, std::string_view reencoded);
// `v` written as a generic value: sorted keys, numbers through a 64-bit
// float, no HTML escaping; empty when a number does not fit a float.
std::string CanonicalOf(const json::Value& v);
}  // namespace detail

// Strict decodes `bytes` into `target`, refusing anything the record would
// not write back byte for byte: unknown keys, wrong types, a missing field,
// an empty or null omit-when-empty field, a key in another letter case, and
// anything the checks of detail::StrictParse refuse.
template <class T>
Status Strict(std::string_view bytes, T& target) {
  auto parsed = detail::StrictParse(bytes);
  if (!parsed) return ErrRefused;
  json::DecodeOptions opts = json::Strict();
  opts.exactKeyCase = true;
  T out{};
  if (!json::FromValue(*parsed, out, opts, bytes)) return ErrRefused;
  if (!detail::SameGeneric(*parsed, Marshal(out))) return ErrRefused;
  target = std::move(out);
  return Ok();
}

// The `n` bytes of a fixed-length base64url value: unpadded, URL alphabet,
// zero unused bits, exactly n bytes, and the one text of those bytes.
Result<std::string> DecodeFixed(std::string_view text, size_t n);

// ---- records ----------------------------------------------------------------

// The pairing transcript both sides sign.
using Transcript = wire::pairing::Transcript;

struct Proof {
  Transcript transcript;
  std::string desktopSignature;
  std::string profileSignature;

  static constexpr auto JsonFields() {
    return json::Fields(json::F("transcript", &Proof::transcript),
                           json::F("desktopSignature", &Proof::desktopSignature),
                           json::F("profileSignature", &Proof::profileSignature));
  }
};

// A message of the extension.
struct Request {
  int64_t version = 0;
  std::string host;
  std::string kind;  // "prepare", "hello", "pair", "stop", "connected"
  std::string profileId;
  std::string profilePublicKey;
  std::optional<Proof> proof;
  std::string profileNonce;

  static constexpr auto JsonFields() {
    return json::Fields(json::F("version", &Request::version), json::F("host", &Request::host),
                           json::F("kind", &Request::kind),
                           json::F("profileId", &Request::profileId),
                           json::F("profilePublicKey", &Request::profilePublicKey),
                           json::F("proof", &Request::proof, json::kOmitEmpty),
                           json::F("profileNonce", &Request::profileNonce, json::kOmitEmpty));
  }
};

// The pairing state the desktop application publishes.
struct PairingState {
  bool active = false;
  Transcript transcript;
  std::string desktopSignature;

  static constexpr auto JsonFields() {
    return json::Fields(json::F("active", &PairingState::active),
                           json::F("transcript", &PairingState::transcript),
                           json::F("desktopSignature", &PairingState::desktopSignature));
  }
};

// The desktop application's answer to a successful pair.
struct Permit {
  std::string kind;  // "enrollment_permit"
  int64_t version = 0;
  Transcript transcript;
  std::string enrollSecret;

  static constexpr auto JsonFields() {
    return json::Fields(json::F("kind", &Permit::kind), json::F("version", &Permit::version),
                           json::F("transcript", &Permit::transcript),
                           json::F("enrollSecret", &Permit::enrollSecret));
  }
};

// The answer to hello.
struct Challenge {
  int64_t version = 1;
  std::string host{kHostName};
  std::string kind = "challenge";
  Transcript transcript;
  std::string desktopSignature;

  static constexpr auto JsonFields() {
    return json::Fields(json::F("version", &Challenge::version),
                           json::F("host", &Challenge::host), json::F("kind", &Challenge::kind),
                           json::F("transcript", &Challenge::transcript),
                           json::F("desktopSignature", &Challenge::desktopSignature));
  }
};

struct StopAnswer {
  bool stopped = true;

  static constexpr auto JsonFields() {
    return json::Fields(json::F("stopped", &StopAnswer::stopped));
  }
};

struct Consent {
  std::optional<std::vector<std::string>> origins;  // null when absent
  std::optional<std::string> expiresAt;            // null when absent
  int64_t generation = 0;

  static constexpr auto JsonFields() {
    return json::Fields(json::F("origins", &Consent::origins),
                           json::F("expiresAt", &Consent::expiresAt),
                           json::F("generation", &Consent::generation));
  }
};

// The desktop application's answer to connected.
struct Connection {
  bool connected = false;
  std::string machineId;
  Consent consent;

  static constexpr auto JsonFields() {
    return json::Fields(json::F("connected", &Connection::connected),
                           json::F("machineId", &Connection::machineId),
                           json::F("consent", &Connection::consent));
  }
};

using Answer = std::variant<PairingState, Challenge, Permit, StopAnswer, Connection>;

// The answer's compact JSON (as Marshal).
std::string MarshalAnswer(const Answer& a);

// ---- transcript checks ------------------------------------------------------

// Whether `t` is a transcript this host accepts at `nowMs` for `extensionId`:
// version, time bounds, identifiers, keys and nonces, the server origin and
// the requested actions, in that order.
bool Valid(const Transcript& t, std::string_view extensionId, int64_t nowMs);
// The signed text: compact, keys sorted by byte, no HTML escaping, integers
// as plain digits.
std::string Canonical(const Transcript& t);
// Whether `text` is a 32-byte base64url Ed25519 point in canonical encoding,
// not of small order, in the prime-order subgroup.
bool ValidKey(std::string_view text);
// Whether `signature` (64-byte base64url) is the pure Ed25519 signature of
// prefix, role, "\n" and the canonical text, by the transcript's desktop key
// for role "desktop" and its profile key for any other role.
bool Verify(std::string_view role, std::string_view signature, const Transcript& t);
// Whether `s` is a UUID of version 1 to 8 with the standard variant, or the
// nil or the all-ones UUID, in either letter case.
bool ValidID(std::string_view s);
// Whether `origin` is "https://" and a host with an optional port and
// nothing after it, written as its parsed form would be written back, every
// byte within 0x21..0x7F.
bool ValidServerOrigin(std::string_view origin);

// ---- the desktop side ---------------------------------------------------------

// What Handle needs of the desktop application. A backend may also offer
// the operations below; a kind whose operation the backend lacks refuses.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual Result<Permit> Enroll(const Proof& proof) = 0;
  virtual Result<PairingState> State() = 0;
};

class Preparer {
 public:
  virtual ~Preparer() = default;
  virtual Result<PairingState> Prepare(std::string_view profileId, std::string_view profilePublicKey,
                                       std::string_view profileNonce) = 0;
};

class Stopper {
 public:
  virtual ~Stopper() = default;
  virtual Status Stop(std::string_view profileId, std::string_view profilePublicKey) = 0;
};

class ConnectionReporter {
 public:
  virtual ~ConnectionReporter() = default;
  virtual Result<Connection> Connected(std::string_view profileId,
                                       std::string_view profilePublicKey) = 0;
};

struct HandleRequest {
  std::string_view origin;
  std::string_view extensionId;
  Backend* backend = nullptr;
  // The time every check of the request uses.
  int64_t nowMs = 0;
  // Read again for the final expiry check of a pair, after the desktop
  // side has answered.
  const rt::Clock* clock = nullptr;
};

// Handle checks one decoded request and answers it. Every failure is
// ErrRefused, except the errors of the backend's Connected, which pass as
// they are.
Result<Answer> Handle(const HandleRequest& req, const Request& msg);

// Serve runs one browser connection: the origin is checked before anything
// is read, each frame is decoded strictly and handled, at most one "pair"
// per connection, and each answer written as a frame. A clean end of input
// between frames returns Ok; the first refusal or I/O error ends the
// connection with that error.
struct ServeOptions {
  std::string_view origin;
  std::string_view extensionId;
  Backend* backend = nullptr;
  const rt::Clock* clock = nullptr;
  // Called once the answer to a successful stop is written. The pairing is
  // gone then, so the connection takes no further request: the reader ends
  // as it does when the state watcher ends the connection (clean only when
  // the browser had already closed its end). Without it, reading goes on.
  std::function<void()> afterStop;
};
Status Serve(Reader& in, Writer& out, const ServeOptions& opts);

}  // namespace hv::agentd::nativepair
