// The JSON layer: one DOM type built from a SAX reader, whose numbers keep
// their literal text and whose values keep their byte span in the input,
// and a writer that matches Go's encoding/json output.
//
// Records bind to JSON through one field declaration (record.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"

namespace hv::json {

enum class Type { Null, Bool, Number, String, Array, Object };

// "null", "bool", "number", "string", "array", "object".
std::string_view TypeName(Type t);

struct Member;

namespace internal {
class Builder;
class Emitter;
// Storage that values share: a parsed document (one copy of the input,
// in which strings and numbers are read in place, and blocks of values and
// members), or the text or children of a built value. Counted atomically,
// so values may be copied and kept on any thread.
struct Store;
void Release(Store* s);
void Retain(Store* s);
}  // namespace internal

class Value {
 public:
  Value() = default;  // null

  static Value Null() { return Value(); }
  static Value Bool(bool b);
  // A number from its literal text; the text is not checked here.
  static Value Number(std::string literal);
  static Value Int(int64_t v);
  static Value Uint(uint64_t v);
  // Go's encoding/json float64 text; NaN and infinities become null.
  static Value Float(double v);
  static Value String(std::string s);
  // Empty containers take no argument: a `= {}` default would need Member
  // complete here, which clang insists on.
  static Value Array();
  static Value Array(std::vector<Value> items);
  static Value Object();
  static Value Object(std::vector<Member> members);

  // Copies share text and children until one side mutates them; a value
  // taken from a parsed document keeps that document alive, so it may
  // outlive the value it was found in. Destruction walks the tree without
  // recursion, so deeply nested input cannot exhaust a small thread stack.
  Value(const Value& o) { CopyFrom(o); }
  Value(Value&& o) noexcept { StealFrom(o); }
  Value& operator=(const Value& o) {
    if (this != &o) {
      Value tmp(o);
      Drop();
      StealFrom(tmp);
    }
    return *this;
  }
  Value& operator=(Value&& o) noexcept {
    if (this != &o) {
      Drop();
      StealFrom(o);
    }
    return *this;
  }
  ~Value() { Drop(); }

  Type GetType() const { return type_; }
  bool IsNull() const { return type_ == Type::Null; }
  bool IsBool() const { return type_ == Type::Bool; }
  bool IsNumber() const { return type_ == Type::Number; }
  bool IsString() const { return type_ == Type::String; }
  bool IsArray() const { return type_ == Type::Array; }
  bool IsObject() const { return type_ == Type::Object; }

  // Scalar contents; the zero value when the type differs.
  bool AsBool() const { return type_ == Type::Bool && (flags_ & kTrue) != 0; }
  // The unescaped text of a string (invalid UTF-8 in the input reads as
  // U+FFFD, as Go does), or the literal text of a number; empty for other
  // types. Valid as long as this value (or a copy of it) lives unchanged.
  std::string_view Text() const {
    if ((flags_ & kSmall) != 0) return {small_, size_};
    if (type_ != Type::String && type_ != Type::Number) return {};
    return {static_cast<const char*>(ref_.p), size_};
  }

  // A number that is a whole number in range: no fraction, no exponent.
  Result<int64_t> AsInt() const;
  Result<uint64_t> AsUint() const;
  Result<double> AsFloat() const;

  // Empty when this is not an array / object. Valid until this value is
  // mutated or dropped.
  std::span<const Value> Items() const {
    if (type_ != Type::Array) return {};
    if ((flags_ & kVector) != 0) return *static_cast<const std::vector<Value>*>(ref_.p);
    return {static_cast<const Value*>(ref_.p), size_};
  }
  // The mutable forms make this value an array / object if it is not one
  // (a null becomes an empty one) and unshare the children from copies.
  std::vector<Value>& MutableItems();
  // Members in input order; duplicates are kept.
  std::span<const Member> Members() const;
  std::vector<Member>& MutableMembers();

  // The member with exactly this key (the last one when duplicated), or null.
  const Value* Find(std::string_view key) const;
  // As Go matches keys: an exact match first, else one equal under
  // Unicode simple case folding.
  const Value* FindFold(std::string_view key) const;
  // Replaces the member with this key (the first one) or appends it.
  // Like MutableMembers, turns a non-object into an object first.
  void Set(std::string key, Value v);
  // Appends an item; turns a non-array into an array first.
  void Push(Value v);

  // Byte offsets of this value in the input it was parsed from ([begin,
  // end)); both 0 for built values.
  size_t Begin() const { return begin_; }
  size_t End() const { return end_; }
  // The value's bytes in `input`; empty when the span does not fit in it.
  std::string_view RawIn(std::string_view input) const {
    if (begin_ > end_ || end_ > input.size()) return {};
    return input.substr(begin_, end_ - begin_);
  }
  void SetSpan(size_t begin, size_t end) {
    begin_ = begin;
    end_ = end;
  }

  // Structural equality (numbers by literal text, objects by member order).
  bool operator==(const Value& o) const;

 private:
  // The reader fills values in place; the writer skips checks of numbers
  // the reader has checked.
  friend class internal::Builder;
  friend class internal::Emitter;
  friend void internal::Release(internal::Store* s);

  // Bits of flags_.
  static constexpr uint8_t kTrue = 1;
  // A number whose text is known to be a JSON number literal (read by
  // the reader or formatted here); others are checked when written.
  static constexpr uint8_t kChecked = 2;
  // Lives inside a parsed document, which its owner keeps alive: holds
  // no count of its own. Copies of it count.
  static constexpr uint8_t kBorrowed = 4;
  // Short text kept in the value itself.
  static constexpr uint8_t kSmall = 8;
  // Children in a std::vector of a store of their own (built or
  // mutated), rather than in a document block.
  static constexpr uint8_t kVector = 16;
  static constexpr size_t kSmallMax = 16;

  struct Ref {
    // The text, the first child or the std::vector of children.
    const void* p;
    internal::Store* store;
  };

  internal::Store* OwnedStore() const {
    return (flags_ & (kSmall | kBorrowed)) == 0 ? ref_.store : nullptr;
  }
  void Drop() {
    if (internal::Store* s = OwnedStore()) internal::Release(s);
  }
  void Assign(const Value& o) {
    type_ = o.type_;
    flags_ = o.flags_;
    size_ = o.size_;
    std::memcpy(small_, o.small_, kSmallMax);  // the text, or the reference
    begin_ = o.begin_;
    end_ = o.end_;
  }
  void CopyFrom(const Value& o) {
    Assign(o);
    if ((flags_ & kSmall) == 0 && ref_.store != nullptr) {
      internal::Retain(ref_.store);
      flags_ &= static_cast<uint8_t>(~kBorrowed);
    }
  }
  // Takes what `o` holds (borrowed stays borrowed: only the reader moves
  // values that live in a document) and leaves `o` null.
  void StealFrom(Value& o) {
    Assign(o);
    o.type_ = Type::Null;
    o.flags_ = 0;
    o.ref_ = Ref{nullptr, nullptr};
  }
  void SetText(Type t, std::string s);

  Type type_ = Type::Null;
  uint8_t flags_ = 0;
  // Text length or number of children.
  size_t size_ = 0;
  union {
    // Members of the value, private as its others are.
    Ref ref_ = {nullptr, nullptr};  // NOLINT(readability-identifier-naming)
    char small_[kSmallMax];         // NOLINT(readability-identifier-naming)
  };
  size_t begin_ = 0, end_ = 0;
};

struct Member {
  std::string key;
  Value value;
  // Span of the key's string literal in the input (quotes included).
  size_t keyBegin = 0, keyEnd = 0;
  bool operator==(const Member& o) const { return key == o.key && value == o.value; }
};

inline std::span<const Member> Value::Members() const {
  if (type_ != Type::Object) return {};
  if ((flags_ & kVector) != 0) return *static_cast<const std::vector<Member>*>(ref_.p);
  return {static_cast<const Member*>(ref_.p), size_};
}

// Syntax errors carry Go's texts: "unexpected end of JSON input",
// "invalid character 'x' looking for beginning of value",
// "invalid character 'x' after top-level value", ...
inline const Sentinel ErrSyntax{"json: syntax error"};
// Unknown keys, wrong types, numbers out of range, duplicate keys, depth.
inline const Sentinel ErrDecode{"json: decode error"};

// Payload of every syntax error (hv::As<SyntaxError>(err)): the offset of
// the offending byte, or the input's length when it ended too early.
struct SyntaxError {
  size_t offset = 0;
};

struct ParseOptions {
  // Read one value and do not look at what follows (Go's Decoder.Decode);
  // otherwise only white space may follow.
  bool allowTrailing = false;
  // Deepest nesting of arrays and objects allowed.
  size_t maxDepth = 10000;
  // Refuse an object with two members whose keys are equal after
  // unescaping ("json: duplicate key \"k\"").
  bool rejectDuplicateKeys = false;
};

// Parse reads one JSON value. Every value keeps its span in `input`.
Result<Value> Parse(std::string_view input, const ParseOptions& opts = {});

struct WriteOptions {
  // Escape < > & as \u003c \u003e \u0026 (Go's default).
  bool escapeHTML = true;
  // Indentation as json.MarshalIndent(v, prefix, indent); both empty: compact.
  std::string prefix;
  std::string indent;
};

// Write renders a value; objects keep their member order. U+2028 and
// U+2029 are always escaped, invalid UTF-8 is written as U+FFFD.
std::string Write(const Value& v, const WriteOptions& opts = {});
void WriteTo(std::string& out, const Value& v, const WriteOptions& opts = {});

// A JSON string literal for `s` with Go's escaping.
std::string QuoteString(std::string_view s, bool escapeHTML = true);
// Go's encoding/json text of a float64 ('f' form, exponent form below 1e-6
// or from 1e21, "e-07" written "e-7").
std::string FormatFloat(double v);

// Re-indents or compacts JSON text as Go's json.Indent / json.Compact.
Result<std::string> Indent(std::string_view input, std::string_view prefix, std::string_view indent);
Result<std::string> Compact(std::string_view input);

}  // namespace hv::json
