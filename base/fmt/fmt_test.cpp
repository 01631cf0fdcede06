/*
 * Pins the exact text that the formatting, quoting, float and duration functions produce. The
 * Sprintf tests keep result and expected text side by side in a table and compare them in one
 * loop, while the other tests call one function per expectation. Nothing is shared between tests,
 * so a row can be added or moved freely. The expected strings are byte exact, including padding,
 * escapes and the texts reported for missing arguments.
 */
#include "base/fmt/fmt.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace hv::gofmt {
namespace {

using namespace std::chrono_literals;

TEST(Sprintf, GoVerbs) {
  struct Case {
    std::string got, want;
  };
  std::vector<std::string> list{"a", "b c"};
  // Width and precision count code points, not bytes: "héllo" cut to 2 gives "hé", which is three
  // bytes. In %05d the sign takes one of the five places, so -42 becomes -0042.
  Case cases[] = {
      {Sprintf("%d|%5d|%-5d|%05d", 42, 42, 42, -42), "42|   42|42   |-0042"},
      {Sprintf("%x %X %#x %o", 255, 255, 255, 8), "ff FF 0xff 10"},
      {Sprintf("%v %t", true, false), "true false"},
      {Sprintf("%s|%10s|%-4s|%.2s", "hi", "hi", "hi", "héllo"), "hi|        hi|hi  |hé"},
      {Sprintf("%3s|", "é"), "  é|"},
      {Sprintf("%q", "a\"b\\c\n\x01\xff"), "\"a\\\"b\\\\c\\n\\x01\\xff\""},
      {Sprintf("%q", "\u00e9\u2028"), "\"\u00e9\\u2028\""},
      {Sprintf("%x", std::string("\x01\xab")), "01ab"},
      {Sprintf("%v %q", list, list), "[a b c] [\"a\" \"b c\"]"},
      {Sprintf("%v", 1.0), "1"},
      {Sprintf("%v %v %v", 1e6, 123456.0, 1e-5), "1e+06 123456 1e-05"},
      {Sprintf("%.2f %f %g", 3.14159, 1.5, 0.0001), "3.14 1.500000 0.0001"},
      {Sprintf("%v", 5min), "5m0s"},
      {Sprintf("%d%%", 50), "50%"},
      {Sprintf("%d"), "%!d(MISSING)"},
      {Sprintf("%c", 0x263A), "\u263A"},
      {Sprintf("%-32s|", "x"), "x                               |"},
      {Sprintf("%.2000s", std::string(3000, 'a')), std::string(2000, 'a')},
      {Sprintf("%v", uint64_t{18446744073709551615ULL}), "18446744073709551615"},
      {Sprintf("%d", std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
  };
  // The formatting calls have run by now, while the array was built; a failure here shows the two
  // texts but not the format string.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Sprintf, RunesAndBadBytes) {
  struct Case {
    std::string got, want;
  };
  // The same out-of-range integer differs by verb: -1 is U+FFFD under %c, but its 64-bit two's
  // complement under %U.
  Case cases[] = {
      // A bad byte is one code point when padding and cutting.
      {Sprintf("%3s|", "\xff"), "  \xff|"},
      {Sprintf("%.1s|", "\xff\xfe"), "\xff|"},
      {Sprintf("%.2s|", "\xe2\x82\xac\x80\x80"), "\xe2\x82\xac\x80|"},
      {Sprintf("%c|%c|%c", -1, 0x110000, 0xD800), "\uFFFD|\uFFFD|\uFFFD"},
      {Sprintf("%q %q %q %q", 'x', '\'', '"', 7), "'x' '\\'' '\"' '\\a'"},
      {Sprintf("%q %q", 0x263A, 0x2028), "'\u263A' '\\u2028'"},
      {Sprintf("%U %U", 0x1F600, 0x41), "U+1F600 U+0041"},
      {Sprintf("%U", -1), "U+FFFFFFFFFFFFFFFF"},
      {Sprintf("%#q|%#q|%#q", "ab", "a`b", "tab\there"), "`ab`|\"a`b\"|`tab\there`"},
      {Sprintf("%#q|%#q", "\xff", "\uFEFF"), "\"\\xff\"|\"\\ufeff\""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Quote, GoRules) {
  EXPECT_EQ(Quote(""), "\"\"");
  EXPECT_EQ(Quote("tab\there"), "\"tab\\there\"");
  EXPECT_EQ(Quote("\x7f\xc3"), "\"\\x7f\\xc3\"");
  EXPECT_EQ(Quote("\u00a0"), "\"\\u00a0\"");
  EXPECT_EQ(Quote("日本"), "\"日本\"");
  EXPECT_EQ(QuoteASCII("日"), "\"\\u65e5\"");
  EXPECT_EQ(Quote("\U0001F600"), "\"\U0001F600\"");
  // Unassigned and format code points are escaped too.
  EXPECT_EQ(Quote("\u0378\u0890\U000E0001"), "\"\\u0378\\u0890\\U000e0001\"");
  EXPECT_EQ(QuoteRune(0x110000), "'\uFFFD'");
}

TEST(FormatFloat, ShortestAndFixed) {
  EXPECT_EQ(FormatFloatV(0.1), "0.1");
  EXPECT_EQ(FormatFloatV(-0.0), "-0");
  // Exponent 6 switches to the e form, whereas 123456 (exponent 5) stays plain in the Sprintf
  // table.
  EXPECT_EQ(FormatFloatV(1234567.0), "1.234567e+06");
  EXPECT_EQ(FormatFloatV(std::nan("")), "NaN");
  EXPECT_EQ(FormatFloatV(-INFINITY), "-Inf");
  // Precision -1 asks for the fewest digits that identify the value; 'f' still forbids an
  // exponent, so zeros fill the places.
  EXPECT_EQ(FormatFloat(1e21, 'f', -1), "1000000000000000000000");
  EXPECT_EQ(FormatFloat(2.5, 'e', -1), "2.5e+00");
  // The double nearest to 1.005 lies slightly below it, so two places round down.
  EXPECT_EQ(FormatFloat(1.005, 'f', 2), "1.00");
}

TEST(FormatDuration, GoText) {
  EXPECT_EQ(FormatDuration(0s), "0s");
  EXPECT_EQ(FormatDuration(24h), "24h0m0s");
  EXPECT_EQ(FormatDuration(1500ms), "1.5s");
  EXPECT_EQ(FormatDuration(750ms), "750ms");
  EXPECT_EQ(FormatDuration(1500us), "1.5ms");
  EXPECT_EQ(FormatDuration(2us), "2\u00b5s");
  EXPECT_EQ(FormatDuration(-90s), "-1m30s");
  // 3723 s is 3600 + 120 + 3, and the last nanosecond must survive as nine decimals.
  EXPECT_EQ(FormatDuration(std::chrono::nanoseconds(3723000000001)), "1h2m3.000000001s");
}

}  // namespace
}  // namespace hv::gofmt
