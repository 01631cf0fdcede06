/*
 * Cleans malformed UTF-8 and measures JSON number literals, as two independent helpers that keep
 * no state.
 */
#include <cstdint>
#include <cstring>

#include "base/json/internal.h"
#include "base/text/text.h"

namespace hv::json::internal {
namespace {

// A properly encoded U+FFFD decodes to the same value with size 3, so the size is what marks a bad
// byte.
bool IsBad(const text::Rune& r) { return r.value == text::kRuneError && r.size == 1; }

}  // namespace

// Returns nullopt when nothing needs replacing, so clean input costs no allocation. Otherwise the
// clean prefix is copied once and decoding resumes at the first bad byte.
std::optional<std::string> ReplaceBadBytes(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    text::Rune r = text::DecodeRune(s.substr(i));
    if (IsBad(r)) break;
    i += r.size;
  }
  if (i == s.size()) return std::nullopt;
  std::string out(s.substr(0, i));
  out.reserve(s.size() + 8);
  while (i < s.size()) {
    text::Rune r = text::DecodeRune(s.substr(i));
    if (IsBad(r)) {
      text::AppendRune(out, text::kRuneError);
    } else {
      out.append(s.substr(i, r.size));
    }
    i += r.size;
  }
  return out;
}

size_t NumberLength(std::string_view s, size_t i) {
  auto digit = [&](size_t k) { return k < s.size() && s[k] >= '0' && s[k] <= '9'; };
  size_t k = i;
  if (k < s.size() && s[k] == '-') ++k;
  if (!digit(k)) return 0;
  // A leading zero ends the integer part: "012" gives 1, so callers wanting a whole literal
  // compare the result with its size.
  if (s[k] == '0') {
    ++k;
  } else {
    while (digit(k)) ++k;
  }
  if (k < s.size() && s[k] == '.') {
    ++k;
    if (!digit(k)) return 0;
    while (digit(k)) ++k;
  }
  if (k < s.size() && (s[k] == 'e' || s[k] == 'E')) {
    ++k;
    if (k < s.size() && (s[k] == '+' || s[k] == '-')) ++k;
    if (!digit(k)) return 0;
    while (digit(k)) ++k;
  }
  return k - i;
}

}  // namespace hv::json::internal
