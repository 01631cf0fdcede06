#include <cstdint>

#include "base/fmt/fmt.h"

namespace hv::fmt {
namespace {

// Decodes one code point; returns false (and size 1) for a bad byte.
bool DecodeRune(std::string_view s, size_t i, uint32_t& r, size_t& size) {
  unsigned char c0 = static_cast<unsigned char>(s[i]);
  size = 1;
  if (c0 < 0x80) {
    r = c0;
    return true;
  }
  size_t n;
  uint32_t min;
  if ((c0 & 0xE0) == 0xC0) { n = 2; r = c0 & 0x1F; min = 0x80; }
  else if ((c0 & 0xF0) == 0xE0) { n = 3; r = c0 & 0x0F; min = 0x800; }
  else if ((c0 & 0xF8) == 0xF0) { n = 4; r = c0 & 0x07; min = 0x10000; }
  else return false;
  if (i + n > s.size()) return false;
  for (size_t k = 1; k < n; ++k) {
    unsigned char c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return false;
    r = (r << 6) | (c & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return false;
  size = n;
  return true;
}

// Go's unicode.IsPrint for the code points that matter in practice:
// controls, separators other than the ASCII space, format characters,
// private use and non-characters are not printable.
bool IsPrint(uint32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r >= 0x80 && r <= 0xA0) return false;
  if (r == 0xAD) return false;
  if (r == 0x034F) return true;
  if (r >= 0x0600 && r <= 0x0605) return false;
  if (r == 0x061C || r == 0x06DD || r == 0x070F || r == 0x08E2 || r == 0x180E) return false;
  if (r == 0x1680) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x2064) return false;
  if (r >= 0x2066 && r <= 0x206F) return false;
  if (r == 0x3000) return false;
  if (r >= 0xD800 && r <= 0xF8FF) return false;
  if (r >= 0xFDD0 && r <= 0xFDEF) return false;
  if (r == 0xFEFF) return false;
  if (r >= 0xFFF0 && r <= 0xFFFB) return false;
  if ((r & 0xFFFE) == 0xFFFE) return false;
  if (r == 0x110BD || r == 0x110CD) return false;
  if (r >= 0x1BCA0 && r <= 0x1BCA3) return false;
  if (r >= 0x1D173 && r <= 0x1D17A) return false;
  if (r == 0xE0001 || (r >= 0xE0020 && r <= 0xE007F)) return false;
  if (r >= 0xE0000 && r <= 0xE0FFF) return r >= 0xE0100 && r <= 0xE01EF;
  if (r >= 0xF0000) return false;
  return true;
}

void AppendEscaped(std::string& out, uint32_t r, bool asciiOnly) {
  static const char* hex = "0123456789abcdef";
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    out.push_back(hex[(r >> 4) & 15]);
    out.push_back(hex[r & 15]);
  } else if (r < 0x10000) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(hex[(r >> shift) & 15]);
  } else {
    out += "\\U";
    for (int shift = 28; shift >= 0; shift -= 4) out.push_back(hex[(r >> shift) & 15]);
  }
  (void)asciiOnly;
}

std::string QuoteWith(std::string_view s, bool asciiOnly) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    uint32_t r = 0;
    size_t size = 1;
    if (!DecodeRune(s, i, r, size)) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
      i += 1;
      continue;
    }
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (asciiOnly ? (r < 0x7F && IsPrint(r)) : IsPrint(r)) {
      out.append(s.substr(i, size));
    } else {
      AppendEscaped(out, r, asciiOnly);
    }
    i += size;
  }
  out.push_back('"');
  return out;
}

}  // namespace

std::string Quote(std::string_view s) { return QuoteWith(s, false); }
std::string QuoteASCII(std::string_view s) { return QuoteWith(s, true); }

}  // namespace hv::fmt
