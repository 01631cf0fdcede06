// AES-256-GCM through OpenSSL's EVP interface, loaded the first time a
// seal or open needs it: most commands never touch sealed storage.
#include <sodium.h>

#include <climits>
#include <memory>
#include <string>

#include "base/crypto/crypto.h"
#include "base/crypto/internal.h"
#include "base/crypto/libcrypto.h"
#include "base/fmt/fmt.h"

namespace hv::crypto {

using detail::Bytes;

namespace {

using Evp = detail::LibCrypto;

Result<const Evp*> LoadedApi() {
  auto lib = detail::LoadLibCrypto();
  if (!lib) return Errorf("aes-256-gcm: %s", lib.error().Message());
  return *lib;
}

// A cipher context freed through the loaded library.
class Ctx {
 public:
  explicit Ctx(const Evp& e) : e_(e), ctx_(e.EVP_CIPHER_CTX_new()) {}
  ~Ctx() {
    if (ctx_ != nullptr) e_.EVP_CIPHER_CTX_free(ctx_);
  }
  Ctx(const Ctx&) = delete;
  Ctx& operator=(const Ctx&) = delete;
  EVP_CIPHER_CTX* Get() const { return ctx_; }
  explicit operator bool() const { return ctx_ != nullptr; }

 private:
  const Evp& e_;
  EVP_CIPHER_CTX* ctx_;
};

Status CheckSizes(std::string_view key, std::string_view nonce) {
  if (key.size() != kAesKeySize) return Errorf("crypto/aes: invalid key size %d", key.size());
  if (nonce.size() != kGcmNonceSize) {
    return Errorf("cipher: incorrect nonce length given to GCM");
  }
  return Ok();
}

// EVP lengths are ints, so long inputs go through in slices. out == nullptr
// feeds additional data.
bool Feed(const Evp& e, EVP_CIPHER_CTX* ctx, bool encrypt, unsigned char* out, std::string_view in) {
  constexpr size_t kSlice = size_t{1} << 30;
  while (!in.empty()) {
    size_t n = in.size() < kSlice ? in.size() : kSlice;
    int got = 0;
    int ok = encrypt ? e.EVP_EncryptUpdate(ctx, out, &got, Bytes(in), static_cast<int>(n))
                     : e.EVP_DecryptUpdate(ctx, out, &got, Bytes(in), static_cast<int>(n));
    if (ok != 1) return false;
    if (out != nullptr) out += got;
    in.remove_prefix(n);
  }
  return true;
}

Error Internal(std::string_view step) { return Errorf("aes-256-gcm: %s failed", step); }

}  // namespace

Result<std::string> AesGcmSeal(std::string_view key, std::string_view nonce,
                               std::string_view plaintext, std::string_view additionalData) {
  HV_TRY(CheckSizes(key, nonce));
  const Evp& e = *HV_TRY(LoadedApi());
  Ctx ctx(e);
  if (!ctx) return Internal("context");
  if (e.EVP_EncryptInit_ex(ctx.Get(), e.EVP_aes_256_gcm(), nullptr, Bytes(key), Bytes(nonce)) != 1) {
    return Internal("init");
  }
  std::string out(plaintext.size() + kGcmTagSize, '\0');
  unsigned char* body = Bytes(out);
  if (!Feed(e, ctx.Get(), true, nullptr, additionalData) || !Feed(e, ctx.Get(), true, body, plaintext)) {
    return Internal("encrypt");
  }
  int tail = 0;
  if (e.EVP_EncryptFinal_ex(ctx.Get(), body + plaintext.size(), &tail) != 1 || tail != 0) {
    return Internal("final");
  }
  if (e.EVP_CIPHER_CTX_ctrl(ctx.Get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagSize),
                            body + plaintext.size()) != 1) {
    return Internal("tag");
  }
  return out;
}

Result<std::string> AesGcmOpen(std::string_view key, std::string_view nonce,
                               std::string_view sealed, std::string_view additionalData) {
  HV_TRY(CheckSizes(key, nonce));
  if (sealed.size() < kGcmTagSize) return ErrAuthFailed;
  std::string_view body = sealed.substr(0, sealed.size() - kGcmTagSize);
  std::string tag(sealed.substr(body.size()));
  const Evp& e = *HV_TRY(LoadedApi());
  Ctx ctx(e);
  if (!ctx) return Internal("context");
  if (e.EVP_DecryptInit_ex(ctx.Get(), e.EVP_aes_256_gcm(), nullptr, Bytes(key), Bytes(nonce)) != 1) {
    return Internal("init");
  }
  std::string out(body.size(), '\0');
  bool ok =
      Feed(e, ctx.Get(), false, nullptr, additionalData) && Feed(e, ctx.Get(), false, Bytes(out), body) &&
      e.EVP_CIPHER_CTX_ctrl(ctx.Get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagSize), Bytes(tag)) == 1;
  int tail = 0;
  if (!ok || e.EVP_DecryptFinal_ex(ctx.Get(), Bytes(out) + body.size(), &tail) != 1) {
    // The buffer holds unauthenticated plaintext; wipe it before it goes.
    sodium_memzero(out.data(), out.size());
    return ErrAuthFailed;
  }
  return out;
}

}  // namespace hv::crypto
