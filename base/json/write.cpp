// The writer: Go's encoding/json text. It walks values with an explicit
// stack, so nesting depth never costs call stack.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/json/internal.h"
#include "base/json/json.h"

namespace hv::json {
namespace {

// Appends to a string through a pointer and a length of its own, growing
// the string by doublings and cutting it to what was written at the end;
// std::string's own push_back is a call per byte.
class Sink {
 public:
  explicit Sink(std::string& s) : s_(s), n_(s.size()) { Sync(); }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;
  ~Sink() { s_.resize(n_); }

  void Put(char c) {
    if (n_ == cap_) Grow(1);
    d_[n_++] = c;
  }
  void Append(const char* p, size_t k) {
    if (cap_ - n_ < k) Grow(k);
    std::memcpy(d_ + n_, p, k);
    n_ += k;
  }
  void Append(std::string_view v) { Append(v.data(), v.size()); }
  // Room for `k` more bytes, to be filled through the pointer and then
  // counted by Commit.
  char* Room(size_t k) {
    if (cap_ - n_ < k) Grow(k);
    return d_ + n_;
  }
  void Commit(size_t k) { n_ += k; }
  // Bytes the string holds beyond what was written, reallocated or not.
  size_t Spare() const { return s_.capacity() - n_; }

 private:
  void Grow(size_t k) {
    // All of the capacity first (a parsed value's writer reserves its
    // size), then doublings.
    size_t want = n_ + k;
    s_.resize(want <= s_.capacity() ? std::max(want, std::min(s_.capacity(), 2 * s_.size() + 64))
                                    : std::max(want, 2 * s_.size()));
    Sync();
  }
  void Sync() {
    d_ = s_.data();
    cap_ = s_.size();
  }

  std::string& s_;
  size_t n_;
  char* d_ = nullptr;
  size_t cap_ = 0;
};

constexpr char kHex[] = "0123456789abcdef";

// The bytes that end a run copied as they are: controls, '"', '\\', every
// byte from 0x80 (checked as UTF-8), and < > & when escaping HTML.
struct Stops {
  bool stop[2][256];
  constexpr Stops() : stop() {
    for (int html = 0; html < 2; ++html) {
      for (int b = 0; b < 256; ++b) {
        stop[html][b] = b < 0x20 || b >= 0x80 || b == '"' || b == '\\' || (html && (b == '<' || b == '>' || b == '&'));
      }
    }
  }
};
constexpr Stops kStops;

#if defined(__SSE2__)
// The bytes of v that end a plain run (kStops), as 0xFF.
inline __m128i StopBytes(__m128i v, bool escapeHTML) {
  // A signed compare: controls, and bytes from 0x80 (negative), are below.
  __m128i bad = _mm_or_si128(_mm_cmpgt_epi8(_mm_set1_epi8(0x20), v), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
  if (escapeHTML) {
    // One compare each finds '"' or '&' (0x22, 0x26: equal once bit 2 is
    // set) and '<' or '>' (0x3c, 0x3e: bit 1).
    bad = _mm_or_si128(bad, _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(0x04)), _mm_set1_epi8(0x26)));
    bad = _mm_or_si128(bad, _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(0x02)), _mm_set1_epi8(0x3e)));
  } else {
    bad = _mm_or_si128(bad, _mm_cmpeq_epi8(v, _mm_set1_epi8('"')));
  }
  return bad;
}
#endif

// Copies the run at the start of s[0, n) that needs no escaping to `dst`,
// which has room for n bytes, and returns its length.
size_t CopyPlainRun(const char* s, size_t n, char* dst, bool escapeHTML) {
  size_t i = 0;
#if defined(__SSE2__)
  // Sixteen bytes at a time, stored whole before the mask is looked at:
  // the bytes past the run are overwritten later.
  for (; i + 16 <= n; i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), v);
    if (int mask = _mm_movemask_epi8(StopBytes(v, escapeHTML)); mask != 0) {
      return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    }
  }
#endif
  const bool* stop = kStops.stop[escapeHTML ? 1 : 0];
  for (; i < n && !stop[static_cast<unsigned char>(s[i])]; ++i) dst[i] = s[i];
  return i;
}

// The length of the valid UTF-8 sequence at p (n > 0 bytes there and p[0]
// from 0x80), or 0 where Go reads U+FFFD from one bad byte: no overlong
// forms, no surrogates, nothing past U+10FFFF.
size_t RuneLength(const unsigned char* p, size_t n) {
  const unsigned char c = p[0];
  unsigned char lo = 0x80, hi = 0xBF;
  size_t len;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (n < len || p[1] < lo || p[1] > hi) return 0;
  for (size_t k = 2; k < len; ++k) {
    if ((p[k] & 0xC0) != 0x80) return 0;
  }
  return len;
}

// U+2028 or U+2029, which end a line in JavaScript source.
bool IsLineSeparator(const unsigned char* p) { return p[0] == 0xE2 && p[1] == 0x80 && (p[2] | 1) == 0xA9; }

// The escape of each ASCII byte that kStops stops at, eight bytes a
// piece so that one fixed-size copy writes it: the short forms, else
// \u00XX.
struct Escapes {
  struct Escape {
    char text[7] = {};
    unsigned char len = 0;
  };
  Escape of[128];
  constexpr Escapes() : of() {
    for (int b = 0; b < 128; ++b) {
      if (!kStops.stop[1][b]) continue;
      Escape& e = of[b];
      const char shortForm = b == '"'    ? '"'
                             : b == '\\' ? '\\'
                             : b == '\n' ? 'n'
                             : b == '\r' ? 'r'
                             : b == '\t' ? 't'
                                         : 0;
      if (shortForm != 0) {
        e.text[0] = '\\';
        e.text[1] = shortForm;
        e.len = 2;
      } else {
        const char u[] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 0xF]};
        for (int j = 0; j < 6; ++j) e.text[j] = u[j];
        e.len = 6;
      }
    }
  }
};
constexpr Escapes kEscapes;
static_assert(sizeof(Escapes::Escape) == 8);

#if defined(__SSE2__)
// Room a block of sixteen bytes may need: six bytes for each, and a
// sixteen-byte copy past the last.
constexpr size_t kBlockRoom = 16 * 6 + 16;

// Of the sixteen bytes at s, where a rune or an ASCII byte starts, how
// many are either ASCII or whole runes that are valid UTF-8 and no line
// separator, so that all are copied as they are but for the ASCII bytes
// escaped: sixteen, or fewer when a rune runs past them, or 0 when one of
// them must be written as U+FFFD or escaped as a separator. `escapes` says
// which of the bytes counted are escaped (bit i for s[i]).
size_t CheckedRun(const unsigned char* s, bool escapeHTML, unsigned& escapes) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
  const unsigned high = static_cast<unsigned>(_mm_movemask_epi8(v));
  const unsigned escaped = static_cast<unsigned>(_mm_movemask_epi8(StopBytes(v, escapeHTML))) & ~high;
  if (high == 0) {
    escapes = escaped;
    return 16;
  }
  // Signed compares: the bytes from 0x80 are -128..-1.
  const auto gt = [&](int c) { return _mm_cmpgt_epi8(v, _mm_set1_epi8(static_cast<char>(c))); };
  const auto lt = [&](int c) { return _mm_cmplt_epi8(v, _mm_set1_epi8(static_cast<char>(c))); };
  const auto eq = [&](int c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(c))); };
  const __m128i neg = _mm_cmplt_epi8(v, _mm_setzero_si128());
  const __m128i lead2 = _mm_and_si128(neg, gt(0xBF));  // from 0xC0: two bytes or more
  const __m128i lead3 = _mm_and_si128(neg, gt(0xDF));  // from 0xE0
  const __m128i lead4 = _mm_and_si128(neg, gt(0xEF));  // from 0xF0
  const __m128i cont = lt(0xC0);                       // 0x80..0xBF
  // The bytes the leads before them ask to be continuations.
  const __m128i wanted = _mm_or_si128(_mm_or_si128(_mm_slli_si128(lead2, 1), _mm_slli_si128(lead3, 2)),
                                      _mm_slli_si128(lead4, 3));
  __m128i bad = _mm_xor_si128(wanted, cont);
  // Bytes no sequence starts with: 0xC0, 0xC1 (overlong) and from 0xF5.
  bad = _mm_or_si128(bad, _mm_cmpeq_epi8(_mm_and_si128(v, _mm_set1_epi8(static_cast<char>(0xFE))),
                                         _mm_set1_epi8(static_cast<char>(0xC0))));
  bad = _mm_or_si128(bad, _mm_and_si128(neg, gt(0xF4)));
  // Second bytes out of their lead's range: overlong forms, surrogates,
  // runes past U+10FFFF.
  bad = _mm_or_si128(bad, _mm_and_si128(_mm_slli_si128(eq(0xE0), 1), lt(0xA0)));
  bad = _mm_or_si128(bad, _mm_and_si128(_mm_slli_si128(eq(0xED), 1), gt(0x9F)));
  bad = _mm_or_si128(bad, _mm_and_si128(_mm_slli_si128(eq(0xF0), 1), lt(0x90)));
  bad = _mm_or_si128(bad, _mm_and_si128(_mm_slli_si128(eq(0xF4), 1), gt(0x8F)));
  // U+2028 and U+2029 (E2 80 A8, E2 80 A9), escaped.
  const __m128i separator = _mm_and_si128(
      _mm_and_si128(_mm_slli_si128(eq(0xE2), 2), _mm_slli_si128(eq(0x80), 1)),
      _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(1)), _mm_set1_epi8(static_cast<char>(0xA9))));
  bad = _mm_or_si128(bad, separator);
  // A bad byte anywhere in the sixteen sends them the slow way, also one
  // in a rune left to the next look: a rune before it may end there.
  if (_mm_movemask_epi8(bad) != 0) return 0;
  // A rune starting in the last three bytes that runs past them is left
  // to the next look, which starts at it.
  const unsigned past = (static_cast<unsigned>(_mm_movemask_epi8(lead2)) & 0x8000) |
                        (static_cast<unsigned>(_mm_movemask_epi8(lead3)) & 0x4000) |
                        (static_cast<unsigned>(_mm_movemask_epi8(lead4)) & 0x2000);
  const size_t n = past != 0 ? static_cast<size_t>(__builtin_ctz(past)) : 16;
  escapes = escaped & ((1u << n) - 1);
  return n;
}

// Writes the n bytes at s to dst, those marked in `escapes` (bit i for
// s[i]) escaped and the runs between them as they are, and returns how
// many bytes that took. The runs are copied sixteen bytes at a time, so
// 32 bytes at s must be readable; dst has kBlockRoom bytes of room.
size_t WriteEscapes(const unsigned char* s, size_t n, unsigned escapes, char* dst) {
  size_t w = 0, from = 0;
  for (; escapes != 0; escapes &= escapes - 1) {
    const auto at = static_cast<size_t>(__builtin_ctz(escapes));
    std::memcpy(dst + w, s + from, 16);  // the run before it, and bytes rewritten next
    w += at - from;
    const Escapes::Escape& e = kEscapes.of[s[at]];
    std::memcpy(dst + w, &e, sizeof e);
    w += e.len;
    from = at + 1;
  }
  std::memcpy(dst + w, s + from, 16);
  return w + n - from;
}
#endif

void AppendQuoted(Sink& out, std::string_view s, bool escapeHTML) {
  out.Put('"');
  const auto* in = reinterpret_cast<const unsigned char*>(s.data());
  size_t i = 0;
  while (i < s.size()) {
    // Plain bytes and valid runes are copied as they are scanned, escapes
    // written in place. The room holds the rest as it is plus a margin
    // that escapes use up; when the margin is spent, the room grows. The
    // margin stays inside the string's capacity where it can, so that a
    // writer that reserved its size never reallocates for it.
    const size_t rest = s.size() - i;
    const size_t spare = out.Spare();
    const size_t room = rest + std::clamp<size_t>(spare > rest ? spare - rest : 0, 6, rest / 4 + 64);
    char* dst = out.Room(room);
    const unsigned char* src = in + i;
    size_t k = 0;  // bytes of src read
    size_t w = 0;  // bytes of dst written
    // room - w stays at least rest - k + 6.
    while (k < rest && room - w >= rest - k + 6) {
      if (src[k] < 0x80) {
        const size_t run =
            CopyPlainRun(reinterpret_cast<const char*>(src) + k, rest - k, dst + w, escapeHTML);
        k += run;
        w += run;
        if (k == rest) break;
      }
#if defined(__SSE2__)
      // Where escapes and runes are dense, a branch on each costs more
      // than checking sixteen bytes at once and writing their escapes
      // from the table, when the margin holds the longest outcome.
      if (rest - k >= 32 && room - w >= rest - k + kBlockRoom) {
        unsigned escapes;
        if (const size_t n = CheckedRun(src + k, escapeHTML, escapes); n != 0) {
          w += WriteEscapes(src + k, n, escapes, dst + w);
          k += n;
          continue;
        }
      }
#endif
      const unsigned char b = src[k];
      char* esc = dst + w;
      if (b < 0x80) {
        const Escapes::Escape& e = kEscapes.of[b];
        std::memcpy(esc, e.text, 6);
        w += e.len;
        ++k;
        continue;
      }
      esc[0] = '\\';
      const size_t len = RuneLength(src + k, rest - k);
      if (len == 0) {
        std::memcpy(esc + 1, "ufffd", 5);  // a bad byte reads as U+FFFD
        w += 6;
        ++k;
      } else if (len == 3 && IsLineSeparator(src + k)) {
        std::memcpy(esc + 1, src[k + 2] == 0xA8 ? "u2028" : "u2029", 5);
        w += 6;
        k += 3;
      } else {
        for (size_t j = 0; j < len; ++j) dst[w + j] = static_cast<char>(src[k + j]);
        w += len;
        k += len;
      }
    }
    out.Commit(w);
    i += k;
  }
  out.Put('"');
}

void AppendNumber(Sink& out, std::string_view literal, bool checked) {
  // A number built from unchecked text must not turn into other JSON.
  if (checked) {
    out.Append(literal);
  } else if (literal.empty()) {
    out.Append("0");
  } else if (internal::NumberLength(literal, 0) != literal.size()) {
    out.Append("null");
  } else {
    out.Append(literal);
  }
}

}  // namespace

namespace internal {

// Emits values compactly or indented as Go's json.Indent lays them out.
// With `raw` set, strings and keys are copied from their span in `raw`
// (re-indenting existing text); otherwise they are written from their text.
class Emitter {
 public:
  // `pretty`: every item and member on its own line, after `prefix` and
  // one `indent` per level.
  Emitter(std::string& out, bool escapeHTML, bool pretty, std::string_view prefix, std::string_view indent,
          const std::string_view* raw)
      : out_(out), escapeHTML_(escapeHTML), pretty_(pretty), prefix_(prefix), indent_(indent), raw_(raw) {}

  void Run(const Value& root) {
    Open(root);
    while (!stack_.empty()) {
      Frame& f = stack_.back();
      if (f.next == f.count) {
        const bool object = f.members != nullptr;
        stack_.pop_back();
        Newline();
        out_.Put(object ? '}' : ']');
        continue;
      }
      if (f.next > 0) out_.Put(',');
      Newline();
      const Value* child;
      if (f.members != nullptr) {
        const Member& m = f.members[f.next];
        if (raw_ != nullptr) {
          out_.Append(raw_->substr(m.keyBegin, m.keyEnd - m.keyBegin));
        } else {
          AppendQuoted(out_, m.key, escapeHTML_);
        }
        if (pretty_) {
          out_.Append(": ");
        } else {
          out_.Put(':');
        }
        child = &m.value;
      } else {
        child = &f.items[f.next];
      }
      ++f.next;  // before Open, which may grow the stack
      Open(*child);
    }
  }

 private:
  // An open container: its children and the next one to write.
  struct Frame {
    const Value* items;
    const Member* members;
    size_t count;
    size_t next;
  };

  void Open(const Value& v) {
    switch (v.type_) {
      case Type::Null: out_.Append("null"); return;
      case Type::Bool: out_.Append(v.AsBool() ? "true" : "false"); return;
      case Type::Number: AppendNumber(out_, v.Text(), (v.flags_ & Value::kChecked) != 0); return;
      case Type::String:
        if (raw_ != nullptr) {
          out_.Append(v.RawIn(*raw_));
        } else {
          AppendQuoted(out_, v.Text(), escapeHTML_);
        }
        return;
      case Type::Array: {
        std::span<const Value> items = v.Items();
        if (items.empty()) {
          out_.Append("[]");
          return;
        }
        out_.Put('[');
        stack_.push_back(Frame{items.data(), nullptr, items.size(), 0});
        return;
      }
      case Type::Object: {
        std::span<const Member> members = v.Members();
        if (members.empty()) {
          out_.Append("{}");
          return;
        }
        out_.Put('{');
        stack_.push_back(Frame{nullptr, members.data(), members.size(), 0});
        return;
      }
    }
  }

  void Newline() {
    if (!pretty_) return;
    out_.Put('\n');
    out_.Append(prefix_);
    for (size_t i = 0; i < stack_.size(); ++i) out_.Append(indent_);
  }

  Sink out_;
  bool escapeHTML_;
  bool pretty_;
  std::string_view prefix_, indent_;
  const std::string_view* raw_;
  std::vector<Frame> stack_;
};

}  // namespace internal

using internal::Emitter;

std::string QuoteString(std::string_view s, bool escapeHTML) {
  std::string out;
  {
    Sink sink(out);
    AppendQuoted(sink, s, escapeHTML);
  }
  return out;
}

void WriteTo(std::string& out, const Value& v, const WriteOptions& opts) {
  // A parsed value is written back at about the size it was read.
  out.reserve(out.size() + (v.End() - v.Begin()) + 16);
  bool pretty = !opts.prefix.empty() || !opts.indent.empty();
  Emitter(out, opts.escapeHTML, pretty, opts.prefix, opts.indent, nullptr).Run(v);
}

std::string Write(const Value& v, const WriteOptions& opts) {
  std::string out;
  WriteTo(out, v, opts);
  return out;
}

Result<std::string> Indent(std::string_view input, std::string_view prefix, std::string_view indent) {
  Value v = HV_TRY(Parse(input));
  std::string out;
  // Unlike Write, Indent breaks lines even with empty prefix and indent.
  Emitter(out, false, true, prefix, indent, &input).Run(v);
  // Leading space is dropped, trailing space is kept.
  out += input.substr(v.End());
  return out;
}

Result<std::string> Compact(std::string_view input) {
  Value v = HV_TRY(Parse(input));
  std::string out;
  Emitter(out, false, false, {}, {}, &input).Run(v);
  return out;
}

}  // namespace hv::json
