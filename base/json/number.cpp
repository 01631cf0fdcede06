#include <charconv>
#include <cmath>
#include <limits>
#include <type_traits>

#include "base/fmt/fmt.h"
#include "base/json/internal.h"
#include "base/json/json.h"

namespace hv::json {
namespace {

Error NumError(std::string_view fn, std::string_view text, std::string_view why) {
  return WithSentinel(Sprintf("strconv.%s: parsing %q: %s", fn, text, why), ErrDecode);
}

bool IsJSONNumber(std::string_view s) { return !s.empty() && internal::NumberLength(s, 0) == s.size(); }

// Whether a well-formed literal that does not fit a double is too large
// (rather than too small): its first significant digit sits at or above
// the units place.
bool Overflows(std::string_view lit) {
  size_t i = lit[0] == '-' ? 1 : 0;
  size_t e = lit.find_first_of("eE");
  std::string_view mant = lit.substr(i, e == std::string_view::npos ? std::string_view::npos : e - i);
  int64_t exp = 0;
  if (e != std::string_view::npos) {
    std::string_view ex = lit.substr(e + 1);
    bool neg = !ex.empty() && ex[0] == '-';
    if (!ex.empty() && (ex[0] == '-' || ex[0] == '+')) ex.remove_prefix(1);
    for (char c : ex) {
      exp = exp * 10 + (c - '0');
      if (exp > 1'000'000'000) break;  // far beyond any double either way
    }
    if (neg) exp = -exp;
  }
  size_t dot = mant.find('.');
  int64_t intLen = static_cast<int64_t>(dot == std::string_view::npos ? mant.size() : dot);
  int64_t pos = 0;  // index of the first non-zero digit among all digits
  for (char c : mant) {
    if (c == '.') continue;
    if (c != '0') break;
    ++pos;
  }
  return intLen - 1 - pos + exp >= 0;
}

// Go's strconv.ParseInt / ParseUint on a number's literal: a whole number
// in range, no fraction or exponent; "-0" is a signed zero only.
template <class T>
Result<T> WholeNumber(Type type, std::string_view s) {
  constexpr std::string_view kFn = std::is_signed_v<T> ? "ParseInt" : "ParseUint";
  if (type != Type::Number || !IsJSONNumber(s) || (!std::is_signed_v<T> && s[0] == '-') ||
      s.find_first_of(".eE") != std::string_view::npos) {
    return NumError(kFn, s, "invalid syntax");
  }
  T n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec == std::errc::result_out_of_range) return NumError(kFn, s, "value out of range");
  if (ec != std::errc() || p != s.data() + s.size()) return NumError(kFn, s, "invalid syntax");
  return n;
}

}  // namespace

Result<int64_t> Value::AsInt() const { return WholeNumber<int64_t>(type_, Text()); }
Result<uint64_t> Value::AsUint() const { return WholeNumber<uint64_t>(type_, Text()); }

Result<double> Value::AsFloat() const {
  std::string_view s = Text();
  if (type_ != Type::Number || !IsJSONNumber(s)) return NumError("ParseFloat", s, "invalid syntax");
  double d = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  if (ec == std::errc::result_out_of_range) {
    if (Overflows(s)) return NumError("ParseFloat", s, "value out of range");
    return s[0] == '-' ? -0.0 : 0.0;  // underflow reads as zero
  }
  if (ec != std::errc() || p != s.data() + s.size()) return NumError("ParseFloat", s, "invalid syntax");
  return d;
}

std::string FormatFloat(double v) {
  if (!std::isfinite(v)) return "null";
  double a = std::fabs(v);
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  std::string out = gofmt::FormatFloat(v, exp ? 'e' : 'f', -1);
  if (exp) {
    // "1e-07" reads "1e-7".
    size_t n = out.size();
    if (n >= 4 && out[n - 4] == 'e' && out[n - 3] == '-' && out[n - 2] == '0') out.erase(n - 2, 1);
  }
  return out;
}

}  // namespace hv::json
