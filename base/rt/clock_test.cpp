/*
 * Checks sleeps, context deadlines and tickers against a clock that moves only on Advance, so
 * results can be compared with exact instants. A blocking call runs on its own thread through
 * std::async, AwaitSleepers holds the test until that call is asleep, and only then does time
 * move. The future is then probed with Pending or collected with get. Two tests use the real clock
 * instead, with short waits.
 */
#include "base/rt/clock.h"

#include <gtest/gtest.h>

#include <future>

#include "base/rt/ticker.h"

namespace hv::rt {
namespace {

using namespace std::chrono_literals;

template <class T>
bool Pending(std::future<T>& f) {
  // Waits 10 ms of real time, so true means only that the call had not returned by then. The
  // future must come from launch::async: a deferred one reports another status and would read as
  // not pending.
  return f.wait_for(10ms) == std::future_status::timeout;
}

TEST(FakeClock, SleepEndsWhenTimePassesOrContextEnds) {
  FakeClock clock;
  WallTime start = clock.Now();
  auto sleep = std::async(std::launch::async, [&] { return Sleep(Background(), clock, 5s); });
  // Sleep fixes its deadline before it counts as a sleeper. Were the 4s advance to come first, the
  // deadline would be 9s, and the later step to 5s would leave get() blocked.
  clock.AwaitSleepers(1);
  clock.Advance(4s);
  EXPECT_TRUE(Pending(sleep));
  clock.Advance(1s);
  EXPECT_TRUE(sleep.get());
  EXPECT_EQ(clock.Now() - start, 5s);

  auto [c, cancel] = WithCancel(Background());
  auto cut = std::async(std::launch::async, [&, c = c] { return Sleep(c, clock, 1h); });
  // The first sleeper left the count before its get() returned, so a count of one here is the new
  // call.
  clock.AwaitSleepers(1);
  cancel();
  Status st = cut.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsExactly(st.error(), Canceled));
  EXPECT_EQ(clock.Sleepers(), 0u);

  // Set steps the wall clock only.
  SteadyTime mono = clock.Monotonic();
  clock.Set(start - 1h);
  EXPECT_EQ(clock.Now(), start - 1h);
  EXPECT_EQ(clock.Monotonic(), mono);
}

TEST(FakeClock, DeadlinesFollowTheClock) {
  FakeClock clock;
  auto [parent, cancelParent] = WithCancel(Background());
  auto [c, cancel] = clock.WithDeadline(parent, clock.Monotonic() + 30s);
  auto [gone, cancelGone] = clock.WithDeadline(parent, clock.Monotonic() + 30s);
  // The clock still lists this child, so the advance to 30s calls Expire on it too; that returns
  // early because an error is already set.
  cancelGone();
  clock.Advance(29s);
  EXPECT_FALSE(c->Done());
  clock.Advance(1s);
  ASSERT_TRUE(c->Done());
  EXPECT_TRUE(IsExactly(c->Err().error(), DeadlineExceeded));
  EXPECT_TRUE(IsExactly(gone->Err().error(), Canceled));  // an earlier end stands

  // A deadline already passed ends the child at once; the parent's end
  // still reaches a child whose time has not come.
  auto [late, cancelLate] = clock.WithDeadline(parent, clock.Monotonic());
  EXPECT_TRUE(IsExactly(late->Err().error(), DeadlineExceeded));
  auto [early, cancelEarly] = clock.WithDeadline(parent, clock.Monotonic() + 1h);
  // Cancelling runs the children's callbacks on this thread, so `early` has ended by the time the
  // call returns.
  cancelParent();
  EXPECT_TRUE(IsExactly(early->Err().error(), Canceled));
  // The system clock's deadlines are the contexts' own.
  auto [real, cancelReal] = RealClock().WithDeadline(Background(), std::chrono::steady_clock::now() + 1h);
  EXPECT_TRUE(real->Deadline().has_value());
}

TEST(RealClock, SleepHonoursContext) {
  auto [c, cancel] = WithCancel(Background());
  EXPECT_TRUE(Sleep(c, RealClock(), 1ms));
  // A duration of zero or less skips the clock and returns the context's state: Ok here, Canceled
  // for the 0s sleep below.
  EXPECT_TRUE(Sleep(c, RealClock(), -1s));
  cancel();
  Status st = Sleep(c, RealClock(), 1h);
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsExactly(st.error(), Canceled));
  EXPECT_FALSE(Sleep(c, RealClock(), 0s));
}

TEST(Ticker, LateReceiverGetsOneTickAndMissedOnesAreDropped) {
  FakeClock clock;
  WallTime start = clock.Now();
  Ticker ticker(clock, 10s);
  clock.Advance(35s);  // ticks due at 10, 20, 30: one is kept
  auto tick = ticker.Wait(Background());
  ASSERT_TRUE(tick);
  EXPECT_EQ(*tick - start, 10s);

  auto next = std::async(std::launch::async, [&] { return ticker.Wait(Background()); });
  clock.AwaitSleepers(1);
  clock.Advance(4s);  // 39s: the next tick is at 40s, not 20s or 30s
  EXPECT_TRUE(Pending(next));
  clock.Advance(1s);
  tick = next.get();
  ASSERT_TRUE(tick);
  EXPECT_EQ(*tick - start, 40s);

  // Exactly on time: each tick once.
  clock.Advance(10s);
  tick = ticker.Wait(Background());
  ASSERT_TRUE(tick);
  EXPECT_EQ(*tick - start, 50s);
}

TEST(Ticker, ResetAndStopChangeTheScheduleUnderAWaiter) {
  FakeClock clock;
  WallTime start = clock.Now();
  Ticker ticker(clock, 1h);
  auto waiter = std::async(std::launch::async, [&] { return ticker.Wait(Background()); });
  clock.AwaitSleepers(1);
  ticker.Reset(2s);  // the waiter now waits for 2s, not an hour
  clock.Advance(2s);
  auto tick = waiter.get();
  ASSERT_TRUE(tick);
  EXPECT_EQ(*tick - start, 2s);

  auto [c, cancel] = WithCancel(Background());
  auto stopped = std::async(std::launch::async, [&, c = c] { return ticker.Wait(c); });
  clock.AwaitSleepers(1);
  ticker.Stop();
  clock.Advance(1h);
  EXPECT_TRUE(Pending(stopped));  // no ticks after Stop
  cancel();
  tick = stopped.get();
  ASSERT_FALSE(tick);
  EXPECT_TRUE(IsExactly(tick.error(), Canceled));

  ticker.Reset(1s);
  clock.Advance(1s);
  tick = ticker.Wait(Background());
  ASSERT_TRUE(tick);
}

TEST(Ticker, RealClockTicks) {
  Ticker ticker(2ms);
  // Bounds the waits, so a ticker that never fires fails the assertions instead of hanging the
  // test.
  auto [c, cancel] = WithTimeout(Background(), 5s);
  auto first = ticker.Wait(c);
  auto second = ticker.Wait(c);
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_GT(*second, *first);
}

}  // namespace
}  // namespace hv::rt
