#include "base/rt/worker_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/rt/sync.h"

namespace hv::rt {
namespace {

using namespace std::chrono_literals;

// Waits until the pool's counts satisfy `ok`; false only when they have not
// after a long while (a guard against a hang, not a timing).
template <class Ok>
bool WaitForCounts(const WorkerPool& pool, Ok ok) {
  for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
    if (ok(pool.Now())) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// Items that each note their start and wait for one release.
struct Blocking {
  Event release;
  WaitGroup started;
  std::mutex mu;
  std::vector<int> order;  // items by the order in which they started
  std::set<pthread_t> threads;

  void Submit(WorkerPool& pool, int n) {
    started.Add(1);
    pool.Submit([this, n] {
      {
        std::lock_guard<std::mutex> lock(mu);
        order.push_back(n);
        threads.insert(pthread_self());
      }
      started.Done();
      release.Wait();
    });
  }
};

// Releases the items as the test ends, before the pool (declared in
// between) joins its workers.
struct ReleaseOnExit {
  Blocking& items;
  ~ReleaseOnExit() { items.release.Set(); }
};

// A worker is started for each item that no idle worker would take, and
// only then: idle workers take the next items, and the limit holds the
// rest in the queue for the busy ones.
TEST(WorkerPool, StartsWorkersOnlyWhenNoneIsIdle) {
  struct Case {
    const char* name;
    size_t maxWorkers;
    int items;
    size_t running;  // workers once every item that can run has started
  };
  const Case cases[] = {
      {"below the limit", SIZE_MAX, 4, 4},
      {"at the limit", 2, 5, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkerPoolOptions opts;
    opts.maxWorkers = c.maxWorkers;
    opts.idleTime = std::chrono::hours(1);
    Blocking first, beyond, second;
    beyond.release.Set();  // those beyond the limit end as soon as they run
    WorkerPool pool(opts);
    ReleaseOnExit releaseFirst{first}, releaseSecond{second};
    for (int i = 0; i < static_cast<int>(c.running); ++i) first.Submit(pool, i);
    first.started.Wait();
    for (int i = static_cast<int>(c.running); i < c.items; ++i) beyond.Submit(pool, i);
    WorkerPool::Counts now = pool.Now();
    EXPECT_EQ(now.workers, c.running);
    EXPECT_EQ(now.idle, 0u);
    EXPECT_EQ(now.queued, static_cast<size_t>(c.items) - c.running);
    EXPECT_FALSE(pool.HasIdleWorker());

    first.release.Set();
    beyond.started.Wait();
    ASSERT_TRUE(WaitForCounts(pool, [&](const WorkerPool::Counts& n) { return n.idle == c.running; }));
    EXPECT_TRUE(pool.HasIdleWorker());

    // As many items again: the idle workers take them, none is started.
    for (int i = 0; i < static_cast<int>(c.running); ++i) second.Submit(pool, i);
    second.started.Wait();
    EXPECT_EQ(pool.Now().workers, c.running);
    EXPECT_TRUE(std::includes(first.threads.begin(), first.threads.end(), second.threads.begin(),
                              second.threads.end()));
  }
}

// Workers that find nothing for their idle time leave; the next item
// starts one again.
TEST(WorkerPool, IdleWorkersLeave) {
  WorkerPoolOptions opts;
  opts.idleTime = 0ns;
  Blocking items;
  Event ran;
  WorkerPool pool(opts);
  ReleaseOnExit release{items};
  for (int i = 0; i < 3; ++i) items.Submit(pool, i);
  items.started.Wait();
  EXPECT_EQ(pool.Now().workers, 3u);
  items.release.Set();
  ASSERT_TRUE(WaitForCounts(pool, [](const WorkerPool::Counts& n) { return n.workers == 0; }));
  EXPECT_FALSE(pool.HasIdleWorker());

  pool.Submit([&] { ran.Set(); });
  EXPECT_TRUE(ran.WaitFor(60s));
  EXPECT_TRUE(pool.JoinFor(60s));  // the worker has left again
}

// Stop lets what is queued be served, in order, and then the workers
// leave; an item submitted after Stop is served too. JoinFor reports the
// workers still busy.
TEST(WorkerPool, StopServesWhatIsQueued) {
  WorkerPoolOptions opts;
  opts.maxWorkers = 1;
  opts.idleTime = std::chrono::hours(1);
  Blocking items;
  Event ran;
  WorkerPool pool(opts);
  ReleaseOnExit release{items};
  items.Submit(pool, 0);
  items.started.Wait();
  for (int i = 1; i < 4; ++i) items.Submit(pool, i);
  pool.Stop();
  EXPECT_EQ(pool.Now().queued, 3u);
  EXPECT_FALSE(pool.JoinFor(0ns));  // the first item still runs
  items.Submit(pool, 4);
  items.release.Set();
  EXPECT_TRUE(pool.JoinFor(std::chrono::hours(1)));
  EXPECT_EQ(items.order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(pool.Now().workers, 0u);

  pool.Submit([&] { ran.Set(); });
  pool.Join();
  EXPECT_TRUE(ran.IsSet());
}

// A lock of the caller's held around `rejoin` makes the worker's return
// and the caller's own change one step: whoever sees the change under that
// lock finds the worker idle. A hook that forgets `rejoin` still gets the
// worker back.
TEST(WorkerPool, AfterItemRejoinsUnderTheCallersLock) {
  std::mutex outer;
  std::condition_variable cv;
  size_t finished = 0, checked = 0;  // under outer
  WorkerPoolOptions opts;
  opts.idleTime = std::chrono::hours(1);
  opts.afterItem = [&](const std::function<void()>& rejoin) {
    std::unique_lock<std::mutex> lock(outer);
    rejoin();
    rejoin();  // a second call changes nothing
    finished++;
    cv.notify_all();
    // Still in the hook while the test looks.
    cv.wait(lock, [&] { return checked == finished; });
  };
  WorkerPool pool(opts);
  for (size_t round = 1; round <= 3; ++round) {
    pool.Submit([] {});
    std::unique_lock<std::mutex> lock(outer);
    ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return finished == round; }));
    EXPECT_TRUE(pool.HasIdleWorker()) << round;
    EXPECT_EQ(pool.Now().idle, 1u) << round;
    EXPECT_EQ(pool.Now().workers, 1u) << round;
    checked = round;
    cv.notify_all();
  }

  WorkerPoolOptions forgetful;
  forgetful.idleTime = std::chrono::hours(1);
  Event hookRan;
  forgetful.afterItem = [&](const std::function<void()>&) { hookRan.Set(); };
  WorkerPool other(forgetful);
  other.Submit([] {});
  ASSERT_TRUE(hookRan.WaitFor(60s));
  EXPECT_TRUE(WaitForCounts(other, [](const WorkerPool::Counts& n) { return n.idle == 1; }));
}

// An item that throws is reported; its worker serves the next one and goes
// back to the pool as after any item.
TEST(WorkerPool, ThrowingItemKeepsItsWorker) {
  WorkerPoolOptions opts;
  opts.maxWorkers = 1;
  opts.idleTime = std::chrono::hours(1);
  std::atomic<int> after{0};
  opts.afterItem = [&](const std::function<void()>& rejoin) {
    after++;
    rejoin();
  };
  Event ran;
  WorkerPool pool(opts);
  pool.Submit([] { throw std::runtime_error("boom"); });
  pool.Submit([&] { ran.Set(); });
  ASSERT_TRUE(ran.WaitFor(60s));
  pool.Stop();
  pool.Join();
  EXPECT_EQ(after.load(), 2);
}

// Items may hold what cannot be copied; what an item holds goes with it
// once it has been served, here by the pool's end.
TEST(WorkerPool, MoveOnlyItems) {
  auto owned = std::make_shared<int>(7);
  std::weak_ptr<int> watch = owned;
  std::atomic<int> seen{0};
  {
    WorkerPool pool;
    auto box = std::make_unique<std::shared_ptr<int>>(std::move(owned));
    pool.Submit([&seen, box = std::move(box)] { seen = **box; });
  }
  EXPECT_EQ(seen.load(), 7);
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace hv::rt
