#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <climits>
#include <memory>

#include "base/crypto/crypto.h"
#include "base/crypto/internal.h"
#include "base/fmt/fmt.h"

namespace hv::crypto {

using detail::Bytes;

namespace {

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

Status CheckSizes(std::string_view key, std::string_view nonce) {
  if (key.size() != kAesKeySize) return Errorf("crypto/aes: invalid key size %d", key.size());
  if (nonce.size() != kGcmNonceSize) {
    return Errorf("cipher: incorrect nonce length given to GCM");
  }
  return Ok();
}

// EVP lengths are ints, so long inputs go through in slices. out == nullptr
// feeds additional data.
bool Feed(EVP_CIPHER_CTX* ctx, bool encrypt, unsigned char* out, std::string_view in) {
  constexpr size_t kSlice = size_t{1} << 30;
  while (!in.empty()) {
    size_t n = in.size() < kSlice ? in.size() : kSlice;
    int got = 0;
    int ok = encrypt ? EVP_EncryptUpdate(ctx, out, &got, Bytes(in), static_cast<int>(n))
                     : EVP_DecryptUpdate(ctx, out, &got, Bytes(in), static_cast<int>(n));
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
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return Internal("context");
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, Bytes(key), Bytes(nonce)) != 1) {
    return Internal("init");
  }
  std::string out(plaintext.size() + kGcmTagSize, '\0');
  unsigned char* body = Bytes(out);
  if (!Feed(ctx.get(), true, nullptr, additionalData) || !Feed(ctx.get(), true, body, plaintext)) {
    return Internal("encrypt");
  }
  int tail = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), body + plaintext.size(), &tail) != 1 || tail != 0) {
    return Internal("final");
  }
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagSize),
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
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return Internal("context");
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, Bytes(key), Bytes(nonce)) != 1) {
    return Internal("init");
  }
  std::string out(body.size(), '\0');
  bool ok = Feed(ctx.get(), false, nullptr, additionalData) &&
            Feed(ctx.get(), false, Bytes(out), body) &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagSize),
                                Bytes(tag)) == 1;
  int tail = 0;
  if (!ok || EVP_DecryptFinal_ex(ctx.get(), Bytes(out) + body.size(), &tail) != 1) {
    // The buffer holds unauthenticated plaintext; wipe it before it goes.
    OPENSSL_cleanse(out.data(), out.size());
    return ErrAuthFailed;
  }
  return out;
}

}  // namespace hv::crypto
