#include "base/flag/flag.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/fmt/fmt.h"

namespace hv::flag {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using Strings = std::vector<std::string>;

// One set with a flag of every kind; output is captured.
struct Fixture {
  std::string s = "def";
  bool b = false;
  bool verbose = false;
  int64_t n = 0;
  uint64_t u = 0;
  double f = 0;
  std::chrono::nanoseconds d{0};
  Strings list;
  std::string out;
  FlagSet fs{"prog"};

  Fixture() {
    fs.SetOutput([this](std::string_view t) { out += t; });
    fs.StringVar(&s, "s", "def", "a string");
    fs.BoolVar(&b, "b", false, "a bool");
    fs.BoolVar(&verbose, "v", false, "verbose");
    fs.BoolVar(&verbose, "verbose", false, "verbose");
    fs.IntVar(&n, "n", 0, "an int");
    fs.UintVar(&u, "u", 0, "a uint");
    fs.Float64Var(&f, "f", 0, "a float");
    fs.DurationVar(&d, "d", 0s, "a duration");
    fs.StringListVar(&list, "l", "repeatable");
  }
  // The fields that differ from their defaults, in one comparable text.
  std::string Changed() const {
    Strings parts;
    if (s != "def") parts.push_back("s=" + s);
    if (b) parts.push_back("b=true");
    if (verbose) parts.push_back("v=true");
    if (n != 0) parts.push_back(Sprintf("n=%d", n));
    if (u != 0) parts.push_back(Sprintf("u=%d", u));
    if (f != 0 || std::signbit(f)) parts.push_back("f=" + gofmt::FormatFloat(f, 'g', -1));
    if (d != 0s) parts.push_back(Sprintf("d=%v", d));
    if (!list.empty()) parts.push_back(Sprintf("l=%q", list));
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : " ") + p;
    return out;
  }
};

TEST(Parse, Values) {
  struct Case {
    Strings args;
    std::string want;  // fields that differ from the defaults
    Strings rest;
  };
  Case cases[] = {
      {{}, "", {}},
      {{"-s", "x"}, "s=x", {}},
      {{"--s=x"}, "s=x", {}},
      {{"-s="}, "s=", {}},
      {{"-s", "-b"}, "s=-b", {}},
      {{"-s=a=b"}, "s=a=b", {}},
      {{"-s=a", "-s=b"}, "s=b", {}},
      {{"-b"}, "b=true", {}},
      {{"-b=false", "-b=1", "-b=T"}, "b=true", {}},
      {{"-b=TRUE", "-b=False"}, "", {}},
      {{"-b", "false"}, "b=true", {"false"}},
      {{"-verbose"}, "v=true", {}},
      {{"--v"}, "v=true", {}},
      {{"-n", "-5"}, "n=-5", {}},
      {{"-n=+7"}, "n=7", {}},
      {{"-n=0x1F"}, "n=31", {}},
      {{"-n=017"}, "n=15", {}},
      {{"-n=0o17"}, "n=15", {}},
      {{"-n=0b101"}, "n=5", {}},
      {{"-n=1_000"}, "n=1000", {}},
      {{"-n=9223372036854775807"}, "n=9223372036854775807", {}},
      {{"-n=-9223372036854775808"}, "n=-9223372036854775808", {}},
      {{"-u=18446744073709551615"}, "u=18446744073709551615", {}},
      {{"-u", "0xff"}, "u=255", {}},
      {{"-f=1e3"}, "f=1000", {}},
      {{"-f=.5"}, "f=0.5", {}},
      {{"-f=1_000.25"}, "f=1000.25", {}},
      {{"-f=0x1p-2"}, "f=0.25", {}},
      {{"-f=-Inf"}, "f=-Inf", {}},
      {{"-f=infinity"}, "f=+Inf", {}},
      {{"-f=0x1.8p1"}, "f=3", {}},
      {{"-f=NaN"}, "f=NaN", {}},
      {{"-f=1e-400"}, "", {}},  // underflow reads as zero, no error
      {{"-f=4e-320"}, "f=4e-320", {}},
      {{"-d", "1m30s"}, "d=1m30s", {}},
      {{"-d=-1.5h"}, "d=-1h30m0s", {}},
      {{"-l", "a", "-l=b", "--l", "a"}, "l=[\"a\" \"b\" \"a\"]", {}},
      // Where the flags end.
      {{"-b", "x", "-n=1"}, "b=true", {"x", "-n=1"}},
      {{"--", "-b"}, "", {"-b"}},
      {{"-b", "--", "--"}, "b=true", {"--"}},
      {{"-", "-b"}, "", {"-", "-b"}},
      {{"", "-b"}, "", {"", "-b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Sprintf("%q", c.args));
    Fixture fx;
    ASSERT_TRUE(fx.fs.Parse(c.args).has_value()) << fx.out;
    EXPECT_EQ(fx.Changed(), c.want);
    EXPECT_EQ(fx.fs.Args(), c.rest);
    EXPECT_EQ(fx.out, "");
    EXPECT_TRUE(fx.fs.Parsed());
  }
}

TEST(Parse, Errors) {
  struct Case {
    Strings args;
    std::string want;
  };
  Case cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--x=1"}, "flag provided but not defined: -x"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-s"}, "flag needs an argument: -s"},
      {{"-b", "-n"}, "flag needs an argument: -n"},
      {{"-b=x"}, "invalid boolean value \"x\" for -b: parse error"},
      {{"-b="}, "invalid boolean value \"\" for -b: parse error"},
      {{"-n=abc"}, "invalid value \"abc\" for flag -n: parse error"},
      {{"-n", ""}, "invalid value \"\" for flag -n: parse error"},
      {{"-n=1.5"}, "invalid value \"1.5\" for flag -n: parse error"},
      {{"-n=0x"}, "invalid value \"0x\" for flag -n: parse error"},
      {{"-n=08"}, "invalid value \"08\" for flag -n: parse error"},
      {{"-n=1__0"}, "invalid value \"1__0\" for flag -n: parse error"},
      {{"-n=_1"}, "invalid value \"_1\" for flag -n: parse error"},
      {{"-n=9223372036854775808"}, "invalid value \"9223372036854775808\" for flag -n: value out of range"},
      {{"-n=-9223372036854775809"}, "invalid value \"-9223372036854775809\" for flag -n: value out of range"},
      {{"-u=-1"}, "invalid value \"-1\" for flag -u: parse error"},
      {{"-u=18446744073709551616"}, "invalid value \"18446744073709551616\" for flag -u: value out of range"},
      {{"-f=1e400"}, "invalid value \"1e400\" for flag -f: value out of range"},
      {{"-f=0x1"}, "invalid value \"0x1\" for flag -f: parse error"},
      {{"-f=1e"}, "invalid value \"1e\" for flag -f: parse error"},
      {{"-f=1._5"}, "invalid value \"1._5\" for flag -f: parse error"},
      {{"-f=-nan"}, "invalid value \"-nan\" for flag -f: parse error"},
      {{"-f= 1"}, "invalid value \" 1\" for flag -f: parse error"},
      {{"-d=abc"}, "invalid value \"abc\" for flag -d: parse error"},
      {{"-d=10"}, "invalid value \"10\" for flag -d: parse error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Sprintf("%q", c.args));
    Fixture fx;
    auto st = fx.fs.Parse(c.args);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), c.want);
    // The message, then the usage.
    EXPECT_EQ(fx.out.substr(0, c.want.size() + 21), c.want + "\nUsage of prog:\n  -b\t");
  }
}

TEST(Parse, HelpWhenNotDefined) {
  for (const Strings& args : {Strings{"-h"}, Strings{"-help"}, Strings{"--help"},
                              Strings{"-h=1"}, Strings{"-b", "--h", "-x"}}) {
    Fixture fx;
    auto st = fx.fs.Parse(args);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(IsExactly(st.error(), ErrHelp));
    EXPECT_EQ(st.error().Message(), "flag: help requested");
    EXPECT_EQ(fx.out.rfind("Usage of prog:\n", 0), 0u) << fx.out;
  }
  // A defined -h is an ordinary flag.
  FlagSet fs("p");
  bool* h = fs.Bool("h", false, "help");
  ASSERT_TRUE(fs.Parse({"-h"}).has_value());
  EXPECT_TRUE(*h);
}

TEST(Parse, CustomUsageAndSilentOutput) {
  FlagSet fs("p");
  fs.SetOutput(Discard);
  int calls = 0;
  fs.SetUsage([&] { ++calls; });
  ASSERT_FALSE(fs.Parse({"-nope"}).has_value());
  ASSERT_FALSE(fs.Parse({"-help"}).has_value());
  EXPECT_EQ(calls, 2);
}

// A custom value that refuses "bad" and counts what it is given.
class Level : public Value {
 public:
  explicit Level(bool isBool) : isBool_(isBool) {}
  Status Set(std::string_view text) override {
    if (text == "bad" || text == "true") return Errorf("unknown level %q", text);
    text_ = std::string(text);
    return Ok();
  }
  std::string String() const override { return text_; }
  bool IsBool() const override { return isBool_; }

 private:
  bool isBool_;
  std::string text_;
};

TEST(Parse, CustomValues) {
  Level lvl(false), flagLike(true);
  FlagSet fs("p");
  std::string out;
  fs.SetOutput([&](std::string_view t) { out += t; });
  fs.Var(lvl, "level", "the `level`");
  fs.Var(lvl, "L", "alias");
  fs.Var(flagLike, "q", "boolean-like");
  ASSERT_TRUE(fs.Parse({"-level", "warn", "-q=x", "rest"}).has_value());
  EXPECT_EQ(lvl.String(), "warn");
  EXPECT_EQ(flagLike.String(), "x");
  EXPECT_THAT(fs.Args(), ElementsAre("rest"));

  auto bad = fs.Parse({"-L=bad"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "invalid value \"bad\" for flag -L: unknown level \"bad\"");
  auto badBool = fs.Parse({"-q"});
  ASSERT_FALSE(badBool.has_value());
  EXPECT_EQ(badBool.error().Message(), "invalid boolean flag q: unknown level \"true\"");
}

TEST(FlagSet, LookupSetVisit) {
  FlagSet fs("p");
  std::string* name = fs.String("name", "x", "the name");
  int64_t* count = fs.Int("count", 3, "how many");
  double* ratio = fs.Float64("ratio", 0.5, "a ratio");
  ASSERT_TRUE(fs.Parse({"-count=4", "a", "b"}).has_value());
  EXPECT_EQ(*count, 4);
  EXPECT_EQ(fs.NArg(), 2u);
  EXPECT_EQ(fs.Arg(1), "b");
  EXPECT_EQ(fs.Arg(2), "");

  ASSERT_TRUE(fs.Set("name", "y").has_value());
  EXPECT_EQ(*name, "y");
  auto missing = fs.Set("nope", "1");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "no such flag -nope");
  EXPECT_FALSE(fs.Set("ratio", "x").has_value());
  EXPECT_EQ(*ratio, 0.5);

  const Flag* f = fs.Lookup("count");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->defValue, "3");
  EXPECT_EQ(f->value->String(), "4");
  EXPECT_EQ(fs.Lookup("other"), nullptr);

  Strings set, all;
  fs.Visit([&](const Flag& fl) { set.push_back(fl.name); });
  fs.VisitAll([&](const Flag& fl) { all.push_back(fl.name); });
  EXPECT_THAT(set, ElementsAre("count", "name"));
  EXPECT_THAT(all, ElementsAre("count", "name", "ratio"));
  EXPECT_EQ(fs.NFlag(), 2u);
}

TEST(FlagSet, PrintDefaults) {
  FlagSet fs("prog");
  std::string out;
  fs.SetOutput([&](std::string_view t) { out += t; });
  Level custom(false);
  fs.Bool("b", false, "a one-letter bool");
  fs.Bool("verbose", true, "more output");
  fs.Int("n", 7, "number of `items` to keep");
  fs.Int("z", 0, "zero int");
  fs.String("s", "hi there", "a string");
  fs.String("e", "", "empty string");
  fs.Duration("wait", 5s, "how long to wait");
  fs.Duration("poll", 0s, "poll interval");
  fs.Float64("ratio", 0.5, "first line\nsecond line");
  fs.Float64("big", 1e21, "large");
  fs.Uint("u", 0, "one `back quote");
  fs.StringList("allow", "repeat to allow more");
  fs.Var(custom, "level", "log level");
  fs.Bool("é", false, "non-ASCII letter");
  fs.Usage();
  EXPECT_EQ(out,
            "Usage of prog:\n"
            "  -allow value\n"
            "    \trepeat to allow more\n"
            "  -b\ta one-letter bool\n"
            "  -big float\n"
            "    \tlarge (default 1e+21)\n"
            "  -e string\n"
            "    \tempty string\n"
            "  -level value\n"
            "    \tlog level\n"
            "  -n items\n"
            "    \tnumber of items to keep (default 7)\n"
            "  -poll duration\n"
            "    \tpoll interval\n"
            "  -ratio float\n"
            "    \tfirst line\n"
            "    \tsecond line (default 0.5)\n"
            "  -s string\n"
            "    \ta string (default \"hi there\")\n"
            "  -u uint\n"
            "    \tone `back quote\n"
            "  -verbose\n"
            "    \tmore output (default true)\n"
            "  -wait duration\n"
            "    \thow long to wait (default 5s)\n"
            "  -z int\n"
            "    \tzero int\n"
            "  -\xC3\xA9\n"
            "    \tnon-ASCII letter\n");

  FlagSet unnamed("");
  std::string out2;
  unnamed.SetOutput([&](std::string_view t) { out2 += t; });
  unnamed.Usage();
  EXPECT_EQ(out2, "Usage:\n");
}

TEST(FlagSet, ExitOnError) {
  auto run = [](Strings args) {
    FlagSet fs("prog", ErrorHandling::ExitOnError);
    fs.Bool("b", false, "a bool");
    (void)fs.Parse(args);
    std::exit(7);  // not reached when Parse exits
  };
  EXPECT_EXIT(run({"-x"}), ::testing::ExitedWithCode(2),
              "flag provided but not defined: -x\nUsage of prog:\n  -b\ta bool\n");
  EXPECT_EXIT(run({"-help"}), ::testing::ExitedWithCode(0), "Usage of prog:");
  EXPECT_EXIT(run({"-b", "x"}), ::testing::ExitedWithCode(7), "");
}

TEST(FlagSet, RedefinitionAborts) {
  FlagSet fs("prog");
  fs.Bool("b", false, "a bool");
  EXPECT_DEATH(fs.Bool("b", true, "again"), "prog flag redefined: b");
  EXPECT_DEATH(fs.Int("-n", 0, ""), "flag \"-n\" begins with -");
  EXPECT_DEATH(fs.Int("a=b", 0, ""), "flag \"a=b\" contains =");
}

}  // namespace
}  // namespace hv::flag
