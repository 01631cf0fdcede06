// Internal to base/crypto: OpenSSL 3's libcrypto, loaded the first time a
// primitive needs it. Mapping and relocating it costs a one-shot command
// more start-up time than the rest of the program, and most commands never
// touch what it serves (sealed storage, long inputs to SHA-256, the
// encoding of streamed output).
#pragma once

#include <openssl/evp.h>

#include "base/error/error.h"

namespace hv::crypto::detail {

// The functions used from libcrypto; each member has the type of the
// function of the same name.
struct LibCrypto {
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
  HV_EVP_FN(EVP_Digest);
  HV_EVP_FN(EVP_MD_CTX_new);
  HV_EVP_FN(EVP_MD_CTX_free);
  HV_EVP_FN(EVP_DigestInit_ex);
  HV_EVP_FN(EVP_DigestUpdate);
  HV_EVP_FN(EVP_DigestFinal_ex);
  HV_EVP_FN(EVP_EncodeBlock);
#undef HV_EVP_FN
  // SHA-256, fetched once so that a digest does not look it up again;
  // null when the library's providers lack it.
  const EVP_MD* sha256 = nullptr;
};

// Loads libcrypto once per process, from any thread; later calls give the
// same answer. The error says which library or function was missing.
Result<const LibCrypto*> LoadLibCrypto();

}  // namespace hv::crypto::detail
