/*
 * Builds a two-certificate chain with OpenSSL in memory, a self-signed root and a server
 * certificate signed by the root's key, then writes both certificates and the server's key as PEM
 * files. The root's private key is never written, so nothing more can be signed once Create
 * returns. The object owns the folder through its path: moving hands that over, and the destructor
 * deletes the folder with its contents.
 */
#include "testing/fake-service/test_pki.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>

#include "base/fmt/fmt.h"

namespace hv::testing {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* x) const { X509_free(x); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

Status AddExtension(X509* x, X509V3_CTX* ctx, int nid, const char* value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
  if (ext == nullptr) return Errorf("test pki: extension %s", value);
  // X509_add_ext stores a copy, at the end for -1, so the extension is freed here whether or not
  // adding worked.
  int ok = X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
  return ok == 1 ? Ok() : Status(Errorf("test pki: add extension %s", value));
}

// A null `issuer` makes a self-signed authority: the certificate's own name becomes the issuer
// name, and `issuerKey` must then be the same pair as `key`.
Result<Cert> MakeCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuerKey, long serial) {
  Cert x(X509_new());
  if (!x) return hv::New("test pki: out of memory");
  // Versions count from zero, so 2 means X.509 v3, which extensions require.
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), serial);
  // Starting an hour back tolerates a clock that runs slightly behind; the whole validity spans 25
  // hours.
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 24 * 3600);
  X509_set_pubkey(x.get(), key);
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(x.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer != nullptr ? issuer : x.get(), x.get(), nullptr, nullptr, 0);
  // "hash" is computed from the public key, so the key must be set by now. The "keyid:always"
  // below reads this identifier from the issuer, so the authority has to carry it.
  HV_TRY(AddExtension(x.get(), &ctx, NID_subject_key_identifier, "hash"));
  if (issuer == nullptr) {
    HV_TRY(AddExtension(x.get(), &ctx, NID_basic_constraints, "critical,CA:TRUE"));
    HV_TRY(AddExtension(x.get(), &ctx, NID_key_usage, "critical,keyCertSign,cRLSign"));
  } else {
    HV_TRY(AddExtension(x.get(), &ctx, NID_basic_constraints, "CA:FALSE"));
    HV_TRY(AddExtension(x.get(), &ctx, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"));
    HV_TRY(AddExtension(x.get(), &ctx, NID_ext_key_usage, "serverAuth"));
    HV_TRY(AddExtension(x.get(), &ctx, NID_authority_key_identifier, "keyid:always"));
  }
  // Signing comes last because the signature covers every field set above.
  if (X509_sign(x.get(), issuerKey, EVP_sha256()) <= 0) return hv::New("test pki: signing failed");
  return x;
}

template <class Fn>
Status WritePEM(const std::string& path, Fn write) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return Errorf("test pki: create %s", path);
  int ok = write(f);
  std::fclose(f);
  return ok == 1 ? Ok() : Status(Errorf("test pki: write %s", path));
}

}  // namespace

Result<TestPKI> TestPKI::Create() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "hv-test-pki-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) return hv::New("test pki: cannot make a temporary folder");
  // Owning the folder from here on means that a later failure return also removes it.
  TestPKI pki(tmpl);
  Key caKey(EVP_EC_gen("P-256"));
  Key serverKey(EVP_EC_gen("P-256"));
  if (!caKey || !serverKey) return hv::New("test pki: key generation failed");
  Cert ca = HV_TRY(MakeCert(caKey.get(), "havelo test CA", nullptr, caKey.get(), 1));
  Cert server = HV_TRY(MakeCert(serverKey.get(), "127.0.0.1", ca.get(), caKey.get(), 2));
  HV_TRY(WritePEM(pki.CAFile(), [&](FILE* f) { return PEM_write_X509(f, ca.get()); }));
  HV_TRY(WritePEM(pki.CertFile(), [&](FILE* f) { return PEM_write_X509(f, server.get()); }));
  HV_TRY(WritePEM(pki.KeyFile(), [&](FILE* f) {
    // With a null cipher the key is written unencrypted, so no passphrase is needed to load it.
    return PEM_write_PrivateKey(f, serverKey.get(), nullptr, nullptr, 0, nullptr, nullptr);
  }));
  return pki;
}

// A moved-from string has no guaranteed value; clearing it keeps the source's destructor from
// deleting the folder now owned here.
TestPKI::TestPKI(TestPKI&& other) noexcept : dir_(std::move(other.dir_)) { other.dir_.clear(); }

TestPKI::~TestPKI() {
  if (dir_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

Status TestPKI::CopyCA(const std::string& to) const {
  std::error_code ec;
  std::filesystem::copy_file(CAFile(), to, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) return New("copy the CA certificate: " + ec.message());
  return Ok();
}

}  // namespace hv::testing
