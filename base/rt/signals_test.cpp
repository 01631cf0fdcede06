#include "base/rt/signals.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "base/rt/sync.h"

namespace hv::rt {
namespace {

using namespace std::chrono_literals;

// As main does: before any thread starts. SIGALRM would end the process
// were it not held.
const bool kBlocked = [] {
  Status st = BlockSignals({SIGUSR1, SIGUSR2, SIGALRM}, {SIGALRM});
  return st.has_value();
}();

// Whether `sig` sent to the process still waits to be taken by a thread.
bool Pending(int sig) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("ShdPnd:")) return (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1;
  }
  return true;
}

// Whether the signal thread waits in sigwait (rt_sigtimedwait) now: once
// it has taken a signal it is there again only after handling it.
bool SignalThreadWaits() {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (!std::getline(comm, name) || name != "hv-signals") continue;
    std::ifstream call(task.path() / "syscall");
    std::string nr;
    return call >> nr && nr == std::to_string(SYS_rt_sigtimedwait);
  }
  return false;
}

TEST(SignalHub, DeliversKilledSignalToEverySubscriber) {
  ASSERT_TRUE(kBlocked);
  Event first, second;
  std::atomic<int> firstCount{0}, secondCount{0};
  auto a = SignalHub::Get().Subscribe({SIGUSR1}, [&](int sig) {
    if (sig == SIGUSR1) firstCount++;
    first.Set();
  });
  ASSERT_TRUE(a);
  auto b = SignalHub::Get().Subscribe({SIGUSR1, SIGUSR2}, [&](int sig) {
    if (sig == SIGUSR1) secondCount++;
    second.Set();
  });
  ASSERT_TRUE(b);
  ASSERT_EQ(kill(getpid(), SIGUSR1), 0);
  ASSERT_TRUE(first.WaitFor(5s));
  ASSERT_TRUE(second.WaitFor(5s));
  EXPECT_EQ(firstCount, 1);
  EXPECT_EQ(secondCount, 1);

  // After Reset only the other subscriber hears it.
  a->Reset();
  Event again;
  auto c = SignalHub::Get().Subscribe({SIGUSR1}, [&](int) { again.Set(); });
  ASSERT_TRUE(c);
  ASSERT_EQ(kill(getpid(), SIGUSR1), 0);
  ASSERT_TRUE(again.WaitFor(5s));
  // b runs before c, by subscription order.
  EXPECT_EQ(secondCount, 2);
  EXPECT_EQ(firstCount, 1);
}

// Ending a subscription while its callback runs waits for the callback,
// which stays listed while it runs.
TEST(SignalHub, ResetWaitsForRunningDelivery) {
  Event started;
  std::atomic<bool> finished{false};
  auto sub = SignalHub::Get().Subscribe({SIGUSR1}, [&](int) {
    started.Set();
    std::this_thread::sleep_for(30ms);
    finished = true;
  });
  ASSERT_TRUE(sub);
  ASSERT_EQ(kill(getpid(), SIGUSR1), 0);
  ASSERT_TRUE(started.WaitFor(5s));
  sub->Reset();
  EXPECT_TRUE(finished);
}

// A held signal that comes while nobody listens is kept for the next
// subscriber, also after an earlier one has gone.
TEST(SignalHub, AHeldSignalWaitsForTheNextSubscriber) {
  ASSERT_TRUE(kBlocked);
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(kill(getpid(), SIGALRM), 0);
    // The signal thread has taken it, with nobody to hand it to, and kept
    // it: it waits for the next signal again.
    while (Pending(SIGALRM) || !SignalThreadWaits()) std::this_thread::sleep_for(1ms);
    Event heard;
    auto sub = SignalHub::Get().Subscribe({SIGALRM}, [&](int) { heard.Set(); });
    ASSERT_TRUE(sub);
    // Heard before Subscribe returned.
    EXPECT_TRUE(heard.IsSet());
  }
}

TEST(SignalHub, RefusesSignalsThatAreNotBlocked) {
  auto sub = SignalHub::Get().Subscribe({SIGUSR1, SIGHUP}, [](int) {});
  EXPECT_FALSE(sub);
  EXPECT_FALSE(SignalHub::Get().Subscribe({0}, [](int) {}));
  // Too late for a new signal: it would never be taken.
  EXPECT_FALSE(BlockSignals({SIGHUP}));
  EXPECT_FALSE(BlockSignals({SIGUSR1}, {SIGUSR2}));
  sigset_t mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  EXPECT_EQ(sigismember(&mask, SIGHUP), 0);
  EXPECT_TRUE(BlockSignals({SIGUSR1}));
}

TEST(SignalHub, NotifyContextEndsOnSignal) {
  auto notified = NotifyContext(Background(), {SIGUSR1});
  ASSERT_TRUE(notified);
  auto [ctx, stop] = *notified;
  // A second subscriber keeps SIGUSR1 from its default action once the
  // context has let go of it.
  Event heard;
  auto keep = SignalHub::Get().Subscribe({SIGUSR1}, [&](int) { heard.Set(); });
  ASSERT_TRUE(keep);
  EXPECT_FALSE(ctx->Done());
  ASSERT_EQ(kill(getpid(), SIGUSR1), 0);
  ASSERT_TRUE(ctx->WaitFor(5s));
  ASSERT_TRUE(heard.WaitFor(5s));
  EXPECT_TRUE(IsExactly(ctx->Err().error(), Canceled));
  stop();

  auto [parent, cancelParent] = WithCancel(Background());
  auto child = NotifyContext(parent, {SIGUSR1});
  ASSERT_TRUE(child);
  cancelParent();
  EXPECT_TRUE(child->first->Done());
}

// A blocked signal nobody listens to still does what it would have done.
TEST(SignalHubDeathTest, UnheardSignalTakesDefaultAction) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        kill(getpid(), SIGUSR2);
        sleep(5);
        _exit(0);
      },
      testing::KilledBySignal(SIGUSR2), "");
}

TEST(Signals, ChildGetsDefaultsBack) {
  IgnoreSIGPIPE();
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ResetSignalsForChild();
    sigset_t mask;
    sigprocmask(SIG_SETMASK, nullptr, &mask);
    struct sigaction pipe;
    sigaction(SIGPIPE, nullptr, &pipe);
    bool ok = sigismember(&mask, SIGUSR1) == 0 && pipe.sa_handler == SIG_DFL;
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  struct sigaction pipe;
  sigaction(SIGPIPE, nullptr, &pipe);
  EXPECT_EQ(pipe.sa_handler, SIG_IGN);
}

}  // namespace
}  // namespace hv::rt
