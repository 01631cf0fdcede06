// The release keys and the release signature.
#include "base/crypto/crypto.h"
#include "base/text/text.h"
#include "config/settings.h"
#include "tools/havelo-machine/internal/protocol/sign.h"
#include "tools/havelo-machine/internal/update/update.h"

namespace hv::machine::update {

std::vector<std::string> Keys(std::string_view list) {
  std::vector<std::string> keys;
  while (true) {
    const size_t comma = list.find(',');
    std::string_view entry = text::TrimSpace(list.substr(0, comma));
    if (!entry.empty()) {
      if (auto key = crypto::Base64Decode(entry, crypto::Base64::RawURL); key && key->size() == 32) {
        keys.push_back(std::move(*key));
      }
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return keys;
}

std::vector<std::string> Keys() { return Keys(settings::kReleaseKeys); }

Status VerifySignature(const std::vector<std::string>& keys, std::string_view os, std::string_view arch,
                       const Offer& offer) {
  if (keys.empty()) {
    return hv::New("this build has no release key compiled in; it cannot verify (and so refuses) every update");
  }
  auto sig = crypto::Base64Decode(offer.signature, crypto::Base64::RawURL);
  if (!sig || sig->size() != 64) return hv::New("update signature is malformed");
  const std::string signedText = protocol::UpdateCanonical(offer.version, os, arch, offer.sha256, offer.size);
  for (const std::string& key : keys) {
    if (crypto::Ed25519Verify(key, signedText, *sig)) return Ok();
  }
  return hv::New("update signature does not verify against any compiled-in release key");
}

}  // namespace hv::machine::update
