/*
 * Keeps an instant as seconds plus nanoseconds and converts it to and from calendar fields,
 * nanosecond counts and text. The static constructors all pass through FromUnix, which brings the
 * nanoseconds into [0, 1e9); Add restores that range itself, and comparisons and formatting rely
 * on it. Civil adds the offset and splits the result into fields, from which the formatters build
 * their text. UnixNano and Sub clamp results that a nanosecond count cannot hold.
 */
#include <time.h>

#include <limits>

#include "base/time/time.h"
#include "base/time/time_internal.h"

namespace hv::gotime {
namespace {

constexpr int64_t kNanos = 1000000000;
constexpr int64_t kDay = 86400;

// Floor division and the matching non-negative remainder.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
// For times before 1970, FloorDiv(-1, 86400) is -1 and FloorMod is 86399, the last second of the
// day before; plain / and % would give 0 and -1.
int64_t FloorMod(int64_t a, int64_t b) { return a - FloorDiv(a, b) * b; }

// Days since 1970-01-01 of a proleptic Gregorian date (month 1-12).
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the year's end.
  y -= m <= 2;
  int64_t era = FloorDiv(y, 400);
  int64_t yoe = y - era * 400;
  // March is month 0 here, and (153 * month + 2) / 5 gives the days before it: 31 for April, 61
  // for May.
  int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Example: 1970-01-01 becomes year 1969, with era 4, yoe 369, doy 306 and doe 135080; 4 * 146097
  // + 135080 - 719468 is 0.
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, int& m, int& d) {
  z += 719468;
  int64_t era = FloorDiv(z, 146097);
  int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing by 365. The last term matters only on the final day of
  // an era: doe 146096 gives 145999 / 365 = 399, where 146000 would give year 400.
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2);
}

// Go's fixed-width integer: zero-padded to width, sign in front.
void AppendInt(std::string& out, int64_t v, int width) {
  // Negating as unsigned keeps the smallest int64_t well defined, as its magnitude does not fit
  // the signed type.
  std::string digits = std::to_string(v < 0 ? -static_cast<uint64_t>(v) : static_cast<uint64_t>(v));
  if (v < 0) out.push_back('-');
  if (digits.size() < static_cast<size_t>(width)) out.append(static_cast<size_t>(width) - digits.size(), '0');
  out += digits;
}

// "15:04:05"
void AppendClock(std::string& out, const Time::Fields& f) {
  AppendInt(out, f.hour, 2);
  out.push_back(':');
  AppendInt(out, f.minute, 2);
  out.push_back(':');
  AppendInt(out, f.second, 2);
}

enum class Fraction { None, Trimmed };

std::string RFC3339(const Time& t, Fraction frac) {
  Time::Fields f = t.Civil();
  std::string out;
  out.reserve(35);
  AppendInt(out, f.year, 4);
  out.push_back('-');
  AppendInt(out, f.month, 2);
  out.push_back('-');
  AppendInt(out, f.day, 2);
  out.push_back('T');
  AppendClock(out, f);
  // The zero test also guarantees a non-zero digit for the trimming loop to stop at. Example:
  // 120000000 is written as ".12".
  if (frac == Fraction::Trimmed && f.nanosecond != 0) {
    std::string digits;
    AppendInt(digits, f.nanosecond, 9);
    while (digits.back() == '0') digits.pop_back();
    out.push_back('.');
    out += digits;
  }
  int32_t offset = t.Offset();
  if (offset == 0) {
    out.push_back('Z');
    return out;
  }
  // Whole minutes only, as the form allows no seconds.
  int32_t minutes = offset / 60;
  out.push_back(minutes < 0 ? '-' : '+');
  // The sign is already out, so both parts must be non-negative: -5400 seconds is -90 minutes,
  // written "-01:30".
  if (minutes < 0) minutes = -minutes;
  AppendInt(out, minutes / 60, 2);
  out.push_back(':');
  AppendInt(out, minutes % 60, 2);
  return out;
}

}  // namespace

Time Time::FromUnix(int64_t sec, int64_t nsec) {
  Time t;
  // nsec may be negative or exceed a second: FromUnix(0, -1) stores second -1 and 999999999
  // nanoseconds.
  t.sec_ = sec + FloorDiv(nsec, kNanos);
  t.nsec_ = static_cast<int32_t>(FloorMod(nsec, kNanos));
  return t;
}

Time Time::FromUnixNano(int64_t nsec) { return FromUnix(0, nsec); }

Time Time::FromTimePoint(std::chrono::system_clock::time_point tp) {
  return FromUnixNano(std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count());
}

Time Time::Date(int64_t year, int month, int64_t day, int64_t hour, int64_t minute, int64_t second, int64_t nsec,
                int32_t offset) {
  int64_t m0 = static_cast<int64_t>(month) - 1;
  // Month 0 gives m0 = -1, which is December of the year before. Days are then added to the first
  // of the month, so day 0 is the last day of the previous month.
  year += FloorDiv(m0, 12);
  int64_t days = DaysFromCivil(year, FloorMod(m0, 12) + 1, 1) + day - 1;
  Time t = FromUnix(days * kDay + hour * 3600 + minute * 60 + second - offset, nsec);
  t.offset_ = offset;
  return t;
}

int64_t Time::UnixNano() const {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // The one-second margin leaves room for nsec_ after the multiplication: kMax / kNanos is
  // 9223372036, so 9223372035 is the last second converted exactly.
  if (sec_ > kMax / kNanos - 1) return kMax;
  if (sec_ < kMin / kNanos + 1) return kMin;
  return sec_ * kNanos + nsec_;
}

std::chrono::system_clock::time_point Time::TimePoint() const {
  auto ns = std::chrono::nanoseconds(UnixNano());
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(ns));
}

Time Time::In(int32_t offset) const {
  Time t = *this;
  t.offset_ = offset;
  return t;
}

Time Time::Add(std::chrono::nanoseconds d) const {
  int64_t n = d.count();
  Time t = *this;
  t.sec_ += n / kNanos;
  // The remainder has the sign of n, so the sum lies between -1e9 and 2e9 and one carry or borrow
  // is enough. Example: 100 ns plus -200 ns gives -100, stored as 999999900 in the second before.
  int64_t ns = static_cast<int64_t>(nsec_) + n % kNanos;
  if (ns >= kNanos) {
    ++t.sec_;
    ns -= kNanos;
  } else if (ns < 0) {
    --t.sec_;
    ns += kNanos;
  }
  t.nsec_ = static_cast<int32_t>(ns);
  return t;
}

std::chrono::nanoseconds Time::Sub(const Time& o) const {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  int64_t secs = 0;
  int64_t scaled = 0;
  int64_t total = 0;
  if (__builtin_sub_overflow(sec_, o.sec_, &secs) || __builtin_mul_overflow(secs, kNanos, &scaled) ||
      __builtin_add_overflow(scaled, static_cast<int64_t>(nsec_) - o.nsec_, &total)) {
    // An overflow does not say in which direction, so the order of the two instants picks the
    // limit.
    return std::chrono::nanoseconds(Before(o) ? kMin : kMax);
  }
  return std::chrono::nanoseconds(total);
}

Time::Fields Time::Civil() const {
  int64_t local = sec_ + offset_;
  int64_t days = FloorDiv(local, kDay);
  int64_t secOfDay = local - days * kDay;
  Fields f{};
  CivilFromDays(days, f.year, f.month, f.day);
  f.hour = static_cast<int>(secOfDay / 3600);
  f.minute = static_cast<int>(secOfDay / 60 % 60);
  f.second = static_cast<int>(secOfDay % 60);
  f.nanosecond = nsec_;
  f.weekday = static_cast<int>(FloorMod(days + 4, 7));  // 1970-01-01 was a Thursday
  return f;
}

std::string FormatRFC3339UTC(const Time& t) { return RFC3339(t.UTC(), Fraction::None); }
std::string FormatRFC3339NanoUTC(const Time& t) { return RFC3339(t.UTC(), Fraction::Trimmed); }
std::string FormatRFC3339Nano(const Time& t) { return RFC3339(t, Fraction::Trimmed); }

Time Time::Local() const {
  std::optional<Zone> zone = LocalZone(*this);
  return In(zone ? zone->offset : 0);
}

// The one place that asks the system for the local zone.
std::optional<Zone> LocalZone(const Time& t) {
  time_t secs = static_cast<time_t>(t.Unix());
  struct tm local {};
  if (localtime_r(&secs, &local) == nullptr) return std::nullopt;
  // The abbreviation is copied into the Zone, since tm_zone points to storage owned by the C
  // library.
  return Zone{static_cast<int32_t>(local.tm_gmtoff), local.tm_zone != nullptr ? local.tm_zone : ""};
}

// weekday indexes the table directly, so it must be 0 to 6, as Civil produces it.
std::string_view ShortDayName(int weekday) { return detail::kShortDayNames[weekday]; }

std::string FormatHTTPDate(const Time& t) {
  Time::Fields f = t.UTC().Civil();
  std::string out;
  out.reserve(29);
  out += detail::kShortDayNames[f.weekday];
  out += ", ";
  AppendInt(out, f.day, 2);
  out.push_back(' ');
  out += detail::kShortMonthNames[f.month - 1];
  out.push_back(' ');
  AppendInt(out, f.year, 4);
  out.push_back(' ');
  AppendClock(out, f);
  out += " GMT";
  return out;
}

namespace detail {

int DaysIn(int month, int64_t year) {
  if (month == 2) return (year % 4 == 0 && (year % 100 != 0 || year % 400 == 0)) ? 29 : 28;
  // Odd months have 31 days up to July, and the added 1 flips that from August on: 7 is odd and
  // gives 31, 8 + 1 is odd and gives 31, 9 + 1 is even and gives 30.
  return 30 + ((month + (month > 7)) & 1);
}

}  // namespace detail
}  // namespace hv::gotime
