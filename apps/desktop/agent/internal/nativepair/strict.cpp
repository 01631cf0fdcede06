// The strict reader of received JSON and the fixed-length base64url values.
#include <string>
#include <vector>

#include "apps/desktop/agent/internal/nativepair/nativepair.h"
#include "base/crypto/crypto.h"
#include "base/text/text.h"

namespace hv::agentd::nativepair::detail {
namespace {

// No value deeper than kMaxDepth, walked without recursion.
bool WithinDepth(const json::Value& root) {
  std::vector<std::pair<const json::Value*, size_t>> todo{{&root, 0}};
  while (!todo.empty()) {
    auto [v, depth] = todo.back();
    todo.pop_back();
    if (depth > kMaxDepth) return false;
    for (const json::Value& item : v->Items()) todo.emplace_back(&item, depth + 1);
    for (const json::Member& m : v->Members()) todo.emplace_back(&m.value, depth + 1);
  }
  return true;
}

}  // namespace

Result<json::Value> StrictParse(std::string_view bytes) {
  if (bytes.size() > kMaxFrame || !text::ValidUTF8(bytes)) return ErrRefused;
  json::ParseOptions opts;
  opts.rejectDuplicateKeys = true;
  // One level more than the deepest value: an empty container at the
  // deepest level is still a value there.
  opts.maxDepth = kMaxDepth + 1;
  auto v = json::Parse(bytes, opts);
  if (!v || !WithinDepth(*v)) return ErrRefused;
  return std::move(*v);
}

bool SameGeneric(const json::Value& received, std::string_view reencoded) {
  auto again = json::Parse(reencoded);
  if (!again) return false;
  auto a = wire::pairing::CanonicalJSON(received, wire::pairing::kVerifierForm);
  auto b = wire::pairing::CanonicalJSON(*again, wire::pairing::kVerifierForm);
  return a && b && *a == *b;
}

std::string CanonicalOf(const json::Value& v) {
  return wire::pairing::CanonicalJSON(v, wire::pairing::kVerifierForm).value_or("");
}

}  // namespace hv::agentd::nativepair::detail

namespace hv::agentd::nativepair {

Result<std::string> DecodeFixed(std::string_view text, size_t n) {
  auto bytes = crypto::Base64Decode(text, crypto::Base64::RawURL);
  if (!bytes || bytes->size() != n) return ErrRefused;
  if (crypto::Base64Encode(*bytes, crypto::Base64::RawURL) != text) return ErrRefused;
  return std::move(*bytes);
}

}  // namespace hv::agentd::nativepair
