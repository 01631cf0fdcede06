// The reader: RapidJSON's iterative SAX parser (no recursion, whatever the
// nesting) drives a builder that keeps every value's byte span, numbers as
// their literal text and strings with bad UTF-8 read as U+FFFD.
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

// The reader is built without RAPIDJSON_SSE2: that string scan lets the
// control characters 0x1a-0x1f through unescaped.
#include <rapidjson/reader.h>

#include "base/fmt/fmt.h"
#include "base/json/internal.h"
#include "base/json/json.h"
#include "base/text/text.h"

namespace hv::json {
namespace {

using internal::IsSpace;
using internal::NumberLength;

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
// `out` holds a copy of the input; such literals are replaced in it, at
// the same length so that offsets hold, by ones the reader accepts: a lone
// surrogate escape by "\ufffd" and a big number by its first digit and
// spaces (the builder takes number text and spans from the original
// input).
void RewriteForReader(std::string_view in, char* out) {
  auto edit = [&](size_t at, std::string_view with) { std::memcpy(out + at, with.data(), with.size()); };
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
}

// Go's quoting of one offending byte in a syntax error: the byte read as a
// code point, inside single quotes.
std::string QuoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string utf8;
  text::AppendRune(utf8, c);
  std::string q = gofmt::Quote(utf8);
  return "'" + q.substr(1, q.size() - 2) + "'";
}

size_t SkipSeparators(std::string_view s, size_t i) {
  while (i < s.size() && (IsSpace(s[i]) || s[i] == ',' || s[i] == ':')) ++i;
  return i;
}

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

namespace internal {

// Builds values from the reader's events, in place, into a document that
// holds them all. The reader reads the document's copy of the input and
// unescapes strings where they lie in it, so a string's text, and a
// number's literal, is a view of that copy.
//
// The reader calls StartObject / StartArray with the stream on the
// bracket, EndObject / EndArray on the closing one, and null / true /
// false after reading them. It hands over strings at the byte after their
// opening quote and numbers at their first byte; a string's end is found
// here, at its closing quote in the input.
//
// The children of all open containers sit on two shared stacks; a closing
// container moves its own run off the top into a document block of exact
// size. An object's member is pushed at its key and gets its value when
// the value is complete.
class Builder {
 public:
  // `rewritten`: in the document's copy RewriteForReader replaced some
  // literals, so number text comes from `input`.
  Builder(std::string_view input, const ParseOptions& opts, bool rewritten, bool iterative)
      : input_(input),
        doc_(new Document(input)),
        stream_(doc_->Text()),
        opts_(opts),
        rewritten_(rewritten),
        iterative_(iterative),
        asciiInput_(internal::IsASCII(input)) {
    if (rewritten) RewriteForReader(input, doc_->Text());
  }
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;
  ~Builder() {
    // The stacks hold values of the document; they go first. They keep
    // their room for the thread's next document unless it grew large.
    stacks_.Reset();
    root_ = Value();
    Release(doc_);
  }

  rapidjson::ParseResult Read() {
    rapidjson::Reader reader;
    constexpr unsigned kFlags = rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseStopWhenDoneFlag |
                                rapidjson::kParseInsituFlag;
    if (iterative_) return reader.Parse<kFlags | rapidjson::kParseIterativeFlag>(stream_, *this);
    return reader.Parse<kFlags>(stream_, *this);
  }

  bool Null() {
    size_t end = stream_.Tell();
    Place(Type::Null, end - 4, end);
    return true;
  }
  bool Bool(bool b) {
    size_t end = stream_.Tell();
    Place(Type::Bool, end - (b ? 4 : 5), end).flags_ = b ? Value::kTrue : 0;
    return true;
  }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
    size_t begin = Offset(s);
    size_t len = n;
    const char* text = s;
    if (rewritten_) {
      // The reader saw a shortened literal; the input has the whole one.
      len = NumberLength(input_, begin);
      if (len == 0) len = n;
      char* copy = static_cast<char*>(doc_->Allocate(len));
      std::memcpy(copy, input_.data() + begin, len);
      text = copy;
    }
    Value& v = Place(Type::Number, begin, begin + len);
    v.flags_ = Value::kBorrowed | Value::kChecked;
    v.ref_ = Value::Ref{text, doc_};
    v.size_ = len;
    return true;
  }
  bool String(const char* s, rapidjson::SizeType n, bool) {
    size_t begin = Offset(s) - 1;
    size_t end = LiteralEnd(begin, n);
    const std::string_view text = Decode(s, n, begin, end);
    if (text.data() == nullptr) return false;
    Value& v = Place(Type::String, begin, end);
    v.flags_ = Value::kBorrowed;
    v.ref_ = Value::Ref{text.data(), doc_};
    v.size_ = text.size();
    return true;
  }
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    size_t begin = Offset(s) - 1;
    size_t end = LiteralEnd(begin, n);
    lastEnd_ = end;
    const std::string_view text = Decode(s, n, begin, end);
    if (text.data() == nullptr) return false;
    // Field by field: a whole member built aside and copied in costs a
    // stall on each key.
    PendingMember& m = members_.emplace_back();
    m.key = text;
    m.keyBegin = begin;
    m.keyEnd = end;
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

  const Value& Root() const { return root_; }
  size_t LastEnd() const { return lastEnd_; }
  const std::optional<Error>& Abort() const { return abort_; }
  const std::optional<Error>& Duplicate() const { return duplicate_; }
  // The reader stopped at a string that needs RewriteForReader.
  bool NeedsRewrite() const { return needsRewrite_; }
  // The recursive reader stopped at its nesting limit.
  bool NeedsIterative() const { return needsIterative_; }

  // How deep the recursive reader may nest, a few hundred bytes of stack
  // a level; deeper documents (rare, and hostile ones) are read by the
  // iterative reader, which is slower but uses no stack per level.
  static constexpr size_t kRecursiveDepth = 64;

 private:
  struct Frame {
    bool object;
    size_t begin;  // offset of the bracket
    size_t first;  // where this container's children start on their stack
  };

  // A member of an open object: its key stays a view of the document until
  // the object closes and its members are built in their block.
  struct PendingMember {
    std::string_view key;
    Value value;
    size_t keyBegin, keyEnd;
  };

  // The stacks of open containers and their children, one set per thread:
  // a parse reuses the room the last one left rather than allocating its
  // own. Values on them live in the document and hold no counts.
  struct Stacks {
    std::vector<Frame> frames;
    std::vector<Value> items;
    std::vector<PendingMember> members;
    void Reset() {
      // What a large document needed is not kept past it.
      constexpr size_t kKeep = 4096;
      frames.clear();
      items.clear();
      members.clear();
      if (items.capacity() > kKeep) std::vector<Value>().swap(items);
      if (members.capacity() > kKeep) std::vector<PendingMember>().swap(members);
      if (frames.capacity() > kKeep) std::vector<Frame>().swap(frames);
    }
  };
  static Stacks& ThreadStacks() {
    thread_local Stacks stacks;
    return stacks;
  }

  size_t Offset(const char* p) const { return static_cast<size_t>(p - doc_->Text()); }

  // The end of the string literal whose opening quote is at `begin` and
  // whose text unescaped to `n` bytes: the first quote after it that no
  // backslash escapes. Escapes only shorten text, so the search starts `n`
  // bytes in, where the closing quote of a literal without escapes is.
  size_t LiteralEnd(size_t begin, size_t n) const {
    const char* base = input_.data();
    const char* first = base + begin + 1;
    const char* end = base + input_.size();
    for (const char* p = first + n;;) {
      const char* q =
          p < end && *p == '"' ? p : static_cast<const char*>(std::memchr(p, '"', static_cast<size_t>(end - p)));
      if (q == nullptr) return input_.size();  // the reader found one; defensive only
      size_t slashes = 0;
      while (q - slashes > first && q[-1 - static_cast<ptrdiff_t>(slashes)] == '\\') ++slashes;
      if (slashes % 2 == 0) return static_cast<size_t>(q - base) + 1;
      p = q + 1;
    }
  }

  // The text of the string literal at [begin, end), which the reader
  // unescaped to s[0, n), with bad UTF-8 read as U+FFFD (returned in
  // registers, not through memory). No text (a null data pointer) when the
  // input must be read again through RewriteForReader: the reader decodes
  // a lone low surrogate escape into the three bytes of an encoded
  // surrogate, which would read as three U+FFFD where Go reads one.
  std::string_view Decode(const char* s, size_t n, size_t begin, size_t end) {
    const std::string_view text{s, n};
    // A literal without escapes is its text; in ASCII input, that text is
    // ASCII too. One pass over the input costs less than one per string.
    if (asciiInput_ && n + 2 == end - begin) return text;
    if (internal::IsASCII(text)) return text;
    if (!rewritten_ && MayHoldLoneSurrogate(text, input_.substr(begin, end - begin))) {
      needsRewrite_ = true;
      return {};
    }
    if (std::optional<std::string> fixed = internal::ReplaceBadBytes(text)) {
      char* copy = static_cast<char*>(doc_->Allocate(fixed->size()));
      std::memcpy(copy, fixed->data(), fixed->size());
      return {copy, fixed->size()};
    }
    return text;
  }

  // Whether the decoded text holds an encoded surrogate (rare) and its
  // literal a \u escape that could be one.
  static bool MayHoldLoneSurrogate(std::string_view decoded, std::string_view raw) {
    bool encoded = false;
    for (size_t i = decoded.find('\xED'); i != std::string_view::npos; i = decoded.find('\xED', i + 1)) {
      if (i + 1 < decoded.size() && (static_cast<unsigned char>(decoded[i + 1]) & 0xE0) == 0xA0) {
        encoded = true;
        break;
      }
    }
    if (!encoded) return false;
    for (size_t i = raw.find("\\u"); i != std::string_view::npos; i = raw.find("\\u", i + 1)) {
      if (i + 2 < raw.size() && (raw[i + 2] | 0x20) == 'd') return true;
    }
    return false;
  }

  // The value that the next complete value becomes, of type `t` and span
  // [begin, end), with no contents yet.
  Value& Place(Type t, size_t begin, size_t end) {
    Value* v;
    if (frames_.empty()) {
      v = &root_;
    } else if (frames_.back().object) {
      v = &members_.back().value;
    } else {
      v = &items_.emplace_back();
    }
    v->type_ = t;
    v->begin_ = begin;
    v->end_ = end;
    lastEnd_ = end;
    return *v;
  }

  // Where the stream stands when a container opens or closes: on its
  // bracket for the iterative reader, just past it for the recursive one.
  size_t Bracket() { return stream_.Tell() - (iterative_ ? 0 : 1); }

  bool Open(bool object) {
    if (frames_.size() >= opts_.maxDepth) {
      abort_ = WithSentinel("exceeded max depth", ErrDecode);
      return false;
    }
    if (!iterative_ && frames_.size() >= kRecursiveDepth) {
      needsIterative_ = true;
      return false;
    }
    frames_.push_back(Frame{object, Bracket(), object ? members_.size() : items_.size()});
    lastEnd_ = Bracket() + 1;
    return true;
  }

  // The items of the closing array, from `first` on, moved into a
  // document block. They hold no counts, so their bytes move as they are.
  Value* TakeItems(size_t first) {
    size_t n = items_.size() - first;
    if (n == 0) return nullptr;
    auto* out = static_cast<Value*>(doc_->Allocate(n * sizeof(Value)));
    std::memcpy(static_cast<void*>(out), static_cast<const void*>(items_.data() + first), n * sizeof(Value));
    items_.resize(first);
    return out;
  }

  // The members of the closing object, from `first` on, built into a
  // document block with their keys.
  Member* TakeMembers(size_t first) {
    size_t n = members_.size() - first;
    if (n == 0) return nullptr;
    auto* out = static_cast<Member*>(doc_->Allocate(n * sizeof(Member)));
    for (size_t i = 0; i < n; ++i) {
      PendingMember& p = members_[first + i];
      // Default-initialised, then set in place: a member built from its
      // parts, a null value first, clears all its bytes with a slow
      // string instruction before it fills them.
      Member* m = new (out + i) Member;
      m->key.assign(p.key);
      m->value.Assign(p.value);
      m->keyBegin = p.keyBegin;
      m->keyEnd = p.keyEnd;
    }
    members_.resize(first);
    return out;
  }

  bool Close() {
    Frame f = frames_.back();
    frames_.pop_back();
    const void* kids;
    size_t n;
    if (f.object) {
      if (opts_.rejectDuplicateKeys) CheckDuplicates(f.first);
      n = members_.size() - f.first;
      // Keys that own memory must be destroyed with the document.
      bool longKey = false;
      for (size_t i = f.first; i < members_.size(); ++i) longKey |= members_[i].key.size() > kInlineKey;
      Member* ms = TakeMembers(f.first);
      if (longKey) doc_->AddMembers(ms, n);
      kids = ms;
    } else {
      n = items_.size() - f.first;
      kids = TakeItems(f.first);
    }
    Value& v = Place(f.object ? Type::Object : Type::Array, f.begin, Bracket() + 1);
    v.flags_ = Value::kBorrowed;
    v.ref_ = Value::Ref{kids, doc_};
    v.size_ = n;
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

  // The longest key a std::string holds without memory of its own.
  static inline const size_t kInlineKey = std::string().capacity();

  std::string_view input_;
  Document* doc_;
  rapidjson::InsituStringStream stream_;
  const ParseOptions& opts_;
  bool rewritten_;
  bool iterative_;
  bool asciiInput_;
  bool needsRewrite_ = false;
  bool needsIterative_ = false;
  Stacks& stacks_ = ThreadStacks();
  std::vector<Frame>& frames_ = stacks_.frames;
  std::vector<Value>& items_ = stacks_.items;
  std::vector<PendingMember>& members_ = stacks_.members;
  Value root_;
  size_t lastEnd_ = 0;
  std::optional<Error> abort_;
  std::optional<Error> duplicate_;
};

}  // namespace internal

Result<Value> Parse(std::string_view input, const ParseOptions& opts) {
  // The reader needs a NUL after the input and writes into what it reads;
  // the document's copy of the input serves both. Numbers too big for the
  // reader, lone surrogate escapes and deep nesting are rare, so the input
  // is read as it is by the fast recursive reader first, and read again
  // through RewriteForReader or by the iterative reader only when the
  // reader meets one. At most three reads: each retry turns one on.
  std::optional<internal::Builder> builder;
  bool rewritten = false, iterative = false;
  rapidjson::ParseResult res;
  for (;;) {
    builder.reset();  // one builder at a time: they share the thread's stacks
    builder.emplace(input, opts, rewritten, iterative);
    res = builder->Read();
    if (!iterative && builder->NeedsIterative()) {
      iterative = true;
      continue;
    }
    if (!rewritten && (builder->NeedsRewrite() || res.Code() == rapidjson::kParseErrorNumberTooBig ||
                       res.Code() == rapidjson::kParseErrorStringUnicodeSurrogateInvalid)) {
      rewritten = true;
      continue;
    }
    break;
  }
  if (res.IsError()) {
    if (res.Code() == rapidjson::kParseErrorTermination && builder->Abort()) return *builder->Abort();
    size_t start = SkipSeparators(input, builder->LastEnd());
    return SyntaxErrorAt(SyntaxText(res.Code(), input, res.Offset(), start), res.Offset());
  }
  size_t end = builder->Root().End();
  size_t rest = end;
  while (rest < input.size() && IsSpace(input[rest])) ++rest;
  if (rest < input.size() && !opts.allowTrailing) {
    return SyntaxErrorAt(SyntaxText(rapidjson::kParseErrorDocumentRootNotSingular, input, rest, rest), rest);
  }
  if (builder->Duplicate()) return *builder->Duplicate();
  // A copy: it counts the document it keeps alive.
  return Value(builder->Root());
}

}  // namespace hv::json
