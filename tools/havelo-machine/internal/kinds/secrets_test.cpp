/*
 * Checks that a SecretSet bounds what it remembers and that scrubbing replaces remembered values
 * in plain bytes and throughout a command result. The first test drives age and eviction with a
 * fake clock; the second compares whole encoded results, so field order and untouched values count
 * too.
 */
#include "tools/havelo-machine/internal/kinds/secrets.h"

#include <gtest/gtest.h>

#include "base/json/json.h"

namespace hv::machine::kinds {
namespace {

using namespace std::chrono_literals;

TEST(SecretSet, KeepsValuesOfThreeBytesAtMost32AndRenewsOnAdd) {
  rt::FakeClock clock;
  SecretSet set(clock);
  set.Add({"ab", "abc"});
  EXPECT_EQ(set.List(), std::vector<std::string>{"abc"});

  for (int i = 0; i < 33; i++) {
    // A separate second for each value leaves no tie over which is oldest.
    clock.Advance(1s);
    set.Add({"value-" + std::to_string(i)});
    if (i == 20) {
      clock.Advance(1s);
      set.Add({"abc"});  // renewed: now newer than value-0 .. value-20
    }
  }
  auto list = set.List();
  // 34 distinct values went in, so the two oldest, value-0 and value-1, are gone; without its
  // renewal "abc" would have gone before value-1.
  EXPECT_EQ(list.size(), 32u);
  EXPECT_EQ(std::count(list.begin(), list.end(), "value-0"), 0);
  EXPECT_EQ(std::count(list.begin(), list.end(), "value-1"), 0);
  EXPECT_EQ(std::count(list.begin(), list.end(), "abc"), 1);

  // Old values are still scrubbed until the next Add prunes them.
  clock.Advance(13h);
  // value-3 is held too and is a prefix: replaced first, it would leave a stray "2".
  EXPECT_EQ(set.ScrubBytes("x value-32 y"), "x [vault value redacted] y");
  set.Add({"fresh"});
  EXPECT_EQ(set.List(), std::vector<std::string>{"fresh"});
}

TEST(SecretSet, ScrubsLongestFirstAndReachesEveryTextOfTheResult) {
  SecretSet empty;
  protocol::CommandResult untouched;
  // The number must keep its text: 1.50, not 1.5.
  untouched.result["n"] = json::Value::Number("1.50");
  EXPECT_EQ(json::Encode(empty.ScrubResult(untouched)),
            R"({"seq":0,"status":"","result":{"n":1.50},"durationMs":0})");

  SecretSet set;
  set.Add({"hunter2", "hunter22"});
  protocol::CommandResult r;
  r.seq = 4;
  r.status = "error";
  // The same secret sits in both fields, but only the message is scrubbed; the code stays as it
  // is.
  r.error = protocol::ErrorBody{"hunter2", "typed hunter22 then hunter2"};
  auto tree = json::Parse(R"({"nodes":[{"name":"hunter2","depth":3}],"list":["a hunter22"],"ok":true})");
  ASSERT_TRUE(tree.has_value());
  r.result["tree"] = *tree;
  r.durationMs = 7;
  EXPECT_EQ(
      json::Encode(set.ScrubResult(r)),
      R"({"seq":4,"status":"error","result":{"tree":{"nodes":[{"name":"[vault value redacted]","depth":3}],)"
      R"("list":["a [vault value redacted]"],"ok":true}},"error":{"code":"hunter2","message":"typed )"
      R"([vault value redacted] then [vault value redacted]"},"durationMs":7})");
  // A value found inside the marker is replaced there too.
  EXPECT_EQ(ScrubString("x hunter22", {"hunter22", "vault"}), "x [[vault value redacted] value redacted]");
}

}  // namespace
}  // namespace hv::machine::kinds
