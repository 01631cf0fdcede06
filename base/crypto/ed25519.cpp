/*
 * Derives, loads and uses Ed25519 keys through libsodium. Generation runs a random seed through
 * the same derivation callers can use with their own. Signing takes a loaded key object rather
 * than raw bytes, so the check that its halves match comes first.
 */
#include <sodium.h>

#include "base/crypto/crypto.h"
#include "base/crypto/internal.h"

namespace hv::crypto {

using detail::Bytes;

Result<Ed25519KeyPair> Ed25519FromSeed(std::string_view seed) {
  if (seed.size() != kEd25519SeedSize) return ErrBadKeySize;
  detail::EnsureSodium();
  Ed25519KeyPair kp{std::string(kEd25519PublicKeySize, '\0'),
                    std::string(kEd25519PrivateKeySize, '\0')};
  crypto_sign_seed_keypair(Bytes(kp.publicKey), Bytes(kp.privateKey), Bytes(seed));
  return kp;
}

Ed25519KeyPair Ed25519Generate() {
  std::string seed = RandomBytes(kEd25519SeedSize);
  // The dereference relies on the seed having exactly the size that Ed25519FromSeed checks for,
  // its one error case.
  Ed25519KeyPair kp = *Ed25519FromSeed(seed);
  sodium_memzero(seed.data(), seed.size());
  return kp;
}

Ed25519PrivateKey::~Ed25519PrivateKey() { sodium_memzero(bytes_.data(), bytes_.size()); }

Result<Ed25519PrivateKey> Ed25519LoadPrivateKey(std::string_view privateKey) {
  if (privateKey.size() != kEd25519PrivateKeySize) return ErrBadKeySize;
  detail::EnsureSodium();
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  Ed25519PrivateKey key;
  // Reads just the leading seed half of privateKey and rebuilds both keys from it.
  crypto_sign_seed_keypair(pk, key.bytes_.data(), Bytes(privateKey));
  // The stored public half must equal the derived one, since signing hashes it in; a mismatched
  // half could expose the secret scalar.
  if (sodium_memcmp(pk, Bytes(privateKey) + kEd25519SeedSize, sizeof pk) != 0) {
    return ErrBadPrivateKey;
  }
  return key;
}

// Libsodium is set up already: a key exists only once Load has run.
std::string Ed25519Sign(const Ed25519PrivateKey& key, std::string_view message) {
  std::string sig(kEd25519SignatureSize, '\0');
  crypto_sign_detached(Bytes(sig), nullptr, Bytes(message), message.size(), key.bytes_.data());
  return sig;
}

bool Ed25519Verify(std::string_view publicKey, std::string_view message, std::string_view sig) {
  // libsodium gets bare pointers for these two, so wrong lengths must stop here.
  if (publicKey.size() != kEd25519PublicKeySize || sig.size() != kEd25519SignatureSize) {
    return false;
  }
  detail::EnsureSodium();
  return crypto_sign_verify_detached(Bytes(sig), Bytes(message), message.size(),
                                     Bytes(publicKey)) == 0;
}

bool Ed25519ValidPoint(std::string_view publicKey) {
  if (publicKey.size() != kEd25519PublicKeySize) return false;
  detail::EnsureSodium();
  // Also refuses points of small order or outside the main subgroup.
  return crypto_core_ed25519_is_valid_point(Bytes(publicKey)) == 1;
}

}  // namespace hv::crypto
