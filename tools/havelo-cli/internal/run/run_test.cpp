/*
 * Runs Environ, Run and Forwarder against real processes. The cases of Run go mostly through Sh,
 * which runs a short shell script with in-memory writers and empty input wherever a case sets
 * none, then hands back the outcome and the captured text. The signal cases have the test process
 * signalled, by itself or by its child; it survives because kBlocked blocks those signals during
 * static initialisation and the signal hub passes them to subscribers. Time limits separate a
 * bounded wait from one that lasts as long as a sleeping child.
 */
#include "tools/havelo-cli/internal/run/run.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <sstream>

#include "base/fs/fs.h"
#include "base/rt/signals.h"
#include "base/rt/sync.h"
#include "tools/havelo-cli/internal/run/forward.h"

namespace hv::cli::run {
namespace {

using namespace std::chrono_literals;

// As the program's main does: before any thread starts.
const bool kBlocked = [] {
  rt::IgnoreSIGPIPE();
  // A new thread inherits its creator's signal mask, so blocking here covers the threads started
  // later. One thread with SIGTERM unblocked would be enough for the default action to end the
  // whole test process.
  return rt::BlockSignals({SIGINT, SIGTERM, SIGHUP}).has_value();
}();

// Collects what the child wrote, stream by stream or shared.
class Buffer final : public secrets::Writer {
 public:
  Status Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    text_.append(data);
    return Ok();
  }
  // Returns a copy made under the lock, because the cancellation test polls the text from a second
  // thread while the run is still writing.
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

struct Ran {
  Outcome outcome;
  std::string out, err;
};

// The options come by value, so the pointers to the local buffers never reach the caller's copy.
// Argv is replaced in any case. When a case brings its own writer, the matching text in the result
// stays empty and the case reads its writer instead.
Ran Sh(const std::string& script, RunOptions o = {}) {
  Buffer out, err;
  o.Argv = {"sh", "-c", script};
  if (o.Stdout == nullptr) o.Stdout = &out;
  if (o.Stderr == nullptr) o.Stderr = &err;
  // An absent Stdin would hand over the test's own standard input; a default Input means empty
  // input, so a script that reads ends at once.
  if (!o.Stdin) o.Stdin = Input{};
  Ran r{run::Run(rt::Background(), o), "", ""};
  r.out = out.Text();
  r.err = err.Text();
  return r;
}

TEST(Environ, DropsOverriddenEntriesAndAppendsSorted) {
  // "B" has no equals sign, so the whole entry is its key and the variable B displaces it. Keys
  // compare by case, so "token=keep" stays, and both TOKEN entries go.
  std::vector<std::string> base = {"A=1", "TOKEN=old", "B", "token=keep", "TOKEN=again", "C=3=4"};
  EXPECT_EQ(Environ(base, {{"TOKEN", "new"}, {"B", "b"}, {"AA", "x=y"}}),
            (std::vector<std::string>{"A=1", "token=keep", "C=3=4", "AA=x=y", "B=b", "TOKEN=new"}));
  EXPECT_EQ(Environ({}, {}), std::vector<std::string>{});
}

TEST(Run, ExitStatuses) {
  ASSERT_TRUE(kBlocked);
  struct Case {
    std::string script;
    int status;
  };
  // The signal rows are 128 plus 9, 2 and 15. The shell signals itself through $$; had it
  // inherited the client's blocked mask, INT and TERM would stay pending and it would exit
  // normally, so these rows also check the child's mask.
  const Case cases[] = {{"exit 3", 3}, {"kill -KILL $$", 137}, {"kill -INT $$", 130}, {"kill -TERM $$", 143}};
  for (const auto& c : cases) {
    auto r = Sh(c.script);
    EXPECT_EQ(r.outcome.status, c.status) << c.script;
    EXPECT_FALSE(r.outcome.error) << c.script;
  }
}

TEST(Run, CommandsThatDoNotStart) {
  auto missing = run::Run(rt::Background(), RunOptions{.Argv = {"no-such-program-h47"}});
  EXPECT_EQ(missing.status, 127);
  EXPECT_EQ(missing.error->Message(), "no-such-program-h47: command not found");
  auto empty = run::Run(rt::Background(), RunOptions{});
  EXPECT_EQ(empty.status, 2);
  EXPECT_EQ(empty.error->Message(), "nothing to run: havelo run [--secrets A,B] -- <command> [args...]");
  auto badDir = Sh("true", RunOptions{.Dir = "/no/such/dir"});
  EXPECT_EQ(badDir.outcome.status, 126);
  EXPECT_EQ(badDir.outcome.error->Message(), "chdir /no/such/dir: no such file or directory");
}

TEST(Run, EnvironmentAndInput) {
  std::istringstream in("line from stdin\n");
  // PATH must be among the base entries, since BaseEnv replaces the client's environment entirely
  // and the shell has to find cat. That cat ends at all shows that the pipe is closed once the
  // stream is used up.
  auto r = Sh("echo \"$TOKEN|$KEEP|$PATH\"; cat",
              RunOptions{.Env = {{"TOKEN", "s3cret"}},
                         .BaseEnv = std::vector<std::string>{"TOKEN=old", "KEEP=k", "PATH=/usr/bin:/bin"},
                         .Stdin = Input{-1, &in}});
  EXPECT_EQ(r.outcome.status, 0);
  EXPECT_EQ(r.out, "s3cret|k|/usr/bin:/bin\nline from stdin\n");
}

TEST(Run, MaskingSharesOneMaskerForOneWriter) {
  Buffer both;
  // The secret is split over the two streams as "hun" and "ter2", so only a shared masker can see
  // it whole. The second mask covers the base64 of "hunter2" plus a line feed, a form that
  // Variants adds because printf and echo commonly end a value that way.
  auto r = Sh("printf 'a hun'; printf 'ter2 b' >&2; printf '%s\\n' \"$PW\" | base64",
              RunOptions{.Env = {{"PW", "hunter2"}}, .Mask = true, .Stdout = &both, .Stderr = &both});
  EXPECT_EQ(r.outcome.status, 0);
  EXPECT_EQ(both.Text(), "a ******** b********\n");
  // Separate writers get a masker each; a held tail is flushed at the end.
  auto sep =
      Sh("printf 'x hunter2'; printf 'hunt' >&2", RunOptions{.Env = {{"PW", "hunter2"}}, .Mask = true});
  EXPECT_EQ(sep.out, "x ********");
  EXPECT_EQ(sep.err, "hunt");
}

TEST(Run, OpenFilesPassAsTheyAreUnlessMasked) {
  std::string dir = *fs::MkdirTemp("", "run-test-");
  std::string path = dir + "/out";
  fs::Fd file(::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
  FileWriter fw(file.Get());
  auto plain = run::Run(rt::Background(), RunOptions{.Argv = {"readlink", "/proc/self/fd/1"}, .Stdout = &fw});
  EXPECT_EQ(plain.status, 0);
  EXPECT_EQ(*fs::ReadFile(path), path + "\n");
  auto masked = run::Run(rt::Background(),
                         RunOptions{.Argv = {"readlink", "/proc/self/fd/1"}, .Mask = true, .Stdout = &fw});
  // Both runs write through the same open file description and share its offset, so the second
  // line lands after the first; the check skips the path and its newline. A pipe shows up here
  // because masked output has to pass through the client.
  EXPECT_EQ(masked.status, 0);
  EXPECT_TRUE(fs::ReadFile(path)->substr(path.size() + 1).starts_with("pipe:[")) << *fs::ReadFile(path);
  (void)fs::RemoveAll(dir);
}

// The child holds its three streams and what it is to keep at the same
// numbers (what `havelo run` was started with), and nothing else the
// client holds: a socket without close-on-exec, as a library leaves one.
TEST(Run, TheChildHoldsItsStreamsAndKeptDescriptorsOnly) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  fs::Fd sockA(pair[0]), sockB(pair[1]);
  const std::string dir = *fs::MkdirTemp("", "run-test-");
  fs::Fd file(::open((dir + "/kept").c_str(), O_CREAT | O_WRONLY, 0600));
  // F_DUPFD picks the lowest free number from 45 up and leaves close-on-exec off, so the copy
  // would reach a child unless Run keeps it out.
  fs::Fd kept(::fcntl(file.Get(), F_DUPFD, 45));
  ASSERT_EQ(kept.Get(), 45);
  const struct {
    const char* name;
    std::vector<int> keep;
    std::string listed;
  } cases[] = {
      {"nothing kept, as for a persona's approved run", {}, "0\n1\n2\n"},
      {"a run started with descriptor 45", {45}, "0\n1\n2\n45\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The shell's own descriptors, listed while it waits for ls.
    auto r = Sh("ls /proc/$$/fd; :", RunOptions{.KeepFds = c.keep});
    EXPECT_EQ(r.outcome.status, 0) << r.err;
    EXPECT_EQ(r.out, c.listed);
  }
  (void)fs::RemoveAll(dir);
}

TEST(Run, CancelledChildThatIgnoresSIGINTIsKilled) {
  auto [ctx, cancel] = rt::WithCancel(rt::Background());
  Buffer out;
  std::thread canceller([&, cancel = cancel] {
    // Once the child has set its trap.
    for (int i = 0; i < 2000 && out.Text().empty(); ++i) std::this_thread::sleep_for(5ms);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  // A shell runs its trap only after the current foreground command ends. Sleeps of 50 ms
  // therefore let "got INT" appear well inside the 300 ms before SIGKILL.
  RunOptions o{.Argv = {"sh", "-c", "trap 'echo got INT' INT; echo ready; while :; do sleep 0.05; done"},
               .Stdin = Input{},
               .Stdout = &out,
               .KillAfter = 300ms};
  auto r = run::Run(ctx, o);
  canceller.join();
  // 128 + 9: the end came from SIGKILL; a child ended by the SIGINT would give 130.
  EXPECT_EQ(r.status, 137);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_NE(out.Text().find("got INT"), std::string::npos) << out.Text();
}

TEST(Run, GrandchildHoldingThePipeEndsTheWaitAfterTheBound) {
  auto start = std::chrono::steady_clock::now();
  // The background sleep inherits the output pipe and keeps it open for 30 seconds, so waiting for
  // end of file would exceed the 20 second limit. The status is still that of the shell.
  auto r = Sh("sleep 30 & echo hi; exit 4", RunOptions{.KillAfter = 300ms});
  EXPECT_EQ(r.outcome.status, 4);
  EXPECT_EQ(r.out, "hi\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

TEST(Run, SignalsAreForwarded) {
  ASSERT_TRUE(kBlocked);
  // The child signals the client at once, before the client may have
  // reached its wait: the registration precedes the start.
  auto term = Sh("kill -TERM $PPID; exec sleep 30");
  EXPECT_EQ(term.outcome.status, 143);
  auto hup = Sh("kill -HUP $PPID; exec sleep 30");
  EXPECT_EQ(hup.outcome.status, 129);
}

TEST(Run, NoForwardLeavesTheChildAlone) {
  ASSERT_TRUE(kBlocked);
  rt::Event seen;
  // This subscription proves that the signal did arrive; without it the case would also pass if
  // none had been sent.
  auto sub = rt::SignalHub::Get().Subscribe({SIGHUP}, [&](int) { seen.Set(); });
  ASSERT_TRUE(sub);
  auto r = Sh("kill -HUP $PPID; sleep 0.3; exit 7", RunOptions{.NoForward = true});
  EXPECT_EQ(r.outcome.status, 7);
  EXPECT_TRUE(seen.WaitFor(10s));
}

TEST(Forwarder, SignalsQueuedBeforeTheChildExistsReachIt) {
  ASSERT_TRUE(kBlocked);
  rt::Event taken;
  auto sub = rt::SignalHub::Get().Subscribe({SIGTERM}, [&](int) { taken.Set(); });
  ASSERT_TRUE(sub);
  Forwarder f;
  ASSERT_TRUE(f.Register());
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  ASSERT_TRUE(taken.WaitFor(10s));
  proc::Spec spec;
  spec.program = "/bin/sh";
  spec.argv = {"sh", "-c", "exec sleep 30"};
  auto child = proc::Start(spec);
  ASSERT_TRUE(child) << child.error().Message();
  ASSERT_TRUE(f.Attach(*child));
  auto st = child->WaitFor(20s);
  // After a timeout the child is killed, so that the last Wait does not sit out the rest of its
  // sleep.
  if (!st) (void)child->Signal(SIGKILL);
  f.Stop();
  (void)child->Wait();
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_FALSE(st->exited);
  // The child's state holds the bare signal number, 15, without the 128 that Run's status adds.
  EXPECT_EQ(st->status, SIGTERM);
}

TEST(Forwarder, AbandonRaisesQueuedSignalsAgain) {
  ASSERT_TRUE(kBlocked);
  std::atomic<int> count{0};
  rt::Event twice;
  auto sub = rt::SignalHub::Get().Subscribe({SIGHUP}, [&](int) {
    if (++count == 2) twice.Set();
  });
  ASSERT_TRUE(sub);
  Forwarder f;
  ASSERT_TRUE(f.Register());
  ASSERT_EQ(::kill(::getpid(), SIGHUP), 0);
  // Waiting for the first delivery keeps it apart from the second, which only Abandon can cause.
  for (int i = 0; i < 2000 && count.load() == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(count.load(), 1);
  f.Abandon();
  EXPECT_TRUE(twice.WaitFor(10s));
}

}  // namespace
}  // namespace hv::cli::run
