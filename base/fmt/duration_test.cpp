/*
 * Checks ParseDuration against tables of accepted and rejected text, then checks that it reads
 * back what FormatDuration writes.
 */
#include <gtest/gtest.h>

#include <limits>

#include "base/fmt/fmt.h"

namespace hv::gofmt {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// The table covers signs, a dot with digits on one side only, units out of order and both micro
// characters. 9007199254740993 is 2^53 + 1, which a double cannot hold, so whole numbers must not
// pass through floating point. The last rows reach both ends of int64_t, singly and as sums of
// several units.
TEST(ParseDuration, Valid) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    std::string in;
    nanoseconds want;
  };
  const Case cases[] = {
      {"0", 0s},
      {"-0", 0s},
      {"+0", 0s},
      {"5s", 5s},
      {"+5s", 5s},
      {"-5s", -5s},
      {"5.0s", 5s},
      {"5.6s", 5600ms},
      {"5.s", 5s},
      {".5s", 500ms},
      {"1.004s", 1004ms},
      {"100.00100s", 100001ms},
      {"10ns", 10ns},
      {"11us", 11us},
      {"12\xC2\xB5s", 12us},  // micro sign
      {"12\xCE\xBCs", 12us},  // Greek mu
      {"13ms", 13ms},
      {"15m", 15min},
      {"16h", 16h},
      {"3h30m", 210min},
      {"10.5s4m", 4min + 10500ms},
      {"-2m3.4s", -(2min + 3400ms)},
      {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
      {"39h9m14.425s", 39h + 9min + 14425ms},
      {"52763797000ns", 52763797000ns},
      {"0.3333333333333333333h", 20min},
      {"0.830103483285477580700h", 49min + 48s + 372539827ns},
      {"9007199254740993ns", nanoseconds(9007199254740993)},
      {"9223372036854775807ns", nanoseconds(kMax)},
      {"9223372036854775.807us", nanoseconds(kMax)},
      {"9223372036s854ms775us807ns", nanoseconds(kMax)},
      {"-9223372036854775808ns", nanoseconds(kMin)},
      {"-9223372036s854ms775us808ns", nanoseconds(kMin)},
  };
  for (const auto& c : cases) {
    Result<nanoseconds> got = ParseDuration(c.in);
    // The error is read only if the assertion fails, since gtest skips the streamed text
    // otherwise. Stopping here keeps got-> below from reading a missing value.
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Message();
    EXPECT_EQ(got->count(), c.want.count()) << c.in;
  }
}

// Messages are compared in full, including how quotes and non-ASCII bytes are escaped. In "1s 2m"
// the unit is reported as "s " with its blank. In "9223372036854ms775us808ns" each part fits but
// the sum is 2^63, one too many, while "3000000h" is too large by itself.
TEST(ParseDuration, Errors) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", "time: invalid duration \"\""},
      {"3", "time: missing unit in duration \"3\""},
      {"-", "time: invalid duration \"-\""},
      {"s", "time: invalid duration \"s\""},
      {".", "time: invalid duration \".\""},
      {"-.", "time: invalid duration \"-.\""},
      {".s", "time: invalid duration \".s\""},
      {"+.s", "time: invalid duration \"+.s\""},
      {"1d", "time: unknown unit \"d\" in duration \"1d\""},
      {"1s 2m", "time: unknown unit \"s \" in duration \"1s 2m\""},
      {"1\xC2\xB5x", "time: unknown unit \"\\xc2\\xb5x\" in duration \"1\\xc2\\xb5x\""},
      {"\x85\x85", "time: invalid duration \"\\x85\\x85\""},
      {"\"1\"s", "time: invalid duration \"\\\"1\\\"s\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"9223372036854775.808us", "time: invalid duration \"9223372036854775.808us\""},
      {"9223372036854ms775us808ns", "time: invalid duration \"9223372036854ms775us808ns\""},
      {"-9223372036854775809ns", "time: invalid duration \"-9223372036854775809ns\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
      {"99999999999999999999s", "time: invalid duration \"99999999999999999999s\""},
  };
  for (const auto& c : cases) {
    Result<nanoseconds> got = ParseDuration(c.in);
    // An accepted input has no error to read, so the test must stop before error() is called.
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

TEST(ParseDuration, ReadsWhatFormatDurationWrites) {
  // The values sit on or near the changes of unit, such as 999 and 1000, and include zero,
  // negatives and both limits of int64_t. The smallest one checks that a magnitude of 2^63
  // survives both directions.
  const int64_t values[] = {0, 1, 999, 1000, 1500000, 999999999, 1000000001, 60000000000, 3723000000001,
                            -90000000000, 86400000000000, std::numeric_limits<int64_t>::max(),
                            std::numeric_limits<int64_t>::min()};
  for (int64_t v : values) {
    std::string text = FormatDuration(nanoseconds(v));
    Result<nanoseconds> back = ParseDuration(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(back->count(), v) << text;
  }
}

}  // namespace
}  // namespace hv::gofmt
