/*
 * Turns a duration text into nanoseconds by reading number and unit pairs from the front and
 * adding them up. The sign is taken off first and applied at the end, so the sum is built as an
 * unsigned magnitude. Errors quote the whole original text, which is why a copy of the view is
 * kept before the input is consumed.
 */
#include <cstdint>
#include <optional>

#include "base/fmt/fmt.h"
#include "base/fmt/time_text.h"

namespace hv::gofmt {
namespace {

// The magnitude 2^63 itself is allowed while summing, because it is valid with a minus sign.
constexpr uint64_t kLimit = uint64_t{1} << 63;  // one past the largest duration

std::optional<uint64_t> UnitNanos(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1000;  // micro sign, Greek mu
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000;
  if (u == "m") return 60000000000;
  if (u == "h") return 3600000000000;
  return std::nullopt;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

Error Invalid(std::string_view orig) { return Error("time: invalid duration " + detail::QuoteTimeText(orig)); }

}  // namespace

// Go's time.ParseDuration: [-+]?([0-9]*(\.[0-9]*)?[a-z]+)+, e.g. "1h30m",
// "-1.5s", "300ms"; a bare "0" needs no unit.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
  const std::string_view orig = s;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Tested after the sign is gone, so "+0" and "-0" pass as well.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return Invalid(orig);
  uint64_t total = 0;
  while (!s.empty()) {
    if (s[0] != '.' && !IsDigit(s[0])) return Invalid(orig);
    // Whole part; more than fits is an error.
    uint64_t whole = 0;
    size_t i = 0;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      // Checked before multiplying: up to this bound, whole * 10 + 9 still fits in 64 bits, so the
      // test below sees a true value.
      if (whole > kLimit / 10) return Invalid(orig);
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
      if (whole > kLimit) return Invalid(orig);
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction; digits past what fits only stop adding precision.
    uint64_t frac = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      for (i = 0; i < s.size() && IsDigit(s[i]); ++i) {
        // Keeps consuming digits without using them, so that i still covers the whole run when it
        // is removed.
        if (overflow) continue;
        if (frac > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t next = frac * 10 + static_cast<uint64_t>(s[i] - '0');
        if (next > kLimit) {
          overflow = true;
          continue;
        }
        frac = next;
        // Grows in step with frac: ".25" ends as frac 25 and scale 100.
        scale *= 10;
      }
      post = i > 0;
      s.remove_prefix(i);
    }
    if (!pre && !post) return Invalid(orig);  // ".s", "-.s"
    // The unit runs to the next digit or dot, so "1h 30m" yields the unit "h " and is refused as
    // unknown.
    for (i = 0; i < s.size() && s[i] != '.' && !IsDigit(s[i]); ++i) {
    }
    if (i == 0) return Error("time: missing unit in duration " + detail::QuoteTimeText(orig));
    std::string_view unitText = s.substr(0, i);
    s.remove_prefix(i);
    std::optional<uint64_t> unit = UnitNanos(unitText);
    if (!unit) {
      return Error("time: unknown unit " + detail::QuoteTimeText(unitText) + " in duration " +
                   detail::QuoteTimeText(orig));
    }
    // Dividing the limit avoids a product that could wrap around.
    if (whole > kLimit / *unit) return Invalid(orig);
    uint64_t v = whole * *unit;
    // For "1.5s", v is 1000000000 and the fraction adds 5 * (1000000000 / 10), giving 1500000000.
    if (frac > 0) {
      // A double keeps fractions of an hour exact to the nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(*unit) / scale));
      if (v > kLimit) return Invalid(orig);
    }
    total += v;
    if (total > kLimit) return Invalid(orig);
  }
  // Negating in unsigned arithmetic lets 2^63 become the smallest int64_t; negating a signed value
  // could not express that.
  if (neg) return std::chrono::nanoseconds(static_cast<int64_t>(~total + 1));
  if (total > kLimit - 1) return Invalid(orig);
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

}  // namespace hv::gofmt
