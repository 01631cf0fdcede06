/*
 * Writes a nanosecond count as text, working on the unsigned magnitude and adding the sign last.
 */
#include <cstdint>

#include "base/fmt/fmt.h"

namespace hv::gofmt {

// Go's time.Duration.String.
std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t v = d.count();
  if (v == 0) return "0s";
  bool neg = v < 0;
  // Negating as unsigned also works for the smallest int64_t, whose magnitude 2^63 has no signed
  // form.
  uint64_t u = neg ? (~static_cast<uint64_t>(v) + 1) : static_cast<uint64_t>(v);
  std::string out;
  auto frac = [](uint64_t value, int prec, std::string& digits) {
    // Writes value / 10^prec with trailing zeros of the fraction dropped.
    std::string f;
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      int digit = static_cast<int>(value % 10);
      print = print || digit != 0;
      if (print) f.insert(f.begin(), static_cast<char>('0' + digit));
      value /= 10;
    }
    if (print) f.insert(f.begin(), '.');
    digits = std::to_string(value) + f;
  };
  if (u < 1000000000ULL) {
    // Below one second: ns, µs or ms with a fraction.
    std::string digits;
    if (u < 1000) {
      out = std::to_string(u) + "ns";
    } else if (u < 1000000) {
      frac(u, 3, digits);
      out = digits + "\xC2\xB5s";
    } else {
      frac(u, 6, digits);
      out = digits + "ms";
    }
  } else {
    std::string secs;
    // For 3723000000001 the remainder gives "3.000000001" and mins is 62, which ends as
    // "1h2m3.000000001s".
    frac(u % 60000000000ULL, 9, secs);
    uint64_t mins = u / 60000000000ULL;
    out = secs + "s";
    if (mins > 0) {
      uint64_t hours = mins / 60;
      // Smaller units stay even when zero, so a full day reads "24h0m0s".
      out = std::to_string(mins % 60) + "m" + out;
      if (hours > 0) out = std::to_string(hours) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

}  // namespace hv::gofmt
