/*
 * Turns text into a value ready to bind and supplies the key matching, path building and errors
 * that the record codecs share. ParseForDecode runs first. MatchField then picks a field for a
 * key, and JoinPath extends the path that TypeError later prints. Both errors carry ErrDecode, so
 * callers can test for that instead of the text.
 */
#include "base/json/record.h"

#include "base/json/internal.h"
#include "base/text/text.h"

namespace hv::json {
namespace {

bool IsNumericType(std::string_view t) {
  return t.starts_with("int") || t.starts_with("uint") || t.starts_with("float");
}

}  // namespace

Error TypeError(const Ctx& ctx, const Value& v, std::string_view typeName) {
  // For 1.5 read into int64 this becomes "number 1.5"; into string it stays "number".
  std::string what(TypeName(v.GetType()));
  // A number that a numeric field cannot hold is named with its text.
  if (v.IsNumber() && IsNumericType(typeName)) (what += " ") += v.Text();
  std::string msg = ctx.path.empty()
                        ? Sprintf("json: cannot unmarshal %s into value of type %s", what, typeName)
                        : Sprintf("json: cannot unmarshal %s into field %s of type %s", what, ctx.path, typeName);
  // The message must be built before this line, which moves `what` into the payload.
  return WithSentinel(std::move(msg), ErrDecode)
      .WithPayload(UnmarshalTypeError{std::move(what), ctx.path, std::string(typeName)});
}

Error UnknownField(const Ctx&, std::string_view key) {
  return WithSentinel(Sprintf("json: unknown field %q", key), ErrDecode);
}

// Two passes let an exact match beat an earlier folded one: with fields "name" and "Name", key
// "Name" gives 1, not 0.
int MatchField(const std::vector<std::string_view>& names, std::string_view key, bool exactOnly) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == key) return static_cast<int>(i);
  }
  if (exactOnly) return -1;
  for (size_t i = 0; i < names.size(); ++i) {
    if (text::EqualFold(names[i], key)) return static_cast<int>(i);
  }
  return -1;
}

std::string JoinPath(const std::string& path, std::string_view name) {
  if (path.empty()) return std::string(name);
  std::string out;
  out.reserve(path.size() + 1 + name.size());
  out += path;
  out += '.';
  out += name;
  return out;
}

Result<Value> ParseForDecode(std::string_view input, const DecodeOptions& opts) {
  if (opts.emptyAsObject) {
    size_t i = 0;
    while (i < input.size() && internal::IsSpace(input[i])) ++i;
    if (i == input.size()) return Value::Object();
  }
  ParseOptions po;
  po.allowTrailing = opts.allowTrailing;
  po.maxDepth = opts.maxDepth;
  po.rejectDuplicateKeys = opts.rejectDuplicateKeys;
  return Parse(input, po);
}

// Bytes that fail to parse become null, so the output stays valid JSON.
Value Codec<Raw>::ToValue(const Raw& r) {
  if (r.bytes.empty()) return Value::Null();
  auto v = Parse(r.bytes);
  if (!v) return Value::Null();
  return std::move(*v);
}

}  // namespace hv::json
