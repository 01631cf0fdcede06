// The strict reader of received JSON and the fixed-length base64url values.
#include <algorithm>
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

// Writes `v` as a generic value would be written: object keys sorted by
// byte, numbers through a 64-bit float, no HTML escaping. False for a
// number no float holds. Depth is already bounded by WithinDepth.
bool WriteGeneric(std::string& out, const json::Value& v) {
  switch (v.GetType()) {
    case json::Type::Null:
      out += "null";
      return true;
    case json::Type::Bool:
      out += v.AsBool() ? "true" : "false";
      return true;
    case json::Type::Number: {
      auto f = v.AsFloat();
      if (!f) return false;
      out += json::FormatFloat(*f);
      return true;
    }
    case json::Type::String:
      out += json::QuoteString(v.Text(), false);
      return true;
    case json::Type::Array: {
      out += '[';
      bool first = true;
      for (const json::Value& item : v.Items()) {
        if (!first) out += ',';
        first = false;
        if (!WriteGeneric(out, item)) return false;
      }
      out += ']';
      return true;
    }
    case json::Type::Object: {
      std::vector<const json::Member*> members;
      for (const json::Member& m : v.Members()) members.push_back(&m);
      std::sort(members.begin(), members.end(),
                [](const json::Member* a, const json::Member* b) { return a->key < b->key; });
      out += '{';
      bool first = true;
      for (const json::Member* m : members) {
        if (!first) out += ',';
        first = false;
        out += json::QuoteString(m->key, false);
        out += ':';
        if (!WriteGeneric(out, m->value)) return false;
      }
      out += '}';
      return true;
    }
  }
  return false;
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
  std::string a, b;
  if (!WriteGeneric(a, received) || !WriteGeneric(b, *again)) return false;
  return a == b;
}

std::string CanonicalOf(const json::Value& v) {
  std::string out;
  if (!WriteGeneric(out, v)) return {};
  return out;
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
