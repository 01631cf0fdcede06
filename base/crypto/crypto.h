// Cryptographic primitives: Ed25519, SHA-256, HMAC-SHA256, AES-256-GCM,
// hex and base64 codecs, secure random values and constant-time compare.
//
// Byte strings are std::string throughout: inputs are std::string_view,
// outputs std::string, and any byte value (including NUL) may appear.
// Keys, signatures and digests are raw bytes; hex and base64 are separate
// encode/decode steps.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/error/error.h"

namespace hv::crypto {

// ---- Ed25519 ---------------------------------------------------------------

inline constexpr size_t kEd25519SeedSize = 32;
inline constexpr size_t kEd25519PublicKeySize = 32;
inline constexpr size_t kEd25519PrivateKeySize = 64;  // seed || public key
inline constexpr size_t kEd25519SignatureSize = 64;

struct Ed25519KeyPair {
  std::string publicKey;   // 32 bytes
  std::string privateKey;  // 64 bytes: seed || public key
};

inline const Sentinel ErrBadKeySize{"ed25519: bad key size"};
inline const Sentinel ErrBadPrivateKey{"ed25519: private key does not match its public half"};

// The key pair for a 32-byte seed.
Result<Ed25519KeyPair> Ed25519FromSeed(std::string_view seed);
// A fresh key pair from the system's random source.
Ed25519KeyPair Ed25519Generate();

// A 64-byte private key (seed || public key) whose public half was checked
// against its seed once, when it was loaded, so that signing need not
// derive it again. The bytes are wiped when the object goes.
class Ed25519PrivateKey {
 public:
  Ed25519PrivateKey(const Ed25519PrivateKey&) = default;
  Ed25519PrivateKey& operator=(const Ed25519PrivateKey&) = default;
  ~Ed25519PrivateKey();

 private:
  friend Result<Ed25519PrivateKey> Ed25519LoadPrivateKey(std::string_view privateKey);
  friend std::string Ed25519Sign(const Ed25519PrivateKey& key, std::string_view message);
  Ed25519PrivateKey() = default;

  std::array<unsigned char, kEd25519PrivateKeySize> bytes_{};
};

// Checks a 64-byte private key: ErrBadKeySize for another size,
// ErrBadPrivateKey when the public half is not the one its seed derives
// (the signer hashes that half into every signature, so a wrong one would
// let two signatures of one message reveal the secret scalar).
Result<Ed25519PrivateKey> Ed25519LoadPrivateKey(std::string_view privateKey);
// The 64-byte signature of message.
std::string Ed25519Sign(const Ed25519PrivateKey& key, std::string_view message);
// Whether sig is a valid signature of message by publicKey; false for any
// size mismatch.
bool Ed25519Verify(std::string_view publicKey, std::string_view message, std::string_view sig);
// Whether publicKey is a canonical encoding of a curve point of large
// order: the check every received public key passes before it is stored.
bool Ed25519ValidPoint(std::string_view publicKey);

// ---- SHA-256 and HMAC-SHA256 -------------------------------------------

inline constexpr size_t kSha256Size = 32;

// The 32-byte digest of data. Long inputs are hashed by libcrypto (loaded
// on first use), short ones by libsodium; the digest is the same.
std::string Sha256(std::string_view data);

// Streaming SHA-256. Final() may be called once; the object is spent after.
class Sha256Hash {
 public:
  // Long: the input will run to many kilobytes, so libcrypto hashes it
  // when it loads, as Sha256 does for long inputs; the digest is the same.
  enum class Input { Short, Long };
  explicit Sha256Hash(Input input = Input::Short);
  ~Sha256Hash();
  Sha256Hash(Sha256Hash&&) noexcept;
  Sha256Hash& operator=(Sha256Hash&&) noexcept;
  Sha256Hash& Update(std::string_view data);
  std::string Final();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The 32-byte HMAC-SHA256 of data under key (any key length).
std::string HmacSha256(std::string_view key, std::string_view data);

// Streaming HMAC-SHA256. Final() may be called once.
class HmacSha256Hash {
 public:
  explicit HmacSha256Hash(std::string_view key);
  ~HmacSha256Hash();
  HmacSha256Hash(HmacSha256Hash&&) noexcept;
  HmacSha256Hash& operator=(HmacSha256Hash&&) noexcept;
  HmacSha256Hash& Update(std::string_view data);
  std::string Final();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// ---- AES-256-GCM -----------------------------------------------------------

inline constexpr size_t kAesKeySize = 32;
inline constexpr size_t kGcmNonceSize = 12;
inline constexpr size_t kGcmTagSize = 16;

inline const Sentinel ErrAuthFailed{"cipher: message authentication failed"};

// Encrypts plaintext; the result is ciphertext || 16-byte tag. Fails only
// on a key or nonce of the wrong size, or when libcrypto (loaded on first
// use) cannot be.
Result<std::string> AesGcmSeal(std::string_view key, std::string_view nonce,
                               std::string_view plaintext, std::string_view additionalData);
// Decrypts what AesGcmSeal produced. Any mismatch of key, nonce, tag,
// ciphertext or additional data yields ErrAuthFailed and no plaintext.
Result<std::string> AesGcmOpen(std::string_view key, std::string_view nonce,
                               std::string_view sealed, std::string_view additionalData);

// ---- Encodings -------------------------------------------------------------

// Lower-case hex.
std::string HexEncode(std::string_view data);
// Strict hex: even length, digits 0-9 a-f A-F only.
Result<std::string> HexDecode(std::string_view text);

inline const Sentinel ErrInvalidHex{"invalid hex"};
inline const Sentinel ErrInvalidBase64{"invalid base64"};

enum class Base64 {
  Std,     // A-Z a-z 0-9 + /, padded with '='
  RawStd,  // as Std without padding
  URL,     // A-Z a-z 0-9 - _, padded with '='
  RawURL,  // as URL without padding
};

// Constant time: how long it takes depends only on the length, so keys and
// other secrets are encoded with it.
std::string Base64Encode(std::string_view data, Base64 encoding = Base64::Std);
// Strict: refuses padding that is wrong or missing (or present in the raw
// forms), unused trailing bits that are not zero, characters of the other
// alphabet, whitespace and line breaks. Errors read "illegal base64 data at
// input byte N" and are identified as ErrInvalidBase64. Constant time, as
// Base64Encode.
Result<std::string> Base64Decode(std::string_view text, Base64 encoding = Base64::Std);

// The same texts, values and errors by table look-ups: several times
// faster, but which memory is read depends on the bytes, so only for bytes
// that are no secret, such as command output.
std::string Base64EncodeFast(std::string_view data, Base64 encoding = Base64::Std);
// Appends the standard padded form of `data` to `out`, written in place by
// libcrypto's block encoder when it loads.
void Base64AppendFast(std::string& out, std::string_view data);
Result<std::string> Base64DecodeFast(std::string_view text, Base64 encoding = Base64::Std);

// ---- Random values and comparison -----------------------------------------

// n bytes from the system's secure random source.
std::string RandomBytes(size_t n);
// n random bytes as 2n lower-case hex digits.
std::string RandomHex(size_t n);
// A random (version 4) UUID: 36 lower-case characters, 8-4-4-4-12.
std::string NewUUID();
// Whether a and b hold the same bytes, in time that depends only on their
// length; false at once when the lengths differ.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace hv::crypto
