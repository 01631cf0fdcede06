/*
 * Encodes and decodes the IPC's JSON lines and computes both handshake proofs, keyed with the
 * shared token.
 */
#include "wire/deskhost/wire.h"

#include "base/crypto/crypto.h"
#include "config/settings.h"

namespace hv::wire::deskhost {

hv::Error IPCError::AsError() const { return hv::New(code + ": " + message).WithPayload(*this); }

std::string EncodeLine(const Message& m) {
  std::string line = json::Encode(m);
  line += '\n';
  return line;
}

Result<Message> DecodeLine(std::string_view line) { return json::Decode<Message>(line, json::Lenient()); }

std::string Mac(std::string_view token, std::string_view nonce) {
  crypto::HmacSha256Hash h(token);
  // Mac and HostProof start from different labels, which keeps one side's proof from serving as
  // the other's.
  h.Update(settings::kIPCClientProofLabel).Update(nonce);
  return crypto::HexEncode(h.Final());
}

std::string HostProof(std::string_view token, std::string_view nonce, std::string_view cnonce) {
  crypto::HmacSha256Hash h(token);
  // The newline marks where one nonce ends: "ab","c" and "a","bc" hash differently.
  h.Update(settings::kIPCHostProofLabel).Update(nonce).Update("\n").Update(cnonce);
  return crypto::HexEncode(h.Final());
}

Result<std::string> newCNonce() { return crypto::RandomHex(16); }

}  // namespace hv::wire::deskhost
