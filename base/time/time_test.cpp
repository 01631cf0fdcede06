/*
 * Checks the formatting, parsing, arithmetic and local-zone behaviour of the Time type against
 * fixed instants. Most tests walk a table of cases, turning each row into a Time or a string and
 * comparing the result with literals, so an exact string, error text included, is part of what is
 * promised. Results that may fail are tested with ASSERT before their value or error is read,
 * since reading the wrong side would be invalid. The zone tests change the process-wide TZ
 * variable, so their fixture saves it before each test and restores it afterwards.
 */
#include "base/time/time.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <limits>

#include "base/fmt/fmt.h"

namespace hv::gotime {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

constexpr int64_t kRef = 1136214245;  // 2006-01-02T15:04:05Z

// Each instant goes through three formatters. The first converts to UTC and drops the fraction,
// the second converts to UTC and keeps it, and the third keeps the fraction and the time's own
// offset. Trailing zeros of a fraction are cut, so 120000000 ns prints as .12, and a zero fraction
// prints no dot at all.
TEST(Time, FormatsRFC3339) {
  struct Case {
    Time t;
    std::string utc, nanoUTC, nano;
  };
  // The rows cover the edges of the range. One nanosecond before 1970 must round down to 23:59:59
  // with 999999999 ns, not up to the epoch. An offset of -(5 * 3600 + 30 * 60) moves 15:04:05 back
  // to 09:34:05 and prints as -05:30. Years below 0 get a sign before four digits, and years above
  // 9999 simply grow wider.
  const Case cases[] = {
      {Time::FromUnix(kRef), "2006-01-02T15:04:05Z", "2006-01-02T15:04:05Z", "2006-01-02T15:04:05Z"},
      {Time::FromUnix(kRef, 123456789), "2006-01-02T15:04:05Z", "2006-01-02T15:04:05.123456789Z",
       "2006-01-02T15:04:05.123456789Z"},
      {Time::FromUnix(kRef, 120000000).In(7200), "2006-01-02T15:04:05Z", "2006-01-02T15:04:05.12Z",
       "2006-01-02T17:04:05.12+02:00"},
      {Time::FromUnix(kRef, 1).In(-(5 * 3600 + 30 * 60)), "2006-01-02T15:04:05Z",
       "2006-01-02T15:04:05.000000001Z", "2006-01-02T09:34:05.000000001-05:30"},
      {Time(), "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {Time::FromUnix(0), "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {Time::FromUnixNano(-1), "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.999999999Z",
       "1969-12-31T23:59:59.999999999Z"},
      {Time::FromUnix(1709208000), "2024-02-29T12:00:00Z", "2024-02-29T12:00:00Z", "2024-02-29T12:00:00Z"},
      {Time::FromUnix(253402300799), "9999-12-31T23:59:59Z", "9999-12-31T23:59:59Z", "9999-12-31T23:59:59Z"},
      {Time::Date(0, 1, 1, 0, 0, 0), "0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z"},
      {Time::Date(-1, 1, 1, 0, 0, 0), "-0001-01-01T00:00:00Z", "-0001-01-01T00:00:00Z",
       "-0001-01-01T00:00:00Z"},
      {Time::Date(10000, 1, 1, 0, 0, 0), "10000-01-01T00:00:00Z", "10000-01-01T00:00:00Z",
       "10000-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339UTC(c.t), c.utc);
    EXPECT_EQ(FormatRFC3339NanoUTC(c.t), c.nanoUTC);
    EXPECT_EQ(FormatRFC3339Nano(c.t), c.nano);
  }
}

// The expected seconds are those of the instant, so the offset is subtracted from the written wall
// clock: 15:04:05+07:00 is 08:04:05 in UTC, or kRef - 25200, and 15:04:05-05:30 is kRef + 19800.
// The offset itself is kept on the parsed time and checked separately.
TEST(Time, ParsesRFC3339) {
  struct Case {
    std::string in;
    int64_t sec;
    int32_t nsec, offset;
  };
  // A comma is accepted in place of the dot before a fraction. An offset of 24 hours is still in
  // range, although an hour of 24 in the time of day is not. Both +00:00 and -00:00 give offset 0,
  // the same as Z.
  const Case cases[] = {
      {"2006-01-02T15:04:05Z", kRef, 0, 0},
      {"2006-01-02T15:04:05.123456789+07:00", kRef - 7 * 3600, 123456789, 7 * 3600},
      {"2006-01-02T15:04:05.5-05:30", kRef + 5 * 3600 + 1800, 500000000, -(5 * 3600 + 1800)},
      {"2006-01-02T15:04:05,5Z", kRef, 500000000, 0},
      {"2006-01-02T15:04:05.1234567891234Z", kRef, 123456789, 0},  // digits past nine ignored
      {"2006-01-02T15:04:05+00:00", kRef, 0, 0},
      {"2006-01-02T15:04:05-00:00", kRef, 0, 0},
      {"2006-01-02T15:04:05+24:00", kRef - 86400, 0, 86400},
      {"2006-01-02T5:04:05Z", kRef - 10 * 3600, 0, 0},  // one-digit hour
      {"1970-01-01T00:00:00Z", 0, 0, 0},
      {"2024-02-29T12:00:00Z", 1709208000, 0, 0},
      {"9999-12-31T23:59:59.999999999Z", 253402300799, 999999999, 0},
  };
  for (const auto& c : cases) {
    Result<Time> got = ParseRFC3339(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Message();
    EXPECT_EQ(got->Unix(), c.sec) << c.in;
    EXPECT_EQ(got->Nanosecond(), c.nsec) << c.in;
    EXPECT_EQ(got->Offset(), c.offset) << c.in;
  }
  // The zero time has to survive parsing. Equality also compares offsets, so the second check
  // shows that a parsed Z gives the same offset as a default Time.
  Result<Time> zero = ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(zero.has_value());
  EXPECT_TRUE(zero->IsZero());
  EXPECT_EQ(*zero, Time());
}

TEST(Time, RFC3339Errors) {
  // Shared middle part of the messages for input that does not fit the layout. Range errors and
  // extra text use shorter messages without it.
  const std::string as = " as \"2006-01-02T15:04:05Z07:00\": cannot parse ";
  struct Case {
    std::string in, want;
  };
  // A layout error quotes the input from the point where reading stopped, then the layout element
  // expected there: in 2006-1-02 the month needs two digits, so the rest starts at "1-02". A dot
  // with no digits after it is not taken as a fraction and fails as a zone. The day is checked
  // against its month and year, so 29 February fails in 2023 but parses in 2024. Bytes outside
  // ASCII are quoted as \x escapes.
  const Case cases[] = {
      {"", "parsing time \"\"" + as + "\"\" as \"2006\""},
      {"06-01-02T15:04:05Z", "parsing time \"06-01-02T15:04:05Z\"" + as + "\"06-01-02T15:04:05Z\" as \"2006\""},
      {"2006-1-02T15:04:05Z", "parsing time \"2006-1-02T15:04:05Z\"" + as + "\"1-02T15:04:05Z\" as \"01\""},
      {"2006-01-02", "parsing time \"2006-01-02\"" + as + "\"\" as \"T\""},
      {"2006-01-02 15:04:05Z", "parsing time \"2006-01-02 15:04:05Z\"" + as + "\" 15:04:05Z\" as \"T\""},
      {"2006-01-02T15:04:05", "parsing time \"2006-01-02T15:04:05\"" + as + "\"\" as \"Z07:00\""},
      {"2006-01-02T15:04:05z", "parsing time \"2006-01-02T15:04:05z\"" + as + "\"z\" as \"Z07:00\""},
      {"2006-01-02T15:04:05.Z", "parsing time \"2006-01-02T15:04:05.Z\"" + as + "\".Z\" as \"Z07:00\""},
      {"2006-01-02T15:04:05+0700", "parsing time \"2006-01-02T15:04:05+0700\"" + as + "\"+0700\" as \"Z07:00\""},
      {"2006-13-02T15:04:05Z", "parsing time \"2006-13-02T15:04:05Z\": month out of range"},
      {"2006-00-02T15:04:05Z", "parsing time \"2006-00-02T15:04:05Z\": month out of range"},
      {"2006-01-02T24:00:00Z", "parsing time \"2006-01-02T24:00:00Z\": hour out of range"},
      {"2006-01-02T15:60:05Z", "parsing time \"2006-01-02T15:60:05Z\": minute out of range"},
      {"2006-01-02T15:04:60Z", "parsing time \"2006-01-02T15:04:60Z\": second out of range"},
      {"2006-01-02T15:04:05+25:00", "parsing time \"2006-01-02T15:04:05+25:00\": time zone offset hour out of range"},
      {"2006-01-02T15:04:05+01:61", "parsing time \"2006-01-02T15:04:05+01:61\": time zone offset minute out of range"},
      {"2023-02-29T00:00:00Z", "parsing time \"2023-02-29T00:00:00Z\": day out of range"},
      {"2006-04-31T00:00:00Z", "parsing time \"2006-04-31T00:00:00Z\": day out of range"},
      {"2006-01-00T00:00:00Z", "parsing time \"2006-01-00T00:00:00Z\": day out of range"},
      {"2006-01-02T15:04:05Zjunk", "parsing time \"2006-01-02T15:04:05Zjunk\": extra text: \"junk\""},
      {"2006-01-02T15:04:05+07:00:00", "parsing time \"2006-01-02T15:04:05+07:00:00\": extra text: \":00\""},
      {"2006-01-02T15:04:05Z\xC2\xB5", "parsing time \"2006-01-02T15:04:05Z\\xc2\\xb5\": extra text: \"\\xc2\\xb5\""},
  };
  for (const auto& c : cases) {
    Result<Time> got = ParseRFC3339(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

// The comparison uses ==, which also looks at the offset, so a round trip that kept the instant
// but lost the zone would fail here. The offset 34200 is +09:30, which covers zones that are not
// whole hours.
TEST(Time, RFC3339RoundTrip) {
  const Time times[] = {Time(), Time::FromUnix(kRef, 123456789).In(3600), Time::FromUnixNano(-1),
                        Time::FromUnix(253402300799, 10).In(-7 * 3600), Time::FromUnix(0, 1).In(34200)};
  for (const Time& t : times) {
    Result<Time> back = ParseRFC3339(FormatRFC3339Nano(t));
    ASSERT_TRUE(back.has_value()) << FormatRFC3339Nano(t);
    EXPECT_EQ(*back, t) << FormatRFC3339Nano(t);
  }
}

// HTTP dates are written in GMT with whole seconds: the 999 ns disappear, and a time viewed at
// +01:00 prints the same text as it would in UTC.
TEST(Time, HTTPDates) {
  EXPECT_EQ(FormatHTTPDate(Time::FromUnix(kRef, 999)), "Mon, 02 Jan 2006 15:04:05 GMT");
  EXPECT_EQ(FormatHTTPDate(Time::FromUnix(784111777).In(3600)), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(FormatHTTPDate(Time::FromUnix(0)), "Thu, 01 Jan 1970 00:00:00 GMT");

  struct Case {
    std::string in;
    int64_t sec;
  };
  // The same instant is given in the three HTTP forms: the usual one, the one with a full weekday
  // and two-digit year, and the C asctime one. Two-digit years 94, 70 and 06 must be read as 1994,
  // 1970 and 2006. The asctime day may be padded with a space or not, and 12 January is ten days
  // after kRef.
  const Case cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"Sun Nov 6 08:49:37 1994", 784111777},
      {"sun, 06 nov 1994 08:49:37 GMT", 784111777},  // names in any case
      {"Fri, 06 Nov 1994 08:49:37 GMT", 784111777},  // the weekday is not checked
      {"Sunday, 06-Nov-94 08:49:37 PST", 784111777},  // zone names read as UTC
      {"Thursday, 01-Jan-70 00:00:00 GMT", 0},
      {"Monday, 02-Jan-06 15:04:05 UTC", kRef},
      {"Mon Jan 12 15:04:05 2006", kRef + 10 * 86400},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
  };
  for (const auto& c : cases) {
    Result<Time> got = ParseHTTPDate(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Message();
    EXPECT_EQ(got->Unix(), c.sec) << c.in;
    EXPECT_EQ(got->Offset(), 0) << c.in;
  }

  struct Bad {
    std::string in, want;
  };
  // When no form fits, the message is about the asctime layout, even for input that looks like
  // another form. With UTC in place of GMT, the first form is refused and the text is reported as
  // failing at the comma, where asctime has a space.
  const std::string as = " as \"Mon Jan _2 15:04:05 2006\": cannot parse ";
  const Bad bad[] = {
      {"garbage", "parsing time \"garbage\"" + as + "\"garbage\" as \"Mon\""},
      {"Sun, 06 Nov 1994 08:49:37 UTC",
       "parsing time \"Sun, 06 Nov 1994 08:49:37 UTC\"" + as + "\", 06 Nov 1994 08:49:37 UTC\" as \" \""},
      {"Sun Nov 31 08:49:37 1994", "parsing time \"Sun Nov 31 08:49:37 1994\": day out of range"},
      {"", "parsing time \"\"" + as + "\"\" as \"Mon\""},
  };
  for (const auto& c : bad) {
    Result<Time> got = ParseHTTPDate(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

TEST(Time, ArithmeticAndFields) {
  // Starting half a second past kRef makes both additions cross a second. 500 ms + 600 ms carries
  // into the next second with 100 ms left, and 500 ms - 600 ms borrows from the previous one,
  // leaving 900 ms.
  Time t = Time::FromUnix(kRef, 500000000);
  EXPECT_EQ(t.Add(600ms), Time::FromUnix(kRef + 1, 100000000));
  EXPECT_EQ(t.Add(-600ms), Time::FromUnix(kRef - 1, 900000000));
  EXPECT_EQ(t.Add(-24h).Sub(t), -24h);
  EXPECT_EQ(Time::FromUnix(kRef).Sub(Time::FromUnix(kRef - 1, 999999999)), 1ns);
  // Far apart instants saturate instead of wrapping.
  EXPECT_EQ(Time::FromUnix(253402300799).Sub(Time()).count(), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(Time().Sub(Time::FromUnix(253402300799)).count(), std::numeric_limits<int64_t>::min());
  // Year 1 lies about 6.2e19 ns before 1970, while an int64_t reaches only about 9.2e18, so the
  // count stops at the minimum.
  EXPECT_EQ(Time().UnixNano(), std::numeric_limits<int64_t>::min());

  EXPECT_TRUE(t.Before(t.Add(1ns)));
  EXPECT_TRUE(t.Add(1ns).After(t));
  // Equal compares instants alone, while == also compares offsets. Code that wants to know whether
  // two times are the same moment needs Equal.
  EXPECT_TRUE(t.Equal(t.In(3600)));
  EXPECT_FALSE(t == t.In(3600));
  EXPECT_FALSE(t.IsZero());
  EXPECT_TRUE(Time().IsZero());

  // The cast fixes the type at nanoseconds whatever the resolution of the system clock, so the
  // comparison after the round trip is exact.
  auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  EXPECT_EQ(Time::FromTimePoint(now).TimePoint(), now);
  EXPECT_EQ(Time::FromUnix(kRef, 5).UnixNano(), kRef * 1000000000 + 5);

  // Seven hours west, 15:04 becomes 08:04 on the same day, so the hour shows that the fields
  // follow the offset.
  Time::Fields f = Time::FromUnix(kRef).In(-7 * 3600).Civil();
  EXPECT_EQ(f.year, 2006);
  EXPECT_EQ(f.month, 1);
  EXPECT_EQ(f.day, 2);
  EXPECT_EQ(f.hour, 8);
  EXPECT_EQ(f.weekday, 1);  // Monday

  // Date carries out-of-range fields over, and reads the wall clock at
  // the given offset.
  EXPECT_EQ(FormatRFC3339Nano(Time::Date(2006, 13, 1, 0, 0, 0)), "2007-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339Nano(Time::Date(2006, 1, 32, 0, 0, 0)), "2006-02-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339Nano(Time::Date(2006, 1, 1, -1, 0, 0)), "2005-12-31T23:00:00Z");
  EXPECT_EQ(FormatRFC3339Nano(Time::Date(2006, 1, 1, 0, 0, 0, -1)), "2005-12-31T23:59:59.999999999Z");
  EXPECT_EQ(Time::Date(2006, 1, 2, 17, 4, 5, 0, 7200).Unix(), kRef);
}

// Sets TZ for one test and puts the previous one back.
class LocalZoneTest : public ::testing::Test {
 protected:
  // The value is copied because the pointer from getenv may stop being valid once setenv changes
  // the variable.
  void SetUp() override {
    const char* tz = getenv("TZ");
    if (tz != nullptr) saved_ = tz;
  }
  // A TZ that was not set is removed again rather than set to an empty string, since the two can
  // select different zones. The final tzset makes the C library read the restored value, otherwise
  // later tests could still run in the zone of this one.
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  static void UseZone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  // Empty when TZ was not set at all, which TearDown tells apart from a TZ set to an empty string.
  std::optional<std::string> saved_;
};

// In a POSIX zone string the sign is reversed, so CET-1 is one hour east of UTC. Summer time runs
// from the last Sunday of March to the last Sunday of October, and ends at 03:00 summer time. In
// 2006 that is 01:00 UTC on 29 October, or 1162083600.
TEST_F(LocalZoneTest, OffsetAndAbbreviationAtEachInstant) {
  // Central European rules, written out so that no zone file is needed.
  UseZone("CET-1CEST,M3.5.0,M10.5.0/3");
  struct Case {
    int64_t at;
    int32_t offset;
    std::string abbreviation, local, shortDay;
  };
  const Case cases[] = {
      {kRef, 3600, "CET", "2006-01-02T16:04:05+01:00", "Mon"},
      {1151848800, 7200, "CEST", "2006-07-02T16:00:00+02:00", "Sun"},
      // The last second of summer time and the first of winter time.
      {1162083599, 7200, "CEST", "2006-10-29T02:59:59+02:00", "Sun"},
      {1162083600, 3600, "CET", "2006-10-29T02:00:00+01:00", "Sun"},
  };
  for (const Case& c : cases) {
    Time t = Time::FromUnix(c.at);
    std::optional<Zone> zone = LocalZone(t);
    ASSERT_TRUE(zone.has_value()) << c.at;
    EXPECT_EQ(zone->offset, c.offset) << c.at;
    EXPECT_EQ(zone->abbreviation, c.abbreviation) << c.at;
    EXPECT_EQ(FormatRFC3339Nano(t.Local()), c.local) << c.at;
    // Local changes how the time is shown, not which instant it is.
    EXPECT_TRUE(t.Local().Equal(t));
    EXPECT_EQ(ShortDayName(t.Local().Civil().weekday), c.shortDay) << c.at;
  }

  // Switching zones again within one test shows that the new zone is picked up. A local offset of
  // zero prints as Z, not as +00:00.
  UseZone("UTC0");
  EXPECT_EQ(FormatRFC3339Nano(Time::FromUnix(kRef, 5).Local()), "2006-01-02T15:04:05.000000005Z");
}

}  // namespace
}  // namespace hv::gotime
