#include "base/json/internal.h"

namespace hv::json::internal {
namespace {

bool Cont(std::string_view s, size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
  if (i >= s.size()) return false;
  auto b = static_cast<unsigned char>(s[i]);
  return b >= lo && b <= hi;
}

// Pairs where the upper-case letter is even and its lower case follows it.
bool EvenUpperPair(char32_t r, char32_t lo, char32_t hi) { return r >= lo && r <= hi && r % 2 == 0; }
// Pairs where the upper-case letter is odd and its lower case follows it.
bool OddUpperPair(char32_t r, char32_t lo, char32_t hi) { return r >= lo && r <= hi && r % 2 == 1; }

// One representative of the rune's simple case-folding orbit, so that two
// runes fold equal exactly when their representatives are equal. Covers
// ASCII, Latin-1, Latin Extended-A, Greek and Cyrillic, and the few
// symbols outside those blocks that fold into them.
char32_t Fold(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 0x20 : r;
  switch (r) {
    case 0x212A: return 'k';     // Kelvin sign
    case 0x017F: return 's';     // long s
    case 0x212B: return 0x00E5;  // Angstrom sign
    case 0x1E9E: return 0x00DF;  // capital sharp s
    case 0x00B5: return 0x03BC;  // micro sign
    case 0x0178: return 0x00FF;  // Y with diaeresis
    case 0x0345:                 // combining ypogegrammeni
    case 0x1FBE: return 0x03B9;  // prosgegrammeni
    case 0x03C2: return 0x03C3;  // final sigma
    case 0x03D0: return 0x03B2;
    case 0x03D1:
    case 0x03F4: return 0x03B8;
    case 0x03D5: return 0x03C6;
    case 0x03D6: return 0x03C0;
    case 0x03F0: return 0x03BA;
    case 0x03F1: return 0x03C1;
    case 0x03F5: return 0x03B5;
    case 0x0386: return 0x03AC;
    case 0x038C: return 0x03CC;
    case 0x037F: return 0x03F3;
    case 0x03CF: return 0x03D7;
    case 0x03F9: return 0x03F2;
    case 0x03F7: return 0x03F8;
    case 0x03FA: return 0x03FB;
    case 0x0376: return 0x0377;
    case 0x04C0: return 0x04CF;
    case 0x1C80: return 0x0432;
    case 0x1C81: return 0x0434;
    case 0x1C82: return 0x043E;
    case 0x1C83: return 0x0441;
    case 0x1C84:
    case 0x1C85: return 0x0442;
    case 0x1C86: return 0x044A;
    case 0x1C87: return 0x0463;
    default: break;
  }
  if (r >= 0x00C0 && r <= 0x00DE && r != 0x00D7) return r + 0x20;
  if (EvenUpperPair(r, 0x0100, 0x012F) || EvenUpperPair(r, 0x0132, 0x0137) ||
      EvenUpperPair(r, 0x014A, 0x0177)) {
    return r + 1;
  }
  if (OddUpperPair(r, 0x0139, 0x0148) || OddUpperPair(r, 0x0179, 0x017E)) return r + 1;
  if (r >= 0x0391 && r <= 0x03AB && r != 0x03A2) return r + 0x20;
  if (r >= 0x0388 && r <= 0x038A) return r + 0x25;
  if (r == 0x038E || r == 0x038F) return r + 0x3F;
  if (r >= 0x03FD && r <= 0x03FF) return r - 0x82;
  if (EvenUpperPair(r, 0x0370, 0x0373) || EvenUpperPair(r, 0x03D8, 0x03EF)) return r + 1;
  if (r >= 0x0410 && r <= 0x042F) return r + 0x20;
  if (r >= 0x0400 && r <= 0x040F) return r + 0x50;
  if (EvenUpperPair(r, 0x0460, 0x0481) || EvenUpperPair(r, 0x048A, 0x04BF) ||
      EvenUpperPair(r, 0x04D0, 0x052F)) {
    return r + 1;
  }
  if (OddUpperPair(r, 0x04C1, 0x04CE)) return r + 1;
  return r;
}

}  // namespace

Rune DecodeRune(std::string_view s, size_t i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  const Rune bad{kReplacement, 1};
  if (b0 < 0xC2) return bad;
  if (b0 < 0xE0) {
    if (!Cont(s, i + 1)) return bad;
    return {static_cast<char32_t>((b0 & 0x1F) << 6 | (s[i + 1] & 0x3F)), 2};
  }
  if (b0 < 0xF0) {
    unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;  // no surrogates
    if (!Cont(s, i + 1, lo, hi) || !Cont(s, i + 2)) return bad;
    return {static_cast<char32_t>((b0 & 0x0F) << 12 | (s[i + 1] & 0x3F) << 6 | (s[i + 2] & 0x3F)), 3};
  }
  if (b0 < 0xF5) {
    unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
    if (!Cont(s, i + 1, lo, hi) || !Cont(s, i + 2) || !Cont(s, i + 3)) return bad;
    return {static_cast<char32_t>((b0 & 0x07) << 18 | (s[i + 1] & 0x3F) << 12 | (s[i + 2] & 0x3F) << 6 |
                                  (s[i + 3] & 0x3F)),
            4};
  }
  return bad;
}

void AppendRune(std::string& out, char32_t r) {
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

std::string ValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    Rune d = DecodeRune(s, i);
    if (d.r == kReplacement && d.size == 1) break;
    i += d.size;
  }
  if (i == s.size()) return std::string(s);
  std::string out(s.substr(0, i));
  while (i < s.size()) {
    Rune d = DecodeRune(s, i);
    if (d.r == kReplacement && d.size == 1) {
      AppendRune(out, kReplacement);
    } else {
      out.append(s.substr(i, d.size));
    }
    i += d.size;
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    auto ca = static_cast<unsigned char>(a[i]);
    auto cb = static_cast<unsigned char>(b[j]);
    if (ca < 0x80 && cb < 0x80) {
      if (Fold(ca) != Fold(cb)) return false;
      ++i;
      ++j;
      continue;
    }
    Rune ra = DecodeRune(a, i);
    Rune rb = DecodeRune(b, j);
    if (ra.r != rb.r && Fold(ra.r) != Fold(rb.r)) return false;
    i += ra.size;
    j += rb.size;
  }
  return i == a.size() && j == b.size();
}

size_t NumberLength(std::string_view s, size_t i) {
  auto digit = [&](size_t k) { return k < s.size() && s[k] >= '0' && s[k] <= '9'; };
  size_t k = i;
  if (k < s.size() && s[k] == '-') ++k;
  if (!digit(k)) return 0;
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
