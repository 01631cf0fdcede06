// Wall-clock instants and their Go-style texts: RFC 3339 in the three forms
// the system writes, RFC 3339 parsing, and HTTP dates.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.h"

namespace hv::gotime {

// Time is an instant plus the zone offset it is shown in.
//
// The instant is whole seconds since 1970-01-01T00:00:00Z and a nanosecond
// count in [0, 1e9), so every year from 0000 to 9999 fits (a bare int64 of
// nanoseconds stops at 1678 and 2262). The offset is seconds east of UTC;
// 0 is UTC. A default Time is Go's zero time, 0001-01-01T00:00:00Z, which
// is also what Go programs write for an unset time.
class Time {
 public:
  Time() = default;

  static Time FromUnix(int64_t sec, int64_t nsec = 0);
  static Time FromUnixNano(int64_t nsec);
  static Time FromTimePoint(std::chrono::system_clock::time_point tp);
  // Date reads the wall-clock fields in the given offset. Out-of-range
  // fields carry over as in Go (month 13 is January of the next year).
  static Time Date(int64_t year, int month, int64_t day, int64_t hour, int64_t minute, int64_t second,
                   int64_t nsec = 0, int32_t offset = 0);

  int64_t Unix() const { return sec_; }
  int32_t Nanosecond() const { return nsec_; }
  // UnixNano saturates outside the years 1678-2262.
  int64_t UnixNano() const;
  // TimePoint saturates like UnixNano.
  std::chrono::system_clock::time_point TimePoint() const;
  int32_t Offset() const { return offset_; }

  // The same instant shown in UTC or at another offset.
  Time UTC() const { return In(0); }
  Time In(int32_t offset) const;
  // Local shows it at the local zone's offset of that instant (UTC when
  // the system cannot say), like Go's t.Local().
  Time Local() const;

  bool IsZero() const { return sec_ == kZeroUnix && nsec_ == 0; }
  // Instant comparisons; the offset plays no part.
  bool Equal(const Time& o) const { return sec_ == o.sec_ && nsec_ == o.nsec_; }
  bool Before(const Time& o) const { return sec_ < o.sec_ || (sec_ == o.sec_ && nsec_ < o.nsec_); }
  bool After(const Time& o) const { return o.Before(*this); }
  // Same instant and same offset, like Go's ==.
  friend bool operator==(const Time&, const Time&) = default;

  Time Add(std::chrono::nanoseconds d) const;
  // Sub is t - o, saturating at the limits of a nanosecond count.
  std::chrono::nanoseconds Sub(const Time& o) const;

  // The calendar fields as seen at the time's own offset.
  struct Fields {
    int64_t year;
    int month;    // 1-12
    int day;      // 1-31
    int hour, minute, second;
    int32_t nanosecond;
    int weekday;  // 0 is Sunday
  };
  Fields Civil() const;

 private:
  static constexpr int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z
  int64_t sec_ = kZeroUnix;
  int32_t nsec_ = 0;
  int32_t offset_ = 0;
};

// The local zone in force at an instant, from the system's zone rules (TZ
// and the zone files): its offset in seconds east of UTC and its
// abbreviation ("CET"). nullopt when the system cannot say.
struct Zone {
  int32_t offset = 0;
  std::string abbreviation;
};
std::optional<Zone> LocalZone(const Time& t);

// "Sun" to "Sat" for a weekday of Fields (0 is Sunday).
std::string_view ShortDayName(int weekday);

// "2006-01-02T15:04:05Z": UTC, whole seconds.
std::string FormatRFC3339UTC(const Time& t);
// "2006-01-02T15:04:05.123Z": UTC, nanoseconds with trailing zeros (and a
// bare dot) dropped.
std::string FormatRFC3339NanoUTC(const Time& t);
// "2006-01-02T17:04:05.123+02:00": the time's own offset ("Z" for UTC),
// fraction as in FormatRFC3339NanoUTC.
std::string FormatRFC3339Nano(const Time& t);

// ParseRFC3339 reads "2006-01-02T15:04:05Z" or with an offset "+07:00",
// with or without a fraction (digits past nine are ignored). The result
// keeps the offset. Errors read as Go's, e.g. `parsing time "x" as
// "2006-01-02T15:04:05Z07:00": cannot parse "x" as "2006"`.
Result<Time> ParseRFC3339(std::string_view s);

// FormatHTTPDate writes the IMF-fixdate form, "Mon, 02 Jan 2006 15:04:05 GMT".
std::string FormatHTTPDate(const Time& t);
// ParseHTTPDate accepts IMF-fixdate, RFC 850 ("Monday, 02-Jan-06 15:04:05
// GMT") and asctime ("Mon Jan  2 15:04:05 2006"); the result is in UTC,
// and a zone name in the RFC 850 form is read as UTC too.
// On failure the error is the one for the asctime form, as Go reports it.
Result<Time> ParseHTTPDate(std::string_view s);

}  // namespace hv::gotime
