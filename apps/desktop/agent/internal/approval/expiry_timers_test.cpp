/*
 * Drives two timed actions with a fake clock: one runs when its time comes, the other is dropped
 * with its timers.
 */
#include "apps/desktop/agent/internal/approval/expiry_timers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace hv::agentd::approval {
namespace {

using namespace std::chrono_literals;

// Polls because actions run on other threads; the 30 seconds are real time and only bound a hang.
bool Eventually(const std::function<bool()>& cond) {
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(ExpiryTimersTest, ActionsRunAtTheirTimeAndNeverAfterTheTimersEnd) {
  rt::FakeClock clock;
  std::atomic<int> early{0}, late{0};
  auto timers = std::make_unique<ExpiryTimers>(clock);
  ASSERT_TRUE(timers->At(clock.Monotonic() + 1min, [&] { early++; }));
  ASSERT_TRUE(timers->At(clock.Monotonic() + 2min, [&] { late++; }));
  EXPECT_EQ(timers->Waiting(), 2u);

  clock.Advance(1min);
  // The count falls to 1 only after the first action has returned, so its counter is settled.
  ASSERT_TRUE(Eventually([&] { return timers->Waiting() == 1; }));
  EXPECT_EQ(early, 1);
  EXPECT_EQ(late, 0);

  // Ended before its time: the action never runs, and nothing waits on.
  timers.reset();
  // Well past the second action's two minutes.
  clock.Advance(1h);
  EXPECT_EQ(late, 0);
}

}  // namespace
}  // namespace hv::agentd::approval
