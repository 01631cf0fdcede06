// Fuzzes the reader: whatever it accepts must have spans that hold the
// value's own text, must contain only valid UTF-8, and must read back
// unchanged after Write, Compact and Indent; and the input nested one level
// deep and many levels deep (read by the other reader) must get the same
// answer, value or error, with offsets moved by the added brackets.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "base/text/text.h"

namespace {

using hv::json::Value;

void Require(bool ok) {
  if (!ok) std::abort();
}

void CheckSpans(const Value& root, std::string_view in) {
  std::vector<const Value*> work{&root};
  while (!work.empty()) {
    const Value* v = work.back();
    work.pop_back();
    Require(v->Begin() < v->End() && v->End() <= in.size());
    std::string_view raw = v->RawIn(in);
    switch (v->GetType()) {
      case hv::json::Type::Null: Require(raw == "null"); break;
      case hv::json::Type::Bool: Require(raw == (v->AsBool() ? "true" : "false")); break;
      case hv::json::Type::Number: Require(raw == v->Text()); break;
      case hv::json::Type::String:
        Require(raw.size() >= 2 && raw.front() == '"' && raw.back() == '"');
        Require(hv::text::ValidUTF8(v->Text()));
        break;
      case hv::json::Type::Array:
        Require(raw.front() == '[' && raw.back() == ']');
        for (const Value& item : v->Items()) work.push_back(&item);
        break;
      case hv::json::Type::Object:
        Require(raw.front() == '{' && raw.back() == '}');
        for (const auto& m : v->Members()) {
          Require(m.keyBegin < m.keyEnd && m.keyEnd <= m.value.Begin());
          Require(in[m.keyBegin] == '"' && in[m.keyEnd - 1] == '"');
          Require(hv::text::ValidUTF8(m.key));
          work.push_back(&m.value);
        }
        break;
    }
  }
}

void RequireSame(const hv::Result<std::string>& text, const Value& want, const hv::json::ParseOptions& opts) {
  Require(text.has_value());
  auto again = hv::json::Parse(*text, opts);
  Require(again.has_value() && *again == want);
}

// `in` inside `depth` arrays.
std::string Nested(std::string_view in, size_t depth) {
  return std::string(depth, '[') + std::string(in) + std::string(depth, ']');
}

void RequireSameAtDepth(std::string_view in, const hv::json::ParseOptions& opts) {
  constexpr size_t kDeep = 100;
  hv::json::ParseOptions nested = opts;
  nested.maxDepth = opts.maxDepth + kDeep - 1;
  const std::string oneIn = Nested(in, 1), deepIn = Nested(in, kDeep);
  auto one = hv::json::Parse(oneIn, opts);
  auto deep = hv::json::Parse(deepIn, nested);
  if (!one) {
    // An error in the closing brackets, at the end, or after a bracket of
    // the input that closed the added one depends on how many were added.
    const auto* a = hv::As<hv::json::SyntaxError>(one.error());
    if (a != nullptr && a->offset > in.size()) return;
    if (one.error().Message().ends_with("after top-level value")) return;
    Require(!deep && one.error().Message() == deep.error().Message());
    const auto* b = hv::As<hv::json::SyntaxError>(deep.error());
    Require((a == nullptr) == (b == nullptr));
    Require(a == nullptr || a->offset + kDeep - 1 == b->offset);
    return;
  }
  Require(deep.has_value());
  const Value* inner = &*deep;
  for (size_t i = 1; i < kDeep; ++i) inner = &inner->Items()[0];
  Require(*inner == *one);
  Require(inner->Begin() == one->Begin() + kDeep - 1 && inner->End() == one->End() + kDeep - 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  hv::json::ParseOptions opts;
  opts.maxDepth = 200;
  opts.allowTrailing = size > 0 && data[0] == ' ';
  opts.rejectDuplicateKeys = size > 0 && data[size - 1] == ' ';
  if (!opts.allowTrailing) RequireSameAtDepth(in, opts);
  auto v = hv::json::Parse(in, opts);
  if (!v) {
    Require(hv::Is(v.error(), hv::json::ErrSyntax) || hv::Is(v.error(), hv::json::ErrDecode));
    return 0;
  }
  CheckSpans(*v, in);
  hv::json::ParseOptions exact;
  exact.maxDepth = opts.maxDepth;
  RequireSame(hv::json::Write(*v), *v, exact);
  hv::json::WriteOptions pretty;
  pretty.indent = "\t";
  pretty.escapeHTML = false;
  RequireSame(hv::json::Write(*v, pretty), *v, exact);
  if (!opts.allowTrailing) {
    RequireSame(hv::json::Compact(in), *v, exact);
    RequireSame(hv::json::Indent(in, " ", "  "), *v, exact);
  }
  return 0;
}
