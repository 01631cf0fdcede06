#include <sodium.h>

#include "base/crypto/crypto.h"
#include "base/crypto/internal.h"

namespace hv::crypto {

using detail::Bytes;

struct Sha256Hash::State {
  crypto_hash_sha256_state st;
};

struct HmacSha256Hash::State {
  crypto_auth_hmacsha256_state st;
  ~State() { sodium_memzero(&st, sizeof st); }  // holds key-derived pads
};

std::string Sha256(std::string_view data) {
  return Sha256Hash().Update(data).Final();
}

Sha256Hash::Sha256Hash() : state_(std::make_unique<State>()) {
  detail::EnsureSodium();
  crypto_hash_sha256_init(&state_->st);
}
Sha256Hash::~Sha256Hash() = default;
Sha256Hash::Sha256Hash(Sha256Hash&&) noexcept = default;
Sha256Hash& Sha256Hash::operator=(Sha256Hash&&) noexcept = default;

Sha256Hash& Sha256Hash::Update(std::string_view data) {
  crypto_hash_sha256_update(&state_->st, Bytes(data), data.size());
  return *this;
}

std::string Sha256Hash::Final() {
  std::string out(kSha256Size, '\0');
  crypto_hash_sha256_final(&state_->st, reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

std::string HmacSha256(std::string_view key, std::string_view data) {
  return HmacSha256Hash(key).Update(data).Final();
}

HmacSha256Hash::HmacSha256Hash(std::string_view key) : state_(std::make_unique<State>()) {
  detail::EnsureSodium();
  crypto_auth_hmacsha256_init(&state_->st, Bytes(key), key.size());
}
HmacSha256Hash::~HmacSha256Hash() = default;
HmacSha256Hash::HmacSha256Hash(HmacSha256Hash&&) noexcept = default;
HmacSha256Hash& HmacSha256Hash::operator=(HmacSha256Hash&&) noexcept = default;

HmacSha256Hash& HmacSha256Hash::Update(std::string_view data) {
  crypto_auth_hmacsha256_update(&state_->st, Bytes(data), data.size());
  return *this;
}

std::string HmacSha256Hash::Final() {
  std::string out(kSha256Size, '\0');
  crypto_auth_hmacsha256_final(&state_->st, reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

}  // namespace hv::crypto
