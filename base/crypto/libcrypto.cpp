#include "base/crypto/libcrypto.h"

#include <openssl/opensslv.h>

#include <mutex>
#include <string>

#include "base/proc/dynlib.h"

namespace hv::crypto::detail {

namespace {

static_assert(OPENSSL_VERSION_MAJOR == 3, "the library name below is OpenSSL 3's");
constexpr const char* kLibCrypto = "libcrypto.so.3";

struct Loaded {
  LibCrypto api;
  std::string error;  // empty when api is complete
};

Loaded Load() {
  Loaded out;
  proc::LibraryLookup lib(kLibCrypto);
  LibCrypto& a = out.api;
  decltype(&::EVP_MD_fetch) fetch = nullptr;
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
  HV_EVP_FIND(EVP_Digest);
  HV_EVP_FIND(EVP_MD_CTX_new);
  HV_EVP_FIND(EVP_MD_CTX_free);
  HV_EVP_FIND(EVP_DigestInit_ex);
  HV_EVP_FIND(EVP_DigestUpdate);
  HV_EVP_FIND(EVP_DigestFinal_ex);
  HV_EVP_FIND(EVP_EncodeBlock);
#undef HV_EVP_FIND
  lib.Find(fetch, "EVP_MD_fetch");
  out.error = lib.Error();
  if (out.error.empty()) a.sha256 = fetch(nullptr, "SHA256", nullptr);
  return out;
}

}  // namespace

Result<const LibCrypto*> LoadLibCrypto() {
  static std::once_flag once;
  static Loaded* loaded = nullptr;  // never destroyed: contexts may outlive statics
  std::call_once(once, [] { loaded = new Loaded(Load()); });
  if (!loaded->error.empty()) return New(loaded->error);
  return &loaded->api;
}

}  // namespace hv::crypto::detail
