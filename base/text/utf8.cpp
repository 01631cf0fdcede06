/*
 * Converts between UTF-8 bytes and code points. DecodeRune does the strict decoding, and the
 * functions that count, check or repair text step through it by the size it reports, mostly taking
 * ASCII bytes without a call. Non-empty input yields a size of at least 1, with kRuneError for a
 * byte that starts no valid sequence, so those loops move forward on damaged text too. AppendRune
 * goes the other way and replaces values that ValidRune refuses.
 */
#include "base/text/text.h"

namespace hv::text {
namespace {

bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

Rune DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c0 = byte(0);
  if (c0 < 0x80) return {c0, 1};
  const Rune bad{kRuneError, 1};
  size_t n;
  char32_t r;
  // The bounds on the second byte rule out overlong forms, surrogates and
  // values past U+10FFFF without decoding first.
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 could only begin overlong forms, so they fall through to bad. Example: C3 A9 keeps 3
  // from the lead byte, and (3 << 6) | 0x29 gives 0xE9.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    n = 2;
    r = c0 & 0x1F;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    n = 3;
    r = c0 & 0x0F;
    if (c0 == 0xE0) lo = 0xA0;
    if (c0 == 0xED) hi = 0x9F;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    n = 4;
    r = c0 & 0x07;
    if (c0 == 0xF0) lo = 0x90;
    if (c0 == 0xF4) hi = 0x8F;
  } else {
    return bad;
  }
  if (s.size() < n) return bad;
  if (byte(1) < lo || byte(1) > hi) return bad;
  r = (r << 6) | (byte(1) & 0x3F);
  for (size_t k = 2; k < n; ++k) {
    if (!IsContinuation(byte(k))) return bad;
    r = (r << 6) | (byte(k) & 0x3F);
  }
  return {r, n};
}

Rune DecodeLastRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  size_t end = s.size();
  size_t start = end - 1;
  if (static_cast<unsigned char>(s[start]) < 0x80) return {static_cast<char32_t>(s[start]), 1};
  // Back up to the lead byte of the last sequence, at most four bytes.
  size_t lim = end >= 4 ? end - 4 : 0;
  while (start > lim && IsContinuation(static_cast<unsigned char>(s[start]))) --start;
  Rune r = DecodeRune(s.substr(start));
  // Catches stray continuation bytes after a full sequence: for C3 A9 80, start backs up to C3,
  // which decodes with size 2, and 0 + 2 is not 3, so the last byte alone counts as bad.
  if (start + r.size != end) return {kRuneError, 1};
  return r;
}

bool ValidRune(char32_t r) { return r <= kMaxRune && !(r >= 0xD800 && r <= 0xDFFF); }

void AppendRune(std::string& out, char32_t r) {
  if (!ValidRune(r)) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

std::string EncodeRune(char32_t r) {
  std::string out;
  AppendRune(out, r);
  return out;
}

std::u32string DecodeRunes(std::string_view s) {
  std::u32string out;
  while (!s.empty()) {
    Rune r = DecodeRune(s);
    out.push_back(r.value);
    s.remove_prefix(r.size);
  }
  return out;
}

bool ValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    Rune r = DecodeRune(s.substr(i));
    // ASCII was taken above and other valid sequences need two bytes or more, so size 1 can only
    // mean a bad byte.
    if (r.size == 1) return false;
    i += r.size;
  }
  return true;
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    i += static_cast<unsigned char>(s[i]) < 0x80 ? 1 : DecodeRune(s.substr(i)).size;
  }
  return n;
}

std::string_view CutRunes(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t seen = 0; i < s.size() && seen < n; ++seen) {
    i += static_cast<unsigned char>(s[i]) < 0x80 ? 1 : DecodeRune(s.substr(i)).size;
  }
  return s.substr(0, i);
}

std::string_view CutBytes(std::string_view s, size_t n) {
  if (n >= s.size()) return s;
  // Only a sequence that starts in the three bytes before n can straddle
  // the cut; bad bytes decode as width 1 and never do.
  size_t i = n;
  size_t lim = n >= 3 ? n - 3 : 0;
  while (i > lim && IsContinuation(static_cast<unsigned char>(s[i]))) --i;
  // Example: for 61 C3 A9 and n = 2, i backs up to 1, and 1 + 2 > 2 shows that the cut would split
  // the pair, so one byte is kept.
  if (i < n && i + DecodeRune(s.substr(i)).size > n) return s.substr(0, i);
  return s.substr(0, n);
}

std::string_view CutBytesRaw(std::string_view s, size_t n) { return s.substr(0, n < s.size() ? n : s.size()); }

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool inBadRun = false;
  size_t i = 0;
  while (i < s.size()) {
    Rune r = DecodeRune(s.substr(i));
    // A run of bad bytes leaves a single kRuneError in the output: 61 FF FE 62 becomes a,
    // kRuneError, b.
    if (r.size == 1 && r.value == kRuneError) {
      if (!inBadRun) AppendRune(out, kRuneError);
      inBadRun = true;
      ++i;
      continue;
    }
    inBadRun = false;
    out.append(s.substr(i, r.size));
    i += r.size;
  }
  return out;
}

}  // namespace hv::text
