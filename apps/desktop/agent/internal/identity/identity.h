// The daemon's device key: an Ed25519 key whose 32-byte seed is the
// keystore secret "device-key", made the first time it is missing.
#pragma once

#include <string>
#include <string_view>

#include "apps/desktop/agent/internal/keystore/keystore.h"
#include "base/error/error.h"

namespace hv::agentd::identity {

// The keystore name of the seed.
inline constexpr std::string_view kKeyName = "device-key";

class Identity {
 public:
  // The key derived from a 32-byte seed (RFC 8032).
  static Result<Identity> FromSeed(std::string_view seed);

  // The 64-byte Ed25519 private key: the seed, then the public key.
  const std::string& PrivateKey() const { return priv_; }
  // The public key in standard base64.
  std::string PublicKey() const;

 private:
  explicit Identity(std::string priv) : priv_(std::move(priv)) {}
  std::string priv_;
};

struct Loaded {
  Identity identity;
  bool created = false;  // this call made and stored the key
};

// The stored key, or a new one made from the system's secure random
// source and stored when the store has none. A stored value that is not a
// 32-byte seed fails and is left as it is.
Result<Loaded> LoadOrCreate(keystore::Store& store);

// Deletes the stored seed.
Status Delete(keystore::Store& store);

}  // namespace hv::agentd::identity
