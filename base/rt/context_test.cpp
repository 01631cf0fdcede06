#include "base/rt/context.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/rt/sync.h"
#include "base/rt/timer.h"

namespace hv::rt {
namespace {

using namespace std::chrono_literals;

const Sentinel* Reason(const ContextPtr& c) {
  Status st = c->Err();
  if (st) return nullptr;
  if (IsExactly(st.error(), Canceled)) return &Canceled;
  if (IsExactly(st.error(), DeadlineExceeded)) return &DeadlineExceeded;
  return nullptr;
}

TEST(Context, ErrorTexts) {
  auto [c, cancel] = WithCancel(Background());
  EXPECT_TRUE(c->Err().has_value());
  cancel();
  ASSERT_FALSE(c->Err().has_value());
  EXPECT_EQ(c->Err().error().Message(), "context canceled");
  auto [d, cancelD] = WithTimeout(Background(), -1s);
  ASSERT_FALSE(d->Err().has_value());
  EXPECT_EQ(d->Err().error().Message(), "context deadline exceeded");
  EXPECT_TRUE(Is(d->Err().error(), DeadlineExceeded));
  EXPECT_FALSE(Is(d->Err().error(), Canceled));
}

// A tree: root -> a -> a1, root -> b. Each case cancels one node and lists
// which nodes must have ended.
TEST(Context, CancelReachesDescendantsOnly) {
  struct Case {
    const char* cancel;
    bool root, a, a1, b;
  };
  const Case cases[] = {
      {"root", true, true, true, true},
      {"a", false, true, true, false},
      {"a1", false, false, true, false},
      {"b", false, false, false, true},
  };
  for (const Case& tc : cases) {
    auto [root, cancelRoot] = WithCancel(Background());
    auto [a, cancelA] = WithCancel(root);
    auto [a1, cancelA1] = WithCancel(a);
    auto [b, cancelB] = WithCancel(root);
    std::string which = tc.cancel;
    if (which == "root") cancelRoot();
    if (which == "a") cancelA();
    if (which == "a1") cancelA1();
    if (which == "b") cancelB();
    EXPECT_EQ(root->Done(), tc.root) << which;
    EXPECT_EQ(a->Done(), tc.a) << which;
    EXPECT_EQ(a1->Done(), tc.a1) << which;
    EXPECT_EQ(b->Done(), tc.b) << which;
    for (const ContextPtr& c : {root, a, a1, b}) {
      if (c->Done()) {
        EXPECT_EQ(Reason(c), &Canceled) << which;
      }
    }
  }
}

TEST(Context, DeadlineAgainstCancel) {
  // Cancelled before the parent's deadline: Canceled, and the parent goes on.
  {
    auto [parent, cancelParent] = WithTimeout(Background(), 1h);
    auto [early, cancelEarly] = WithCancel(parent);
    cancelEarly();
    EXPECT_EQ(Reason(early), &Canceled);
    EXPECT_FALSE(parent->Done());
  }
  // The parent's deadline passes: every descendant reports the deadline,
  // and a later cancel changes nothing.
  auto [parent, cancelParent] = WithTimeout(Background(), 20ms);
  auto [child, cancelChild] = WithCancel(parent);
  auto [grandchild, cancelGrandchild] = WithTimeout(child, 1h);
  ASSERT_TRUE(grandchild->WaitFor(5s));
  EXPECT_EQ(Reason(parent), &DeadlineExceeded);
  EXPECT_EQ(Reason(child), &DeadlineExceeded);
  EXPECT_EQ(Reason(grandchild), &DeadlineExceeded);
  cancelChild();
  EXPECT_EQ(Reason(child), &DeadlineExceeded);
}

TEST(Context, DeadlineIsEarliestAlongChain) {
  EXPECT_FALSE(Background()->Deadline().has_value());
  auto now = std::chrono::steady_clock::now();
  auto [p, cp] = WithDeadline(Background(), now + 1h);
  auto [later, cl] = WithDeadline(p, now + 2h);
  auto [sooner, cs] = WithDeadline(p, now + 30min);
  auto [plain, cpl] = WithCancel(p);
  EXPECT_EQ(p->Deadline(), now + 1h);
  EXPECT_EQ(later->Deadline(), now + 1h);
  EXPECT_EQ(sooner->Deadline(), now + 30min);
  EXPECT_EQ(plain->Deadline(), now + 1h);
  EXPECT_FALSE(Detached(p)->Deadline().has_value());
}

TEST(Context, HugeTimeoutDoesNotWrapIntoThePast) {
  auto [c, cancel] = WithTimeout(Background(), std::chrono::nanoseconds::max());
  EXPECT_FALSE(c->Done());
  EXPECT_FALSE(c->WaitFor(-5s));
  // A wait of "forever" must block until the end, not return at once.
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(10ms);
    cancel();
  });
  EXPECT_TRUE(c->WaitFor(std::chrono::nanoseconds::max()));
  t.join();
}

TEST(Context, DetachedKeepsNothingOfTheParentsEnd) {
  auto [p, cancel] = WithCancel(Background());
  ContextPtr d = Detached(p);
  auto [child, cancelChild] = WithCancel(d);
  cancel();
  EXPECT_FALSE(d->Done());
  EXPECT_FALSE(child->Done());
  cancelChild();
  EXPECT_TRUE(child->Done());
}

TEST(Context, CanEndOnlyWithACancelOrDeadline) {
  ContextPtr withCancel = WithCancel(Background()).first;
  ContextPtr withTimeout = WithTimeout(Background(), 1h).first;
  const struct {
    const char* name;
    ContextPtr ctx;
    bool want;
  } cases[] = {
      {"background", Background(), false},
      {"detached", Detached(withCancel), false},
      {"with cancel", withCancel, true},
      {"with timeout", withTimeout, true},
      {"child of detached", WithCancel(Detached(withCancel)).first, true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.ctx->CanEnd(), c.want) << c.name;
}

TEST(Context, OnDoneRunsOnceAndAtOnceWhenAlreadyEnded) {
  auto [c, cancel] = WithCancel(Background());
  int before = 0, after = 0;
  Registration r1 = c->OnDone([&] { before++; });
  cancel();
  cancel();
  EXPECT_EQ(before, 1);
  Registration r2 = c->OnDone([&] { after++; });
  EXPECT_EQ(after, 1);  // ran on this thread, before OnDone returned
  EXPECT_EQ(detail::CallbackCount(*c), 0u);
}

TEST(Context, RegistrationRemovedByResetMoveOrScope) {
  auto [c, cancel] = WithCancel(Background());
  int ran = 0;
  Registration kept = c->OnDone([&] { ran += 1; });
  {
    Registration scoped = c->OnDone([&] { ran += 10; });
  }
  Registration reset = c->OnDone([&] { ran += 100; });
  reset.Reset();
  Registration moved = c->OnDone([&] { ran += 1000; });
  Registration target = std::move(moved);
  moved.Reset();  // the moved-from handle owns nothing
  Registration replaced = c->OnDone([&] { ran += 10000; });
  replaced = Registration();
  EXPECT_EQ(detail::CallbackCount(*c), 2u);
  cancel();
  EXPECT_EQ(ran, 1001);
}

TEST(Context, DroppedChildrenUnhookFromParent) {
  auto [parent, cancelParent] = WithCancel(Background());
  {
    auto [child, cancelChild] = WithCancel(parent);
    auto [timed, cancelTimed] = WithTimeout(child, 1h);
    EXPECT_EQ(detail::CallbackCount(*parent), 1u);
    EXPECT_EQ(detail::CallbackCount(*child), 1u);
  }
  EXPECT_EQ(detail::CallbackCount(*parent), 0u);
  // Cancelling a child unhooks it too, while the caller still holds it.
  auto [child, cancelChild] = WithCancel(parent);
  EXPECT_EQ(detail::CallbackCount(*parent), 1u);
  cancelChild();
  EXPECT_EQ(detail::CallbackCount(*parent), 0u);
  // The cancel func alone keeps the child and its callbacks.
  int ran = 0;
  auto [kept, cancelKept] = WithCancel(parent);
  Registration r = kept->OnDone([&] { ran++; });
  kept.reset();
  cancelKept();
  EXPECT_EQ(ran, 1);
}

TEST(Context, WaitWakesOnCancelFromAnotherThread) {
  auto [c, cancel] = WithCancel(Background());
  EXPECT_FALSE(c->WaitFor(5ms));
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(5ms);
    cancel();
  });
  c->Wait();
  EXPECT_TRUE(c->Done());
  EXPECT_TRUE(c->WaitUntil(std::chrono::steady_clock::now()));
  t.join();
}

// Resetting a registration while its callback runs on another thread must
// wait for it: the callback's captures are gone once Reset returns.
TEST(Context, ResetWaitsForRunningCallback) {
  auto [c, cancel] = WithCancel(Background());
  std::atomic<bool> started{false}, finished{false};
  Registration r = c->OnDone([&] {
    started = true;
    std::this_thread::sleep_for(30ms);
    finished = true;
  });
  std::thread canceller([cancel = cancel] { cancel(); });
  while (!started) std::this_thread::yield();
  r.Reset();
  EXPECT_TRUE(finished);
  canceller.join();
}

TEST(Context, CallbackMayDropItsOwnRegistration) {
  auto [c, cancel] = WithCancel(Background());
  auto reg = std::make_shared<Registration>();
  bool ran = false;
  *reg = c->OnDone([&] {
    ran = true;
    reg->Reset();  // on the running thread: must not wait for itself
  });
  cancel();
  EXPECT_TRUE(ran);
}

TEST(Context, ConcurrentCancelAndChildren) {
  for (int round = 0; round < 20; round++) {
    auto [root, cancelRoot] = WithCancel(Background());
    std::atomic<int> ended{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; i++) {
      threads.emplace_back([&, root = root] {
        for (int j = 0; j < 50; j++) {
          auto [c, cancel] = WithTimeout(root, (j % 3) * 1ms);
          Registration r = c->OnDone([&] { ended++; });
          if (j % 2 == 0) cancel();
        }
      });
    }
    cancelRoot();
    for (auto& t : threads) t.join();
    EXPECT_EQ(detail::CallbackCount(*root), 0u);
  }
}

TEST(Timer, RunsInDeadlineOrderAndStops) {
  std::mutex mu;
  std::vector<int> order;
  auto record = [&](int n) {
    return [&, n] {
      std::lock_guard<std::mutex> lock(mu);
      order.push_back(n);
    };
  };
  // The order expected is the order of the deadlines as armed: a test
  // thread descheduled between two calls shifts the later ones. The
  // deadlines lie 500 ms apart, so a pause inside one call (between the
  // clock read here and the one in AfterFunc) must be longer than that to
  // swap two of them.
  std::vector<std::pair<std::chrono::steady_clock::time_point, int>> deadlines;
  auto arm = [&](std::chrono::milliseconds d, int n) {
    deadlines.emplace_back(std::chrono::steady_clock::now() + d, n);
    return AfterFunc(d, record(n));
  };
  // The timer thread is held until all are armed and one is stopped, so
  // the stop comes before that action's time however slowly this thread
  // runs; an action whose time passed meanwhile runs at the release.
  auto held = std::make_shared<Event>(), release = std::make_shared<Event>();
  (void)AfterFunc(0ns, [held, release] {
    held->Set();
    release->Wait();
  });
  struct Release {
    std::shared_ptr<Event> e;
    ~Release() { e->Set(); }
  } releaseAtTheEnd{release};
  ASSERT_TRUE(held->WaitFor(30s));
  auto [done, finish] = WithCancel(Background());
  TimerHandle h3 = arm(1500ms, 3);
  TimerHandle h1 = arm(500ms, 1);
  TimerHandle stopped = AfterFunc(750ms, record(99));
  TimerHandle h2 = arm(1000ms, 2);
  // Armed last with the longest wait, so it comes after the others.
  TimerHandle last = AfterFunc(2000ms, [finish = finish] { finish(); });
  EXPECT_TRUE(stopped.Stop());
  EXPECT_FALSE(stopped.Stop());
  EXPECT_FALSE(TimerHandle().Stop());
  release->Set();
  ASSERT_TRUE(done->WaitFor(30s));
  EXPECT_FALSE(h1.Stop());  // ran already
  std::sort(deadlines.begin(), deadlines.end());
  std::vector<int> want;
  for (const auto& d : deadlines) want.push_back(d.second);
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(order, want);
}

// The timer thread sleeps toward its earliest deadline, and arming wakes
// it only for a deadline before that: an action armed while it sleeps
// toward a later one, or toward one that was stopped, still runs on time,
// and so does one due after a stopped one.
TEST(Timer, ArmingWhileTheThreadSleeps) {
  auto runsWithin = [](std::chrono::milliseconds d) {
    auto [done, finish] = WithCancel(Background());
    TimerHandle h = AfterFunc(d, [finish = finish] { finish(); });
    return done->WaitFor(30s);
  };
  TimerHandle far = AfterFunc(1h, [] {});
  EXPECT_TRUE(runsWithin(20ms)) << "before a pending later one";
  EXPECT_TRUE(far.Stop());
  TimerHandle stopped = AfterFunc(1h, [] {});
  EXPECT_TRUE(stopped.Stop());
  EXPECT_TRUE(runsWithin(20ms)) << "before a stopped later one";
  // Stopped long before its time, however slowly this thread runs.
  TimerHandle soon = AfterFunc(1s, [] {});
  EXPECT_TRUE(soon.Stop());
  EXPECT_TRUE(runsWithin(1500ms)) << "after a stopped earlier one";
}

}  // namespace
}  // namespace hv::rt
