#include <sodium.h>

#include "base/crypto/crypto.h"
#include "base/crypto/internal.h"
#include "base/crypto/libcrypto.h"

namespace hv::crypto {

using detail::Bytes;

namespace {

// From this length on, one-shot digests go through libcrypto, whose
// SHA-256 uses the processor's hashing instructions (several times the
// speed of libsodium's portable code). Shorter inputs stay with libsodium,
// so that a command which hashes only a few bytes never loads libcrypto.
constexpr size_t kLibCryptoFrom = 4096;

bool LibCryptoSha256(std::string_view data, std::string& out) {
  auto lib = detail::LoadLibCrypto();
  if (!lib || (*lib)->sha256 == nullptr) return false;
  unsigned int n = 0;
  return (*lib)->EVP_Digest(data.data(), data.size(), Bytes(out), &n, (*lib)->sha256, nullptr) == 1 &&
         n == kSha256Size;
}

}  // namespace

// libsodium's state, or libcrypto's context when `md` is set.
struct Sha256Hash::State {
  crypto_hash_sha256_state st;
  const detail::LibCrypto* lib = nullptr;
  EVP_MD_CTX* md = nullptr;
  ~State() {
    if (md != nullptr) lib->EVP_MD_CTX_free(md);
  }
};

struct HmacSha256Hash::State {
  crypto_auth_hmacsha256_state st;
  ~State() { sodium_memzero(&st, sizeof st); }  // holds key-derived pads
};

std::string Sha256(std::string_view data) {
  std::string out(kSha256Size, '\0');
  if (data.size() >= kLibCryptoFrom && LibCryptoSha256(data, out)) return out;
  detail::EnsureSodium();
  crypto_hash_sha256(Bytes(out), Bytes(data), data.size());
  return out;
}

Sha256Hash::Sha256Hash(Input input) : state_(std::make_unique<State>()) {
  if (input == Input::Long) {
    auto lib = detail::LoadLibCrypto();
    if (lib && (*lib)->sha256 != nullptr) {
      state_->lib = *lib;
      state_->md = (*lib)->EVP_MD_CTX_new();
      if (state_->md != nullptr && (*lib)->EVP_DigestInit_ex(state_->md, (*lib)->sha256, nullptr) == 1)
        return;
      if (state_->md != nullptr) (*lib)->EVP_MD_CTX_free(state_->md);
      state_->md = nullptr;
    }
  }
  detail::EnsureSodium();
  crypto_hash_sha256_init(&state_->st);
}
Sha256Hash::~Sha256Hash() = default;
Sha256Hash::Sha256Hash(Sha256Hash&&) noexcept = default;
Sha256Hash& Sha256Hash::operator=(Sha256Hash&&) noexcept = default;

Sha256Hash& Sha256Hash::Update(std::string_view data) {
  if (state_->md != nullptr) {
    // A failed update would give a wrong digest; none happens for SHA-256
    // short of memory running out, so it is not reported.
    (void)state_->lib->EVP_DigestUpdate(state_->md, data.data(), data.size());
    return *this;
  }
  crypto_hash_sha256_update(&state_->st, Bytes(data), data.size());
  return *this;
}

std::string Sha256Hash::Final() {
  std::string out(kSha256Size, '\0');
  if (state_->md != nullptr) {
    unsigned int n = 0;
    (void)state_->lib->EVP_DigestFinal_ex(state_->md, Bytes(out), &n);
    return out;
  }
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
