/*
 * Formats doubles as text. With a negative precision, Shortest gets the fewest digits that read
 * back to the same value from ShortestDigits and lays them out with ExpForm or FixedForm. Other
 * precisions go through snprintf, with NaN and infinities handled beforehand in both cases.
 */
#include <charconv>
#include <cmath>
#include <cstdio>
#include <system_error>

#include "base/fmt/fmt.h"

namespace hv::gofmt {
namespace {

// Shortest decimal digits that read back to v (v finite, > 0):
// v = 0.d1d2d3... * 10^(exp+1), i.e. d1.d2d3... * 10^exp.
void ShortestDigits(double v, std::string& digits, int& exp) {
  // A double needs at most 17 significant digits to read back, so 64 bytes are ample. For 1500 the
  // text is "1.5e+03", giving digits "15" and exp 3.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view t(buf, static_cast<size_t>(res.ptr - buf));
  size_t e = t.find('e');
  digits.clear();
  for (char c : t.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  exp = std::stoi(std::string(t.substr(e + 1)));
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
}

std::string ExpForm(const std::string& digits, int exp, char e) {
  std::string out;
  out.push_back(digits[0]);
  if (digits.size() > 1) {
    out.push_back('.');
    out.append(digits, 1);
  }
  out.push_back(e);
  out.push_back(exp < 0 ? '-' : '+');
  int a = exp < 0 ? -exp : exp;
  // The exponent has at least two digits, as in "1.5e+03".
  if (a < 10) out.push_back('0');
  out += std::to_string(a);
  return out;
}

std::string FixedForm(const std::string& digits, int exp) {
  std::string out;
  // With digits "15", exp -3 gives "0.0015" and exp 3 gives "1500". Digits "1234" with exp 1 give
  // "12.34".
  if (exp < 0) {
    out = "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  } else if (static_cast<size_t>(exp) + 1 >= digits.size()) {
    out = digits;
    out.append(static_cast<size_t>(exp) + 1 - digits.size(), '0');
  } else {
    out = digits.substr(0, static_cast<size_t>(exp) + 1) + "." + digits.substr(static_cast<size_t>(exp) + 1);
  }
  return out;
}

bool Special(double v, std::string& out) {
  if (std::isnan(v)) {
    out = "NaN";
    return true;
  }
  if (std::isinf(v)) {
    out = v > 0 ? "+Inf" : "-Inf";
    return true;
  }
  return false;
}

std::string Shortest(double v, char fmt, int eLow, int eHigh) {
  std::string special;
  if (Special(v, special)) return special;
  // signbit also sees the sign of negative zero, which v < 0 would miss, so -0.0 prints as "-0".
  std::string sign = std::signbit(v) ? "-" : "";
  double a = std::fabs(v);
  // ShortestDigits needs a value above zero, so zero is written here.
  if (a == 0) {
    if (fmt == 'e' || fmt == 'E') return sign + "0e+00";
    return sign + "0";
  }
  std::string digits;
  int exp = 0;
  ShortestDigits(a, digits, exp);
  char e = (fmt == 'E' || fmt == 'G') ? 'E' : 'e';
  switch (fmt) {
    case 'e':
    case 'E': return sign + ExpForm(digits, exp, e);
    case 'f': return sign + FixedForm(digits, exp);
    default:
      // With limits -4 and 6, 123456 stays as it is, 1000000 becomes "1e+06" and 0.00001 becomes
      // "1e-05".
      if (exp < eLow || exp >= eHigh) return sign + ExpForm(digits, exp, e);
      return sign + FixedForm(digits, exp);
  }
}

}  // namespace

std::string FormatFloat(double v, char fmt, int prec) {
  if (prec < 0) {
    // Shortest %g switches to exponent form when the decimal exponent is
    // below -4 or at least 6, as strconv does.
    return Shortest(v, fmt, -4, 6);
  }
  std::string special;
  if (Special(v, special)) return special;
  // Builds a format such as "%.*f", so fmt must be a printf conversion that takes a double.
  char spec[8] = {'%', '.', '*', fmt, 0};
  char buf[512];
  int n = std::snprintf(buf, sizeof buf, spec, prec, v);
  if (n < 0) return {};
  // n leaves out the terminator, so n equal to the buffer size already means cut-off text. 1e300
  // with 'f' and precision 300 needs 602 characters and takes this path.
  if (static_cast<size_t>(n) >= sizeof buf) {
    std::string big(static_cast<size_t>(n) + 1, '\0');
    std::snprintf(big.data(), big.size(), spec, prec, v);
    big.resize(static_cast<size_t>(n));
    return big;
  }
  return std::string(buf, static_cast<size_t>(n));
}

std::string FormatFloatV(double v) { return Shortest(v, 'g', -4, 6); }

}  // namespace hv::gofmt
