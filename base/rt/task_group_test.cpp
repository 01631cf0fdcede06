#include "base/rt/task_group.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <string>

#include "base/rt/sync.h"
#include "base/rt/thread.h"
#include "testing/support/self_counts.h"

namespace hv::rt {
namespace {

using namespace std::chrono_literals;

TEST(TaskGroup, JoinForReportsWhetherAllEnded) {
  TaskGroup g;
  Event release;
  std::atomic<int> ran{0};
  ASSERT_TRUE(g.Spawn("quick", [&] { ran++; }));
  ASSERT_TRUE(g.Spawn("blocked", [&] {
    release.Wait();
    ran++;
  }));
  EXPECT_FALSE(g.JoinFor(20ms));
  // The quick task may not have been scheduled within those 20 ms on a
  // loaded machine; it ends on its own, the blocked one does not.
  for (auto end = std::chrono::steady_clock::now() + 5s;
       g.Running() > 1 && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(g.Running(), 1u);
  release.Set();
  EXPECT_TRUE(g.JoinFor(5s));
  EXPECT_EQ(g.Running(), 0u);
  EXPECT_EQ(ran, 2);
  EXPECT_TRUE(g.JoinFor(0ms));  // nothing left
}

TEST(TaskGroup, JoinWaitsForTasksSpawnedByTasks) {
  std::atomic<int> ran{0};
  TaskGroup g;
  ASSERT_TRUE(g.Spawn("parent", [&] {
    std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(g.Spawn("child", [&] {
      std::this_thread::sleep_for(5ms);
      ran++;
    }));
    ran++;
  }));
  g.Join();
  EXPECT_EQ(ran, 2);
}

TEST(TaskGroup, EscapedExceptionsGoToTheHandler) {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> seen;
  TaskGroup g([&](std::string_view task, std::string_view what) {
    std::lock_guard<std::mutex> lock(mu);
    seen.emplace_back(task, what);
  });
  ASSERT_TRUE(g.Spawn("thrower", [] { throw std::runtime_error("boom"); }));
  g.Join();
  ASSERT_TRUE(g.Spawn("odd", [] { throw 42; }));
  g.Join();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], (std::pair<std::string, std::string>{"thrower", "boom"}));
  EXPECT_EQ(seen[1].first, "odd");
  EXPECT_EQ(seen[1].second, "exception of unknown type");
}

TEST(TaskGroup, DefaultHandlerKeepsTheProcess) {
  TaskGroup g;
  ASSERT_TRUE(g.Spawn("thrower", [] { throw std::runtime_error("boom"); }));
  g.Join();
}

TEST(TaskGroup, ThreadsAreNamedAndSmall) {
  std::string name;
  size_t stack = 0;
  TaskGroup g;
  ASSERT_TRUE(g.Spawn("a-rather-long-task-name", [&] {
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    name = buf;
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
  }));
  g.Join();
  EXPECT_EQ(name, "a-rather-long-t");
  // glibc may hand out a cached stack of up to four times the request.
  EXPECT_GE(stack, kThreadStackSize);
  EXPECT_LE(stack, 4 * kThreadStackSize);
}

using testsupport::MapCount;
using testsupport::ThreadCount;

// A group that lives as long as the program (a server's, an agent's) runs
// any number of short tasks: their threads and stacks do not pile up
// behind a task that never ends.
TEST(TaskGroup, EndedTasksAreReapedBesideALongOne) {
  TaskGroup g;
  Event release;
  ASSERT_TRUE(g.Spawn("long", [&] { release.Wait(); }));
  // Sanitizer builds (which give threads bigger stacks) start threads a
  // hundred times slower; a few thousand still show a pile-up there.
  constexpr int kTasks = kThreadStackSize > (size_t{512} << 10) ? 4000 : 100000;
  constexpr int kBatch = 50;
  // What one live thread costs in mappings in this build (its stack and
  // guard page, plus whatever a sanitizer keeps per thread), measured with
  // a batch held open.
  size_t mapsPerThread = 1;
  WaitGroup started;
  Event held;  // outlives the held tasks: the group is joined before it goes
  {
    const size_t before = MapCount();
    started.Add(kBatch);
    for (int j = 0; j < kBatch; ++j) ASSERT_TRUE(g.Spawn("held", [&] {
      started.Done();
      held.Wait();
    }));
    started.Wait();
    const size_t with = MapCount();
    held.Set();
    if (with > before) mapsPerThread = std::max<size_t>(1, (with - before + kBatch - 1) / kBatch);
  }
  WaitGroup batch;
  size_t threads0 = 0, maps0 = 0, threadsMax = 0, mapsMax = 0;
  for (int i = 0; i < kTasks; i += kBatch) {
    batch.Add(kBatch);
    for (int j = 0; j < kBatch; ++j) ASSERT_TRUE(g.Spawn("short", [&] { batch.Done(); }));
    batch.Wait();
    if (i % 1000 != 0) continue;
    if (i == 0) {
      threads0 = ThreadCount();
      maps0 = MapCount();
    }
    threadsMax = std::max(threadsMax, ThreadCount());
    mapsMax = std::max(mapsMax, MapCount());
  }
  EXPECT_GE(g.Running(), 1u);
  // Tasks that have counted down may still be leaving (on a loaded
  // machine, a few batches of them); never thousands.
  EXPECT_LE(threadsMax, threads0 + 4 * kBatch) << "threads at the start " << threads0;
  EXPECT_LE(mapsMax, maps0 + 4 * kBatch * mapsPerThread + 16)
      << "maps at the start " << maps0 << ", per thread " << mapsPerThread;
  release.Set();
  g.Join();
  EXPECT_EQ(g.Running(), 0u);
}

TEST(ThreadName, CutTo15BytesOnACharacterBoundary) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"short", "short"},
      {"exactly-15-byte", "exactly-15-byte"},
      {"sixteen-bytes-xx", "sixteen-bytes-x"},
      {"fourteen-bytes\xc3\xa9", "fourteen-bytes"},  // é would straddle byte 15
      {"thirteen-byte\xc3\xa9", "thirteen-byte\xc3\xa9"},
  };
  for (const Case& c : cases) EXPECT_EQ(ThreadName(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace hv::rt
