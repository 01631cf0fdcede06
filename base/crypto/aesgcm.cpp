// AES-256-GCM through OpenSSL's EVP interface. libcrypto is loaded the
// first time a seal or open needs it: mapping and relocating it costs a
// one-shot command more start-up time than the rest of the program, and
// most commands never touch sealed storage.
#include <openssl/evp.h>
#include <openssl/opensslv.h>
#include <sodium.h>

#include <climits>
#include <memory>
#include <mutex>
#include <string>

#include "base/crypto/crypto.h"
#include "base/crypto/internal.h"
#include "base/fmt/fmt.h"
#include "base/proc/dynlib.h"

namespace hv::crypto {

using detail::Bytes;

namespace {

static_assert(OPENSSL_VERSION_MAJOR == 3, "the library name below is OpenSSL 3's");
constexpr const char* kLibCrypto = "libcrypto.so.3";

// The EVP functions used here; each member has the type of the function
// of the same name.
struct Evp {
#define HV_EVP_FN(name) decltype(&::name) name = nullptr
  HV_EVP_FN(EVP_CIPHER_CTX_new);
  HV_EVP_FN(EVP_CIPHER_CTX_free);
  HV_EVP_FN(EVP_CIPHER_CTX_ctrl);
  HV_EVP_FN(EVP_aes_256_gcm);
  HV_EVP_FN(EVP_EncryptInit_ex);
  HV_EVP_FN(EVP_EncryptUpdate);
  HV_EVP_FN(EVP_EncryptFinal_ex);
  HV_EVP_FN(EVP_DecryptInit_ex);
  HV_EVP_FN(EVP_DecryptUpdate);
  HV_EVP_FN(EVP_DecryptFinal_ex);
#undef HV_EVP_FN
};

struct LoadedEvp {
  Evp api;
  std::string error;  // empty when api is complete
};

LoadedEvp LoadEvp() {
  LoadedEvp out;
  proc::LibraryLookup lib(kLibCrypto);
  Evp& a = out.api;
#define HV_EVP_FIND(name) lib.Find(a.name, #name)
  HV_EVP_FIND(EVP_CIPHER_CTX_new);
  HV_EVP_FIND(EVP_CIPHER_CTX_free);
  HV_EVP_FIND(EVP_CIPHER_CTX_ctrl);
  HV_EVP_FIND(EVP_aes_256_gcm);
  HV_EVP_FIND(EVP_EncryptInit_ex);
  HV_EVP_FIND(EVP_EncryptUpdate);
  HV_EVP_FIND(EVP_EncryptFinal_ex);
  HV_EVP_FIND(EVP_DecryptInit_ex);
  HV_EVP_FIND(EVP_DecryptUpdate);
  HV_EVP_FIND(EVP_DecryptFinal_ex);
#undef HV_EVP_FIND
  out.error = lib.Error();
  return out;
}

// Loads libcrypto once per process; later calls give the same answer.
Result<const Evp*> LoadedApi() {
  static std::once_flag once;
  static LoadedEvp* loaded = nullptr;  // never destroyed: contexts may outlive statics
  std::call_once(once, [] { loaded = new LoadedEvp(LoadEvp()); });
  if (!loaded->error.empty()) return Errorf("aes-256-gcm: %s", loaded->error);
  return &loaded->api;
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
