/*
 * Keeps the device's Ed25519 key as a seed in the keystore and derives the key pair from it on
 * each load. LoadOrCreate makes a seed only when the store reports that there is none.
 */
#include "apps/desktop/agent/internal/identity/identity.h"

#include "base/crypto/crypto.h"
#include "base/fmt/fmt.h"

namespace hv::agentd::identity {

Result<Identity> Identity::FromSeed(std::string_view seed) {
  auto pair = HV_TRY(crypto::Ed25519FromSeed(seed));
  return Identity(std::move(pair.privateKey));
}

std::string Identity::PublicKey() const {
  // Skips the 32-byte seed; the other 32 of the 64 bytes are the public key.
  return crypto::Base64Encode(std::string_view(priv_).substr(crypto::kEd25519SeedSize));
}

Result<Loaded> LoadOrCreate(keystore::Store& store) {
  auto stored = store.Get(kKeyName);
  if (!stored.has_value()) {
    // Any other read error must not lead to a new key, which would overwrite a stored one that is
    // just unreadable for now.
    if (!IsExactly(stored.error(), keystore::ErrNotFound)) return Errorf("identity: read key: %w", stored.error());
    const std::string seed = crypto::RandomBytes(crypto::kEd25519SeedSize);
    // Stored before it is handed out, so no caller gets a key that the next start could not load.
    Status saved = store.Set(kKeyName, seed);
    if (!saved.has_value()) return Errorf("identity: store key: %w", saved.error());
    return Loaded{HV_TRY(Identity::FromSeed(seed)), true};
  }
  if (stored->size() != crypto::kEd25519SeedSize) {
    return Errorf("identity: stored key has %d bytes, want %d", stored->size(), crypto::kEd25519SeedSize);
  }
  return Loaded{HV_TRY(Identity::FromSeed(*stored)), false};
}

Status Delete(keystore::Store& store) { return store.Delete(kKeyName); }

}  // namespace hv::agentd::identity
