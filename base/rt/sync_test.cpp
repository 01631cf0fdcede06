/*
 * Exercises the waiting, counting and queueing types with real threads and delays of a few
 * milliseconds. Delayed actions go through After, whose threads a Joiner collects; it is declared
 * after the objects those threads touch, so it is destroyed first and joins while they still
 * exist. The contention tests join their own threads before reading totals. Waits of 5s are
 * ceilings, not expected durations.
 */
#include "base/rt/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace hv::rt {
namespace {

using namespace std::chrono_literals;

void After(std::chrono::milliseconds d, std::function<void()> fn, std::vector<std::thread>& threads) {
  threads.emplace_back([d, fn = std::move(fn)] {
    std::this_thread::sleep_for(d);
    fn();
  });
}

// Joining in the destructor also covers a failed ASSERT, which returns early: destroying a
// std::thread that is still joinable terminates the process.
struct Joiner {
  std::vector<std::thread> threads;
  ~Joiner() {
    for (auto& t : threads) t.join();
  }
};

TEST(Event, SetReleasesWaitersAndContextEndsWaits) {
  Event e;
  EXPECT_FALSE(e.IsSet());
  EXPECT_FALSE(e.WaitFor(1ms));
  auto [timed, cancelTimed] = WithTimeout(Background(), 5ms);
  // Nothing has set the event yet, so only the deadline can end this wait.
  Status st = e.Wait(timed);
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsExactly(st.error(), DeadlineExceeded));

  Joiner j;
  After(5ms, [&] { e.Set(); }, j.threads);
  EXPECT_TRUE(e.Wait(Background()));
  EXPECT_TRUE(e.IsSet());
  e.Wait();
  EXPECT_TRUE(e.WaitFor(0ms));
  // Once set, even an ended context sees the event.
  auto [ended, cancel] = WithCancel(Background());
  cancel();
  // Readiness is checked again after the wait and wins over the ended context.
  EXPECT_TRUE(e.Wait(ended));
}

TEST(WaitGroup, CountsDownAndHonoursContext) {
  WaitGroup wg;
  wg.Wait();  // zero already
  wg.Add(2);
  EXPECT_FALSE(wg.WaitFor(1ms));
  auto [c, cancel] = WithCancel(Background());
  Joiner j;
  After(5ms, cancel, j.threads);
  // The count is still 2 here, so only the cancellation can end the wait.
  Status st = wg.Wait(c);
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsExactly(st.error(), Canceled));
  After(1ms, [&] { wg.Done(); }, j.threads);
  After(2ms, [&] { wg.Done(); }, j.threads);
  EXPECT_TRUE(wg.WaitFor(5s));
  EXPECT_TRUE(wg.Wait(Background()));
}

TEST(Slots, TryAcquireNeverExceedsCapacity) {
  Slots s(2);
  EXPECT_TRUE(s.TryAcquire());
  EXPECT_TRUE(s.TryAcquire());
  EXPECT_FALSE(s.TryAcquire());
  EXPECT_EQ(s.InUse(), 2u);
  s.Release();
  EXPECT_TRUE(s.TryAcquire());
  s.Release();
  s.Release();
  // Three releases against two held slots take the count 2, 1, 0 and leave it at 0.
  s.Release();  // one too many: must not wrap to "all taken"
  EXPECT_EQ(s.InUse(), 0u);
  EXPECT_TRUE(s.TryAcquire());
  s.Release();

  Slots shared(3);
  std::atomic<size_t> inside{0}, most{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; i++) {
        if (!shared.TryAcquire()) continue;
        size_t n = ++inside;
        size_t m = most.load();
        // A failed exchange reloads m, so the loop stops once the recorded peak is at least n.
        while (n > m && !most.compare_exchange_weak(m, n)) {
        }
        // Leaves the count before giving the slot back; the other way round, a newcomer could push
        // inside to 4 with only 3 slots taken.
        --inside;
        shared.Release();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(most.load(), 3u);
  EXPECT_EQ(shared.InUse(), 0u);
}

TEST(Snapshot, CompareAndSwapUnderContention) {
  Snapshot<int> counter(std::make_shared<const int>(0));
  constexpr int kThreads = 6, kEach = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; i++) {
        for (;;) {
          // Holding old keeps its object alive, so no new value can reuse that address and pass
          // the pointer comparison by accident.
          auto old = counter.Load();
          if (counter.CompareAndSwap(old, std::make_shared<const int>(*old + 1))) break;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  // Each successful swap adds one to exactly the value it replaced, so a lost update would leave
  // less than 6 * 500 = 3000.
  EXPECT_EQ(*counter.Load(), kThreads * kEach);

  // Identity, not equality, decides; a held snapshot stays valid.
  auto held = counter.Load();
  EXPECT_FALSE(counter.CompareAndSwap(std::make_shared<const int>(*held), nullptr));
  counter.Store(7);
  EXPECT_FALSE(counter.CompareAndSwap(held, nullptr));
  EXPECT_EQ(*held, kThreads * kEach);
  EXPECT_EQ(*counter.Load(), 7);
}

TEST(DropQueue, FullQueueDropsAndPopKeepsOrder) {
  DropQueue<std::string> q(2);
  EXPECT_TRUE(q.TryPush("a"));
  EXPECT_TRUE(q.TryPush("b"));
  EXPECT_FALSE(q.TryPush("c"));
  EXPECT_EQ(q.Size(), 2u);
  EXPECT_EQ(q.Dropped(), 1u);
  EXPECT_EQ(*q.Pop(Background()), "a");
  // Popping "a" freed one of the two places, so "d" fits behind "b".
  EXPECT_TRUE(q.TryPush("d"));
  EXPECT_EQ(*q.TryPop(), "b");
  EXPECT_EQ(*q.Pop(Background()), "d");
  EXPECT_FALSE(q.TryPop().has_value());
}

TEST(DropQueue, PopWaitsForItemContextOrClose) {
  DropQueue<int> q(4);
  Joiner j;
  // An ended context: the error, without blocking.
  auto [ended, cancel] = WithCancel(Background());
  cancel();
  auto r = q.Pop(ended);
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsExactly(r.error(), Canceled));
  // An item pushed later wakes the waiter.
  After(5ms, [&] { EXPECT_TRUE(q.TryPush(42)); }, j.threads);
  r = q.Pop(Background());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 42);
  // A deadline ends the wait.
  auto [timed, cancelTimed] = WithTimeout(Background(), 5ms);
  r = q.Pop(timed);
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsExactly(r.error(), DeadlineExceeded));
  // Close: what is queued is still handed out, then ErrQueueClosed.
  EXPECT_TRUE(q.TryPush(1));
  q.Close();
  EXPECT_FALSE(q.TryPush(2));
  // Pop hands out a queued item before it reports the close, so 1 comes first and the error only
  // on the next call.
  EXPECT_EQ(*q.Pop(Background()), 1);
  r = q.Pop(Background());
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsExactly(r.error(), ErrQueueClosed));
}

TEST(DropQueue, CloseWakesBlockedPop) {
  DropQueue<int> q(1);
  Joiner j;
  // The queue stays empty, so the close alone has to satisfy Pop's wait condition.
  After(5ms, [&] { q.Close(); }, j.threads);
  auto r = q.Pop(Background());
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsExactly(r.error(), ErrQueueClosed));
}

}  // namespace
}  // namespace hv::rt
