// The FullControl time box against a driven clock, the policy in force and
// the tier names.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/fs/dirs.h"
#include "base/rt/clock.h"
#include "tools/havelo-machine/internal/policy/policy.h"

namespace hv::machine::policy {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// ns lets a case sit one nanosecond short of a boundary; the other arguments are read as UTC.
rt::WallTime At(int64_t y, int mo, int64_t d, int64_t h, int64_t mi, int64_t s, int64_t ns = 0) {
  return gotime::Time::Date(y, mo, d, h, mi, s, ns).TimePoint();
}

// Nothing is validated here, so a test can build a half-set or reversed box. Every other field
// keeps its initial value, which leaves the tier and the allow patterns empty.
Policy Boxed(std::string since, std::string until) {
  Policy p;
  p.fullControlSince = std::move(since);
  p.fullControlUntil = std::move(until);
  return p;
}

// The end is exclusive: one nanosecond before 16:00:00 is still active, 16:00:00 itself is
// expired. The start has slack of two minutes, so 11:58:00 is active and 11:57:59.999999999 is
// not.
TEST(FullControlAt, BoundariesOfAFourHourBox) {
  const Policy p = Boxed("2025-06-01T12:00:00Z", "2025-06-01T16:00:00Z");
  const std::string movedBack =
      "the machine clock is earlier than the moment FullControl was opened (the clock moved back)";
  struct Case {
    rt::WallTime now;
    bool active;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {At(2025, 6, 1, 11, 57, 59), false, movedBack},
      {At(2025, 6, 1, 11, 57, 59, 999999999), false, movedBack},
      {At(2025, 6, 1, 11, 58, 0), true, ""},  // exactly the 2 minutes of early start
      {At(2025, 6, 1, 11, 58, 30), true, ""},
      {At(2025, 6, 1, 12, 0, 0), true, ""},
      {At(2025, 6, 1, 15, 59, 59, 999999999), true, ""},
      {At(2025, 6, 1, 16, 0, 0), false, "expired"},
      {At(2026, 1, 1, 0, 0, 0), false, "expired"},
      // The floor is tested before the moved-back rule.
      {At(2024, 12, 31, 23, 59, 59), false, "the machine clock is unusable (before 2025-01-01)"},
  };
  rt::FakeClock clock;
  for (const Case& c : cases) {
    clock.Set(c.now);
    FullControlState st = p.FullControlAt(clock);
    // Some cases differ by a single nanosecond, so the label keeps the fraction to tell them apart
    // on failure.
    const std::string when = gotime::FormatRFC3339NanoUTC(gotime::Time::FromTimePoint(c.now));
    EXPECT_TRUE(st.Configured) << when;
    EXPECT_EQ(st.Active, c.active) << when;
    EXPECT_EQ(st.Reason, c.reason) << when;
    // Both ends are reported in every case, also when the box has expired or the clock is below
    // the floor.
    EXPECT_EQ(gotime::FormatRFC3339UTC(st.Since), "2025-06-01T12:00:00Z");
    EXPECT_EQ(gotime::FormatRFC3339UTC(st.Until), "2025-06-01T16:00:00Z");
    // With no tier name and no allow patterns, the name falls back to Standard whenever the box is
    // inactive.
    EXPECT_EQ(p.TierAt(clock), c.active ? "FullControl" : "Standard") << when;
  }
}

TEST(FullControlAt, NotConfiguredInvalidAndTooLong) {
  const gotime::Time noon = gotime::Time::Date(2025, 6, 1, 12, 0, 0);
  // An empty Reason with Configured false separates a box that was never opened from one that is
  // refused or expired.
  FullControlState none = Policy().FullControlAt(noon);
  EXPECT_FALSE(none.Configured);
  EXPECT_FALSE(none.Active);
  EXPECT_TRUE(none.Reason.empty());
  EXPECT_TRUE(none.Since.IsZero());

  // One field is enough to count as configured. The reason is the validation message behind
  // "invalid: ", and the times stay zero even though Since alone would parse.
  FullControlState half = Boxed("2025-06-01T12:00:00Z", "").FullControlAt(noon);
  EXPECT_TRUE(half.Configured);
  EXPECT_FALSE(half.Active);
  EXPECT_EQ(half.Reason, "invalid: policy: fullControlSince and fullControlUntil go together");
  EXPECT_TRUE(half.Since.IsZero());

  // Noon is also the end of this reversed box, so the expected text shows that the order of the
  // two ends is checked before expiry.
  FullControlState backwards = Boxed("2025-06-01T16:00:00Z", "2025-06-01T12:00:00Z").FullControlAt(noon);
  EXPECT_EQ(backwards.Reason, "invalid: policy: fullControlUntil must be after fullControlSince");

  // A full 24-hour box read during its early start would run longer than
  // 24 hours from now.
  const Policy day = Boxed("2025-06-01T12:00:00Z", "2025-06-02T12:00:00Z");
  // At 11:59 the box has 24h1m left, over the limit, although the two minutes of slack would admit
  // it. At noon exactly 24h remain, which is accepted.
  FullControlState early = day.FullControlAt(gotime::Time::Date(2025, 6, 1, 11, 59, 0));
  EXPECT_FALSE(early.Active);
  EXPECT_EQ(early.Reason, "the time box is longer than 24h0m0s");
  EXPECT_TRUE(day.FullControlAt(noon).Active);
}

// The fields get values other than their initial ones, so that what At changes and what it keeps
// both show. auditLog stays false here, which lets the active copy prove that At turns it on.
TEST(PolicyAt, WidensOnlyWhileActive) {
  Policy p;
  p.capabilities = {"screen"};
  p.fileRoots = {"/Users/qa/x"};
  p.readOnlyRoots = {"/Users/qa/ro"};
  p.denyCommands = {"rm"};
  p.allowCommands = {"adb"};
  p.attended = true;
  p.maxFps = 5;
  p.tier = "QaTablet";
  p.adbServerPort = 5038;
  p.fullControlSince = "2025-06-01T12:00:00Z";
  p.fullControlUntil = "2025-06-01T16:00:00Z";
  // "admin" is offered but not in p.capabilities, so the answer of Allows depends on the policy
  // and not on the offer.
  const std::vector<std::string> offered = {"screen", "admin"};

  Policy off = p.At(gotime::Time::Date(2025, 6, 1, 17, 0, 0));
  EXPECT_FALSE(off.FullControl());
  EXPECT_FALSE(off.Audits());
  EXPECT_FALSE(off.Allows("admin", offered));
  // Comparing the file forms covers all stored fields at once. The FullControl flag is not part of
  // that form, so it is checked separately.
  EXPECT_EQ(off.Encode(), p.Encode());
  EXPECT_TRUE(off.AndroidGuard());

  Policy on = p.At(gotime::Time::Date(2025, 6, 1, 13, 0, 0));
  EXPECT_TRUE(on.FullControl());
  EXPECT_TRUE(on.Audits());
  EXPECT_TRUE(on.auditLog);
  EXPECT_TRUE(on.Allows("admin", offered));
  EXPECT_TRUE(on.denyCommands.empty());
  EXPECT_TRUE(on.allowCommands.empty());
  EXPECT_FALSE(on.RestrictsCommands());
  // The read-only roots survive the widening; the home folder is added to fileRoots alone.
  EXPECT_THAT(on.readOnlyRoots.Items(), ElementsAre("/Users/qa/ro"));
  auto home = fs::HomeDir();
  if (home && !home->empty()) {
    EXPECT_THAT(on.fileRoots.Items(), ElementsAre("/Users/qa/x", *home));
  }
  EXPECT_TRUE(on.attended);
  EXPECT_EQ(on.maxFps, 5);
  // The active mode is carried by the flag and not written into tier, where Validate would refuse
  // the name FullControl.
  EXPECT_EQ(on.tier, "QaTablet");
  EXPECT_EQ(on.adbServerPort, 5038);
  EXPECT_EQ(on.fullControlSince, p.fullControlSince);
  EXPECT_FALSE(on.AndroidGuard());
  // The stored record is untouched, and an At copy read again later loses
  // the flag.
  EXPECT_FALSE(p.FullControl());
  EXPECT_FALSE(on.At(gotime::Time::Date(2025, 6, 1, 17, 0, 0)).FullControl());
}

// At appends the home folder without looking for it in the list, so a policy that already grants
// it ends up with two equal entries.
TEST(PolicyAt, HomeIsAppendedEvenWhenListed) {
  auto home = fs::HomeDir();
  if (!home || home->empty()) GTEST_SKIP() << "no home folder";
  Policy p = Boxed("2025-06-01T12:00:00Z", "2025-06-01T16:00:00Z");
  p.fileRoots = {*home};
  EXPECT_THAT(p.At(gotime::Time::Date(2025, 6, 1, 13, 0, 0)).fileRoots.Items(), ElementsAre(*home, *home));
}

// The steps build up the precedence: an active box wins over a written tier, a written tier over
// Default, and Default needs at least one allow pattern. The tier comes back in the case it was
// written.
TEST(PolicyTier, Names) {
  const gotime::Time now = gotime::Time::Date(2025, 6, 1, 12, 0, 0);
  Policy p;
  EXPECT_EQ(p.TierAt(now), "Standard");
  p.allowCommands = {"adb"};
  EXPECT_EQ(p.TierAt(now), "Default");
  p.tier = "qatablet";
  EXPECT_EQ(p.TierAt(now), "qatablet");
  p.fullControlSince = "2025-06-01T11:00:00Z";
  p.fullControlUntil = "2025-06-01T13:00:00Z";
  EXPECT_EQ(p.TierAt(now), "FullControl");
}

// Both limits are inclusive: 60s and 24h pass, 59s and 24h + 1s do not. Zero selects the four-hour
// default, while a negative duration is refused.
TEST(OpenFullControl, DurationsAndClock) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string until;  // "" when refused
  };
  const std::vector<Case> cases = {
      {0s, "2025-06-01T16:00:00Z"},
      {59s, ""},
      {60s, "2025-06-01T12:01:00Z"},
      {24h, "2025-06-02T12:00:00Z"},
      {24h + 1s, ""},
      {-1h, ""},
  };
  // The extra 750 ms show that the start is cut down to the second, not rounded up to 12:00:01.
  // The 24h box then has slightly less than 24 hours left and reads as active.
  rt::FakeClock clock(At(2025, 6, 1, 12, 0, 0, 750000000));
  for (const Case& c : cases) {
    // A fresh policy for each case, so an empty fullControlSince after a refusal proves that
    // nothing was written.
    Policy p;
    Status st = p.OpenFullControl(clock, c.d);
    if (c.until.empty()) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), "policy: a FullControl time box is between 1 minute and 24h0m0s");
      EXPECT_TRUE(p.fullControlSince.empty());
      continue;
    }
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(p.fullControlSince, "2025-06-01T12:00:00Z");  // whole seconds, UTC
    EXPECT_EQ(p.fullControlUntil, c.until);
    EXPECT_TRUE(p.FullControlAt(clock).Active);
    EXPECT_TRUE(p.Validate());
  }

  // A time in another zone is written in UTC.
  Policy p;
  // 14:00 at an offset of two hours is 12:00 UTC.
  ASSERT_TRUE(p.OpenFullControl(gotime::Time::Date(2025, 6, 1, 14, 0, 0, 0, 2 * 3600), 1h));
  EXPECT_EQ(p.fullControlSince, "2025-06-01T12:00:00Z");
  EXPECT_EQ(p.fullControlUntil, "2025-06-01T13:00:00Z");
  p.CloseFullControl();
  EXPECT_TRUE(p.fullControlSince.empty());
  EXPECT_TRUE(p.fullControlUntil.empty());
  // The clock still reads just after noon, inside the box that was closed, so only the cleared
  // fields can make this false.
  EXPECT_FALSE(p.FullControlAt(clock).Configured);
}

TEST(OpenFullControl, RefusesAClockBeforeTheFloor) {
  rt::FakeClock clock;  // 2024-01-01
  Policy p;
  Status st = p.OpenFullControl(clock, 1h);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "policy: this machine's clock is unusable; FullControl cannot be time-boxed");
  EXPECT_TRUE(p.fullControlSince.empty());
  // The floor itself is usable; only an earlier reading is refused.
  clock.Set(ClockFloor().TimePoint());
  EXPECT_TRUE(p.OpenFullControl(clock, 1h));
}

}  // namespace
}  // namespace hv::machine::policy
