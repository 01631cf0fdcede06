/*
 * Turns flag text into booleans, integers and doubles by Go's literal rules. ParseInt strips the
 * sign and leaves the digits to ParseUint. ParseFloat tries the special words, then checks the
 * syntax, and only then lets strtod_l compute the value. The digit scans skip underscores and
 * leave their placement to UnderscoreOK. Failures come back as ErrParse for bad text or ErrRange
 * for a value that does not fit.
 */
#include "base/flag/numbers.h"

#include <locale.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "base/flag/flag.h"

namespace hv::flag::detail {
namespace {

// Only letters map to lower-case letters, so comparing the result with a letter is exact. Other
// characters may change too, as '_' does.
char Lower(char c) { return static_cast<char>(c | ('x' - 'X')); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Underscores may stand only between digits, or between a base prefix and
// a digit.
bool UnderscoreOK(std::string_view s) {
  char saw = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' other
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    // The prefix counts as a digit, so "0x_1" passes while "_1", "1__0" and "1_" fail.
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (IsDigit(c) || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

}  // namespace

Result<bool> ParseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (s == f) return false;
  }
  return ErrParse;
}

Result<uint64_t> ParseUint(std::string_view s) {
  if (s.empty()) return ErrParse;
  const std::string_view whole = s;
  unsigned base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  // The smallest n for which n * base overflows. In base 10 it is 1844674407370955162; one less
  // still fits after multiplying, and the n1 < n test then catches a last digit above 5, which
  // wraps the sum.
  const uint64_t cutoff = max / base + 1;
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (IsDigit(c)) {
      d = static_cast<unsigned>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = static_cast<unsigned>(Lower(c) - 'a' + 10);
    } else {
      return ErrParse;
    }
    if (d >= base) return ErrParse;
    // A number too large is reported as such even if bad text follows.
    if (n >= cutoff) return ErrRange;
    n *= base;
    uint64_t n1 = n + d;
    if (n1 < n) return ErrRange;
    n = n1;
  }
  // whole still has its base prefix, without which "0x_ff" would be refused.
  if (underscores && !UnderscoreOK(whole)) return ErrParse;
  return n;
}

Result<int64_t> ParseInt(std::string_view s) {
  if (s.empty()) return ErrParse;
  bool neg = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  // A second sign, as in "+-5", fails here because ParseUint takes none.
  auto un = ParseUint(s);
  if (!un && !IsExactly(un.error(), ErrRange)) return un.error();
  const uint64_t cutoff = uint64_t{1} << 63;
  if (!un) return ErrRange;
  if (!neg && *un >= cutoff) return ErrRange;
  // The negative side reaches one further: 2^63 is accepted with a minus and refused without.
  if (neg && *un > cutoff) return ErrRange;
  // Negating as unsigned avoids signed overflow for 2^63, which becomes the smallest int64_t.
  if (neg) return static_cast<int64_t>(~*un + 1);
  return static_cast<int64_t>(*un);
}

namespace {

// Go's "inf", "infinity" (either with a sign) and "nan", in any case.
bool Special(std::string_view s, double& v) {
  auto equalFold = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (Lower(a[i]) != b[i]) return false;
    }
    return true;
  };
  // This comes before the sign is removed, so "-nan" is not accepted.
  if (equalFold(s, "nan")) {
    v = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  double sign = 1;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    sign = s[0] == '-' ? -1 : 1;
    s.remove_prefix(1);
  }
  if (equalFold(s, "inf") || equalFold(s, "infinity")) {
    v = sign * std::numeric_limits<double>::infinity();
    return true;
  }
  return false;
}

// Checks s against Go's floating-point literal syntax.
bool IsFloatLiteral(std::string_view s) {
  // strtod_l alone would also take leading blanks and "0x1" without an exponent, so this scan
  // decides what counts as a literal.
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  bool hex = false;
  if (i + 2 < s.size() && s[i] == '0' && Lower(s[i + 1]) == 'x') {
    hex = true;
    i += 2;
  }
  bool sawDot = false, sawDigits = false, underscores = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_') {
      underscores = true;
    } else if (c == '.') {
      if (sawDot) break;
      sawDot = true;
    } else if (IsDigit(c) || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      sawDigits = true;
    } else {
      break;
    }
  }
  if (!sawDigits) return false;
  if (i < s.size() && Lower(s[i]) == (hex ? 'p' : 'e')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= s.size() || !IsDigit(s[i])) return false;
    for (; i < s.size() && (IsDigit(s[i]) || s[i] == '_'); ++i) {
      if (s[i] == '_') underscores = true;
    }
  } else if (hex) {
    return false;  // a hexadecimal mantissa needs a 'p' exponent
  }
  if (underscores && !UnderscoreOK(s.substr(0, i))) return false;
  // Anything left over, such as the second dot of "1.2.3", means s is no literal.
  return i == s.size();
}

}  // namespace

Result<double> ParseFloat(std::string_view s) {
  double v;
  if (Special(s, v)) return v;
  if (!IsFloatLiteral(s)) return ErrParse;
  std::string digits;
  for (char c : s) {
    if (c != '_') digits.push_back(c);
  }
  // The "C" locale, so the decimal point is always '.'.
  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", locale_t{});
  // strtod_l sets errno on a range error but does not clear it on success, so an old ERANGE has to
  // go first.
  errno = 0;
  char* end = nullptr;
  v = strtod_l(digits.c_str(), &end, cLocale);
  if (end != digits.c_str() + digits.size()) return ErrParse;
  // Underflow reads as zero or a subnormal without complaint, as in Go.
  if (errno == ERANGE && std::isinf(v)) return ErrRange;
  return v;
}

}  // namespace hv::flag::detail
