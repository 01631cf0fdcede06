// The reader: RapidJSON's iterative SAX parser (no recursion, whatever the
// nesting) drives a builder that keeps every value's byte span, numbers as
// their literal text and strings with bad UTF-8 read as U+FFFD.
#include <cassert>
#include <iterator>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <rapidjson/reader.h>

#include "base/fmt/fmt.h"
#include "base/json/internal.h"
#include "base/json/json.h"
#include "base/text/text.h"

namespace hv::json {
namespace {

using internal::IsSpace;
using internal::NumberLength;

// A read-only stream over the input whose Tell() is the byte offset.
// RapidJSON reads '\0' as the end of input; a NUL byte inside the input is
// told apart by its offset when reporting errors.
class Stream {
 public:
  using Ch = char;
  explicit Stream(std::string_view s) : begin_(s.data()), p_(s.data()), end_(s.data() + s.size()) {}
  Ch Peek() const { return p_ < end_ ? *p_ : '\0'; }
  Ch Take() { return p_ < end_ ? *p_++ : '\0'; }
  size_t Tell() const { return static_cast<size_t>(p_ - begin_); }
  // Write side of the stream concept; never used without in-situ parsing.
  Ch* PutBegin() {
    assert(false);
    return nullptr;
  }
  void Put(Ch) { assert(false); }
  void Flush() {}
  size_t PutEnd(Ch*) {
    assert(false);
    return 0;
  }

 private:
  const char* begin_;
  const char* p_;
  const char* end_;
};

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The code point of a \uXXXX escape at s[i], or -1 when there is none.
long Escape4(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  long cp = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    if (!IsHex(s[k])) return -1;
    char c = s[k];
    cp = cp * 16 + (c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return cp;
}

// Whether RapidJSON would refuse this valid number literal: it gives up
// when its running double would overflow, where Go reads the literal and
// leaves the range to the field it fills.
bool NumberTooBigForReader(std::string_view lit) {
  size_t i = lit[0] == '-' ? 1 : 0;
  size_t intDigits = 0;
  while (i < lit.size() && lit[i] >= '0' && lit[i] <= '9') ++intDigits, ++i;
  if (intDigits > 300) return true;
  size_t e = lit.find_first_of("eE");
  if (e == std::string_view::npos) return false;
  std::string_view ex = lit.substr(e + 1);
  if (ex[0] == '-') return false;
  if (ex[0] == '+') ex.remove_prefix(1);
  long exp = 0;
  for (char c : ex) {
    exp = exp * 10 + (c - '0');
    if (exp > 300) return true;
  }
  return false;
}

// RapidJSON refuses two kinds of valid literal: numbers too big for it, and
// escapes of a lone UTF-16 surrogate (Go reads those as U+FFFD).
// Returns a copy of the input, of the same length so that offsets hold,
// in which such literals are replaced by ones the reader accepts: a lone
// surrogate escape by "\ufffd" and a big number by its first digit and
// spaces (the builder takes number text and spans from the original
// input). Returns false when nothing needs replacing.
bool RewriteForReader(std::string_view in, std::string& out) {
  bool changed = false;
  auto edit = [&](size_t at, std::string_view with) {
    if (!changed) out.assign(in);
    changed = true;
    out.replace(at, with.size(), with);
  };
  size_t i = 0;
  while (i < in.size()) {
    char c = in[i];
    if (c == '"') {
      for (++i; i < in.size() && in[i] != '"';) {
        if (in[i] != '\\') {
          ++i;
          continue;
        }
        long cp = Escape4(in, i);
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          long lo = Escape4(in, i + 6);
          if (lo >= 0xDC00 && lo <= 0xDFFF) {
            i += 12;
            continue;
          }
        }
        if (cp >= 0xD800 && cp <= 0xDFFF) edit(i, "\\ufffd");
        i += cp >= 0 ? 6 : 2;
      }
      ++i;
      continue;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      size_t n = NumberLength(in, i);
      if (n == 0) {
        ++i;
        continue;
      }
      if (NumberTooBigForReader(in.substr(i, n))) {
        // Keeping the sign and first digit keeps the reader's view of
        // syntax the same even where this is not the start of a value.
        size_t keep = in[i] == '-' ? 2 : 1;
        edit(i + keep, std::string(n - keep, ' '));
      }
      i += n;
      continue;
    }
    ++i;
  }
  return changed;
}

// Go's quoting of one offending byte in a syntax error: the byte read as a
// code point, inside single quotes.
std::string QuoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string utf8;
  text::AppendRune(utf8, c);
  std::string q = fmt::Quote(utf8);
  return "'" + q.substr(1, q.size() - 2) + "'";
}

size_t SkipSeparators(std::string_view s, size_t i) {
  while (i < s.size() && (IsSpace(s[i]) || s[i] == ',' || s[i] == ':')) ++i;
  return i;
}

// Builds values from the reader's events. The reader calls StartObject /
// StartArray with the stream on the bracket and EndObject / EndArray on the
// closing one; a scalar's event comes after it is read, and its start is
// the first byte after the previous token that is not a separator.
//
// The children of all open containers sit on two shared stacks; a closing
// container moves its own run off the top into a vector of exact size.
// An object's member is pushed at its key and gets its value when the
// value is complete.
class Builder {
 public:
  Builder(std::string_view input, const Stream& stream, const ParseOptions& opts)
      : input_(input), stream_(stream), opts_(opts) {}

  bool Null() { return Scalar(Value(), stream_.Tell()); }
  bool Bool(bool b) { return Scalar(Value::Bool(b), stream_.Tell()); }
  bool RawNumber(const char*, rapidjson::SizeType, bool) {
    size_t begin = SkipSeparators(input_, lastEnd_);
    size_t n = NumberLength(input_, begin);
    if (n == 0) n = stream_.Tell() - begin;
    return Scalar(Value::Number(std::string(input_.substr(begin, n))), begin + n);
  }
  bool String(const char* s, rapidjson::SizeType n, bool) {
    return Scalar(Value::String(internal::ReplaceBadBytes({s, n})), stream_.Tell());
  }
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    size_t begin = SkipSeparators(input_, lastEnd_);
    lastEnd_ = stream_.Tell();
    members_.push_back(Member{internal::ReplaceBadBytes({s, n}), Value(), begin, lastEnd_});
    return true;
  }
  bool StartObject() { return Open(true); }
  bool StartArray() { return Open(false); }
  bool EndObject(rapidjson::SizeType) { return Close(); }
  bool EndArray(rapidjson::SizeType) { return Close(); }

  // Numbers arrive as RawNumber only.
  bool Int(int) { return false; }
  bool Uint(unsigned) { return false; }
  bool Int64(int64_t) { return false; }
  bool Uint64(uint64_t) { return false; }
  bool Double(double) { return false; }

  Value& root() { return root_; }
  size_t lastEnd() const { return lastEnd_; }
  const std::optional<Error>& abort() const { return abort_; }
  const std::optional<Error>& duplicate() const { return duplicate_; }

 private:
  struct Frame {
    bool object;
    size_t begin;  // offset of the bracket
    size_t first;  // where this container's children start on their stack
  };

  bool Scalar(Value v, size_t end) {
    v.SetSpan(SkipSeparators(input_, lastEnd_), end);
    lastEnd_ = end;
    Add(std::move(v));
    return true;
  }

  bool Open(bool object) {
    if (frames_.size() >= opts_.maxDepth) {
      abort_ = WithSentinel("exceeded max depth", ErrDecode);
      return false;
    }
    frames_.push_back(Frame{object, stream_.Tell(), object ? members_.size() : items_.size()});
    lastEnd_ = stream_.Tell() + 1;
    return true;
  }

  template <class T>
  static std::vector<T> TakeFrom(std::vector<T>& stack, size_t first) {
    std::vector<T> out(std::make_move_iterator(stack.begin() + static_cast<ptrdiff_t>(first)),
                       std::make_move_iterator(stack.end()));
    stack.resize(first);
    return out;
  }

  bool Close() {
    Frame f = frames_.back();
    frames_.pop_back();
    Value v;
    if (f.object) {
      if (opts_.rejectDuplicateKeys) CheckDuplicates(f.first);
      v = Value::Object(TakeFrom(members_, f.first));
    } else {
      v = Value::Array(TakeFrom(items_, f.first));
    }
    lastEnd_ = stream_.Tell() + 1;
    v.SetSpan(f.begin, lastEnd_);
    Add(std::move(v));
    return true;
  }

  void CheckDuplicates(size_t first) {
    if (duplicate_ || members_.size() - first < 2) return;
    std::unordered_set<std::string_view> seen;
    for (size_t i = first; i < members_.size(); ++i) {
      if (!seen.insert(members_[i].key).second) {
        duplicate_ = WithSentinel(Sprintf("json: duplicate key %q", members_[i].key), ErrDecode);
        return;
      }
    }
  }

  void Add(Value v) {
    if (frames_.empty()) {
      root_ = std::move(v);
    } else if (frames_.back().object) {
      members_.back().value = std::move(v);
    } else {
      items_.push_back(std::move(v));
    }
  }

  std::string_view input_;
  const Stream& stream_;
  const ParseOptions& opts_;
  std::vector<Frame> frames_;
  std::vector<Value> items_;
  std::vector<Member> members_;
  Value root_;
  size_t lastEnd_ = 0;
  std::optional<Error> abort_;
  std::optional<Error> duplicate_;
};

// Go's text for the reader's error `code` at `offset`; `valueStart` is
// where the value being read when it failed begins.
std::string SyntaxText(rapidjson::ParseErrorCode code, std::string_view in, size_t offset, size_t valueStart) {
  const std::string kEOF = "unexpected end of JSON input";
  if (offset >= in.size()) return kEOF;
  auto at = [&](size_t i) { return static_cast<unsigned char>(in[i]); };
  std::string c = QuoteChar(at(offset));
  auto msg = [&](std::string_view what) { return "invalid character " + c + " " + std::string(what); };
  switch (code) {
    case rapidjson::kParseErrorDocumentRootNotSingular: return msg("after top-level value");
    case rapidjson::kParseErrorObjectMissName: return msg("looking for beginning of object key string");
    case rapidjson::kParseErrorObjectMissColon: return msg("after object key");
    case rapidjson::kParseErrorObjectMissCommaOrCurlyBracket: return msg("after object key:value pair");
    case rapidjson::kParseErrorArrayMissCommaOrSquareBracket: return msg("after array element");
    case rapidjson::kParseErrorNumberMissFraction: return msg("after decimal point in numeric literal");
    case rapidjson::kParseErrorNumberMissExponent: return msg("in exponent of numeric literal");
    case rapidjson::kParseErrorStringMissQuotationMark: return msg("in string literal");  // a NUL byte
    case rapidjson::kParseErrorStringEscapeInvalid:
      // At the backslash of a bad escape, or at a raw control character.
      if (at(offset) != '\\') return msg("in string literal");
      if (offset + 1 >= in.size()) return kEOF;
      return "invalid character " + QuoteChar(at(offset + 1)) + " in string escape code";
    case rapidjson::kParseErrorStringUnicodeEscapeInvalidHex:
      for (size_t i = offset + 2; i < offset + 6; ++i) {
        if (i >= in.size()) return kEOF;
        if (!IsHex(in[i])) return "invalid character " + QuoteChar(at(i)) + " in \\u hexadecimal character escape";
      }
      return msg("in string escape code");
    case rapidjson::kParseErrorValueInvalid: {
      if (valueStart < offset) {
        static const std::string_view kLiterals[] = {"true", "false", "null"};
        for (std::string_view lit : kLiterals) {
          size_t k = offset - valueStart;
          if (in[valueStart] == lit[0] && k < lit.size()) {
            return msg("in literal " + std::string(lit) + " (expecting " + QuoteChar(lit[k]) + ")");
          }
        }
        if (in[valueStart] == '-') return msg("in numeric literal");
      }
      return msg("looking for beginning of value");
    }
    default: return msg("looking for beginning of value");
  }
}

Error SyntaxErrorAt(std::string message, size_t offset) {
  return WithSentinel(std::move(message), ErrSyntax).WithPayload(SyntaxError{offset});
}

}  // namespace

Result<Value> Parse(std::string_view input, const ParseOptions& opts) {
  std::string rewritten;
  std::string_view text = RewriteForReader(input, rewritten) ? std::string_view(rewritten) : input;
  Stream stream(text);
  Builder builder(input, stream, opts);
  rapidjson::Reader reader;
  constexpr unsigned kFlags =
      rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseStopWhenDoneFlag;
  rapidjson::ParseResult res = reader.Parse<kFlags>(stream, builder);
  if (res.IsError()) {
    if (res.Code() == rapidjson::kParseErrorTermination && builder.abort()) return *builder.abort();
    size_t start = SkipSeparators(input, builder.lastEnd());
    return SyntaxErrorAt(SyntaxText(res.Code(), input, res.Offset(), start), res.Offset());
  }
  size_t end = builder.root().End();
  size_t rest = end;
  while (rest < input.size() && IsSpace(input[rest])) ++rest;
  if (rest < input.size() && !opts.allowTrailing) {
    return SyntaxErrorAt(SyntaxText(rapidjson::kParseErrorDocumentRootNotSingular, input, rest, rest), rest);
  }
  if (builder.duplicate()) return *builder.duplicate();
  return std::move(builder.root());
}

}  // namespace hv::json
