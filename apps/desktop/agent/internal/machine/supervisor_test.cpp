#include "apps/desktop/agent/internal/machine/supervisor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "apps/desktop/agent/internal/machine/test_support.h"
#include "base/fmt/fmt.h"
#include "base/fs/fs.h"
#include "base/fs/path.h"
#include "base/rt/thread.h"
#include "config/settings.h"
#include "testing/fake-service/fake_service.h"
#include "wire/runlock/runlock.h"

namespace hv::agentd::machine {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using test::FakeMachine;

constexpr const char* kNothingToRun = "machine: agent has nothing to run (not paired); idle until paired";

// A supervisor of the fake agent on a fake clock, its log lines queued.
class Harness {
 public:
  explicit Harness(std::string binary = test::kFakeMachine) {
    fake.agent->Binary = std::move(binary);
    sup.agent = fake.agent;
    sup.clock = &clock;
    sup.Env = {"HV_TEST_ENV=supervised"};
    sup.Logf = [this](const std::string& line) { lines_.TryPush(line); };
    std::tie(ctx_, cancel_) = rt::WithCancel(rt::Background());
  }
  ~Harness() { Stop(); }

  void Run() {
    ASSERT_TRUE(rt::StartThread(
        "supervisor",
        [this] {
          sup.Run(ctx_);
          returned_.Set();
        },
        &thread_));
    started_ = true;
  }
  // Ends Run's context without waiting for Run.
  void Cancel() { cancel_(); }
  // Whether Run has returned, waiting (up to a generous limit) until it has.
  bool AwaitReturn() const { return returned_.WaitFor(60s); }
  // Ends Run's context and waits for Run to return.
  void Stop() {
    cancel_();
    if (started_) pthread_join(thread_, nullptr);
    started_ = false;
  }
  std::string NextLine() {
    auto [c, cancel] = rt::WithTimeout(rt::Background(), 60s);
    auto line = lines_.Pop(c);
    return line ? *line : "no log line: " + line.error().Message();
  }
  bool NoLine() { return lines_.Size() == 0; }
  // The wait of "restarting in <d>" (rounded to the millisecond), with the
  // supervisor asleep on it.
  nanoseconds RestartWait(const std::string& line) {
    size_t at = line.rfind(" ");
    auto d = gofmt::ParseDuration(line.substr(at + 1));
    EXPECT_TRUE(d) << line;
    clock.AwaitSleepers(1);
    return d ? *d : 0ns;
  }
  // Ends the wait of RestartWait.
  void Pass(nanoseconds d) { clock.Advance(d + 1ms); }
  size_t Runs() const { return fake.Calls().size(); }
  bool AwaitRuns(size_t n) {
    return FakeMachine::Eventually([&] { return Runs() >= n && sup.StatusReport().running; });
  }

  FakeMachine fake;
  rt::FakeClock clock;
  Supervisor sup;

 private:
  rt::DropQueue<std::string> lines_{1000};
  rt::ContextPtr ctx_;
  rt::CancelFunc cancel_;
  rt::Event returned_;
  pthread_t thread_{};
  bool started_ = false;
};

TEST(Supervisor, StatusOfANewSupervisor) {
  Supervisor s;
  EXPECT_EQ(json::Encode(s.StatusReport()), R"({"running":false,"restarts":0,"lastExit":0,"idle":false})");
  EXPECT_EQ(json::Encode(SupervisorStatus{true, 42, 3, -1, false}),
            R"({"running":true,"pid":42,"restarts":3,"lastExit":-1,"idle":false})");
}

TEST(Supervisor, BackoffDoublesAndALongRunResetsIt) {
  Harness h;
  h.fake.Script(R"({"run":[{"exit":1},{"exit":1},{"exit":1},{"exit":1},{"exit":1},{"exit":1},
                           {"until":"go","exit":1},{"exit":1}]})");
  h.Run();
  int drawnBelow = 0;  // waits shorter than their back-off: the jitter is drawn
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    std::string line = h.NextLine();
    ASSERT_EQ(line.rfind("machine: agent exited (code 1, exit status 1); restarting in ", 0), 0u) << line;
    nanoseconds d = h.RestartWait(line);
    nanoseconds b = std::chrono::seconds(1 << i);
    EXPECT_GE(d, b / 2);
    EXPECT_LE(d, b);
    if (d < b) drawnBelow++;
    EXPECT_EQ(h.sup.StatusReport().restarts, i + 1);
    h.Pass(d);
  }
  EXPECT_GT(drawnBelow, 0);
  // The seventh run lasts a minute: the next wait starts the series again.
  ASSERT_TRUE(h.AwaitRuns(7));
  SupervisorStatus running = h.sup.StatusReport();
  EXPECT_GT(running.pid, 0);
  EXPECT_EQ(running.pid, h.fake.Calls().back().pid);
  EXPECT_FALSE(running.idle);
  h.clock.Advance(60s);
  h.fake.Release("go");
  nanoseconds d = h.RestartWait(h.NextLine());
  EXPECT_GE(d, 500ms);
  EXPECT_LE(d, 1s);
  SupervisorStatus after = h.sup.StatusReport();
  EXPECT_EQ(after.restarts, 7);
  EXPECT_EQ(after.lastExit, 1);
  EXPECT_FALSE(after.running);
  EXPECT_EQ(after.pid, 0);

  // Every run got the supervised command line and the supervisor's entries.
  for (const test::Call& c : h.fake.Calls()) {
    EXPECT_EQ(c.argv, (std::vector<std::string>{"run", "--state-dir", h.fake.StateDir(), "--supervised"}));
    EXPECT_EQ(c.env.at("HV_TEST_ENV"), "supervised");
  }
}

TEST(Supervisor, NothingToRunRestsUntilKicked) {
  Harness h;
  h.fake.Script(R"({"run":[{"exit":3},{"until":"go1","exit":1},{"until":"go2","exit":3},{"exit":3}]})");
  h.Run();
  EXPECT_EQ(h.NextLine(), kNothingToRun);
  SupervisorStatus st = h.sup.StatusReport();
  EXPECT_TRUE(st.idle);
  EXPECT_EQ(st.lastExit, 3);
  EXPECT_EQ(st.restarts, 0);
  // No time limit on the rest.
  h.clock.Advance(24h);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(h.Runs(), 1u);

  // A kick starts the agent; a kick sent while it runs stays pending and
  // ends the back-off after it at once.
  h.sup.Kick();
  ASSERT_TRUE(h.AwaitRuns(2));
  EXPECT_FALSE(h.sup.StatusReport().idle);
  h.sup.Kick();
  h.sup.Kick();  // merged with the pending one
  h.fake.Release("go1");
  EXPECT_EQ(h.NextLine().rfind("machine: agent exited (code 1, exit status 1); restarting in ", 0), 0u);
  ASSERT_TRUE(h.AwaitRuns(3));  // the clock has not moved
  // The same for a rest: the pending kick ends it and the agent starts once
  // more, then rests.
  h.sup.Kick();
  h.fake.Release("go2");
  EXPECT_EQ(h.NextLine(), kNothingToRun);
  EXPECT_EQ(h.NextLine(), kNothingToRun);
  EXPECT_EQ(h.Runs(), 4u);
  EXPECT_EQ(h.sup.StatusReport().restarts, 1);
}

// Whether `pid` names a process that has not ended (a zombie has).
bool Alive(int64_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t end = stat.rfind(')');
  return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'Z';
}

// A daemon started from a script's `&` or under nohup ignores SIGINT,
// SIGQUIT or SIGHUP; the agent it supervises starts with every signal at
// its default, so that the commands and terminals it runs do too.
TEST(Supervisor, TheAgentStartsWithTheSignalsItsDaemonIgnoredAtTheirDefaults) {
  const int job[] = {SIGINT, SIGQUIT, SIGHUP};
  uint64_t jobMask = 0;
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction saved[std::size(job)];
  for (size_t i = 0; i < std::size(job); ++i) {
    ASSERT_EQ(::sigaction(job[i], &ignore, &saved[i]), 0);
    jobMask |= uint64_t{1} << (job[i] - 1);
  }
  Harness h;
  h.fake.Script(R"({"run":[{"until":"go","exit":3}]})");
  h.Run();
  const bool ran = h.AwaitRuns(1);
  for (size_t i = 0; i < std::size(job); ++i) ::sigaction(job[i], &saved[i], nullptr);
  ASSERT_TRUE(ran);
  auto status = fs::ReadFile("/proc/" + std::to_string(h.fake.Calls().at(0).pid) + "/status");
  h.fake.Release("go");
  ASSERT_TRUE(status.has_value());
  size_t at = status->find("SigIgn:\t");
  ASSERT_NE(at, std::string::npos) << *status;
  EXPECT_EQ(std::stoull(status->substr(at + 8, 16), nullptr, 16) & jobMask, 0u) << status->substr(at, 24);
}

TEST(Supervisor, IgnoredTermIsFollowedByKillAfterGrace) {
  Harness h;
  h.fake.Script(R"({"run":{"until":"never","ignoreTerm":true,"child":true}})");
  h.Run();
  ASSERT_TRUE(h.AwaitRuns(1));
  int64_t pid = h.sup.StatusReport().pid;
  const std::string childFile = "child-" + std::to_string(pid);
  ASSERT_TRUE(FakeMachine::Eventually([&] { return h.fake.Exists(childFile); }));
  int64_t child = 0;
  std::ifstream(h.fake.StateDir() + "/" + childFile) >> child;
  ASSERT_GT(child, 0);
  std::thread stopper([&] { h.Stop(); });
  ASSERT_TRUE(FakeMachine::Eventually([&] { return h.fake.Exists("term-" + std::to_string(pid)); }));
  h.clock.Advance(4s);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(h.sup.StatusReport().running);
  h.clock.Advance(1s);
  stopper.join();
  SupervisorStatus st = h.sup.StatusReport();
  EXPECT_FALSE(st.running);
  EXPECT_EQ(st.restarts, 0);  // the last run is neither logged nor counted
  EXPECT_TRUE(h.NoLine());

  // Both signals went to the agent alone, not to the group it leads: what
  // it started is its own to stop.
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(h.fake.Exists("child-term"));
  EXPECT_TRUE(Alive(child));
  ::kill(static_cast<pid_t>(child), SIGKILL);
}

TEST(Supervisor, MissingProgramKeepsTheBackoff) {
  testsupport::TempDir dir("hv-machine");
  const std::string link = dir.Join("havelo-machine");
  ASSERT_EQ(::symlink(test::kFakeMachine.c_str(), link.c_str()), 0);
  Harness h(link);
  h.fake.Script(R"({"run":{"exit":1}})");
  h.Run();
  nanoseconds d = h.RestartWait(h.NextLine());  // back-off 1 s
  h.Pass(d);
  d = h.RestartWait(h.NextLine());  // back-off 2 s
  ASSERT_EQ(::unlink(link.c_str()), 0);
  h.Pass(d);
  EXPECT_EQ(h.NextLine(), "machine: agent binary missing; waiting");
  h.clock.AwaitSleepers(1);
  ASSERT_EQ(::symlink(test::kFakeMachine.c_str(), link.c_str()), 0);
  h.sup.Kick();
  std::string line = h.NextLine();
  ASSERT_EQ(line.rfind("machine: agent exited (code 1, exit status 1); restarting in ", 0), 0u) << line;
  d = h.RestartWait(line);  // back-off 4 s, as before the wait
  EXPECT_GE(d, 2s);
  EXPECT_LE(d, 4s);
  EXPECT_EQ(h.sup.StatusReport().restarts, 3);
}

TEST(Supervisor, WithStoppedRunsTheOperationWhileNoAgentRuns) {
  Harness h;
  h.fake.Script(R"({"run":{"until":"never"}})");
  h.Run();
  ASSERT_TRUE(h.AwaitRuns(1));

  const Sentinel failed{"operation failed"};
  std::vector<std::string> seen;
  Status st = h.sup.WithStopped(rt::Background(), [&]() -> Status {
    // The agent took SIGTERM as the request to stop.
    seen.push_back(h.NextLine());
    EXPECT_FALSE(h.sup.StatusReport().running);
    // An attempt to start while suspended rests instead.
    h.sup.Kick();
    seen.push_back(h.NextLine());
    SupervisorStatus during = h.sup.StatusReport();
    EXPECT_EQ(during.lastExit, 3);
    EXPECT_TRUE(during.idle);
    EXPECT_EQ(h.Runs(), 1u);
    return failed;
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsExactly(st.error(), failed));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].rfind("machine: agent exited (code 0, <nil>); restarting in ", 0), 0u) << seen[0];
  EXPECT_EQ(seen[1], kNothingToRun);
  ASSERT_TRUE(h.AwaitRuns(2));  // started again at once
}

TEST(Supervisor, WithStoppedWhoseContextEndsFirst) {
  Harness h;
  h.fake.Script(R"({"run":[{"until":"never","ignoreTerm":true},{"until":"never"}]})");
  h.Run();
  ASSERT_TRUE(h.AwaitRuns(1));
  int64_t pid = h.sup.StatusReport().pid;

  auto [ctx, cancel] = rt::WithCancel(rt::Background());
  bool ran = false;
  Status st;
  std::thread op([&, ctx = ctx] {
    st = h.sup.WithStopped(ctx, [&] {
      ran = true;
      return Ok();
    });
  });
  const bool termed = FakeMachine::Eventually([&] { return h.fake.Exists("term-" + std::to_string(pid)); });
  cancel();
  op.join();
  ASSERT_TRUE(termed);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "context canceled");
  EXPECT_FALSE(ran);

  // The agent still ends after the grace period, and the supervisor,
  // resumed and kicked, starts it again without a back-off.
  h.clock.Advance(5s);
  EXPECT_EQ(h.NextLine().rfind("machine: agent exited (code -1, signal: killed); restarting in ", 0), 0u);
  ASSERT_TRUE(h.AwaitRuns(2));
}

TEST(Supervisor, MissingProgramAndStartFailures) {
  testsupport::TempDir dir("hv-machine");
  Harness h(dir.Join("havelo-machine"));
  h.Run();
  EXPECT_EQ(h.NextLine(), "machine: agent binary missing; waiting");
  EXPECT_TRUE(h.sup.StatusReport().idle);
  h.clock.AwaitSleepers(1);
  h.clock.Advance(59min);
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(h.NoLine());
  h.clock.Advance(1min);
  EXPECT_EQ(h.NextLine(), "machine: agent binary missing; waiting");
  h.sup.Kick();
  EXPECT_EQ(h.NextLine(), "machine: agent binary missing; waiting");
  h.Stop();
  EXPECT_EQ(h.sup.StatusReport().restarts, 0);

  // A program that cannot be started counts as a run ended by a signal.
  Harness f;
  f.sup.Start = [](const PreparedProcess& p) -> Result<proc::Process> {
    EXPECT_TRUE(p.spec.setpgid);
    return Error("fork/exec: permission denied");
  };
  f.Run();
  std::string line = f.NextLine();
  EXPECT_EQ(line.rfind("machine: agent exited (code -1, fork/exec: permission denied); restarting in ", 0),
            0u)
      << line;
  SupervisorStatus st = f.sup.StatusReport();
  EXPECT_EQ(st.lastExit, -1);
  EXPECT_EQ(st.restarts, 1);
}

// The real program, unpaired: it says so with exit status 3 and the
// supervisor rests.
TEST(Supervisor, RealProgramWithNothingToRun) {
  Harness h(HV_HAVELO_MACHINE);
  ASSERT_TRUE(h.fake.agent->SetStorageKey(std::string(32, 'k')));
  h.Run();
  EXPECT_EQ(h.NextLine(), kNothingToRun);
  SupervisorStatus st = h.sup.StatusReport();
  EXPECT_EQ(st.lastExit, 3);
  EXPECT_TRUE(st.idle);
}

// The process that holds havelo-machine's run lock in `dir` and has
// written its id there; 0 while none does.
pid_t LockedBy(const std::string& dir) {
  return wire::runlock::NamedHolder(dir + "/agent.lock").value_or(std::nullopt).value_or(0);
}

// Pairs the real program in the harness's state folder with `svc`, to
// which `env` lets it talk.
void Pair(testing::FakeService& svc, Harness& h, const std::string& env, const std::string& code) {
  svc.AddPairingCode(code);
  proc::Spec pair;
  pair.program = h.fake.agent->Binary;
  pair.argv = {pair.program, "pair",         "--state-dir",  h.fake.StateDir(), "--url",
               svc.URL(),    "--code-stdin", "--no-service", "--json"};
  pair.env = {env};
  pair.inheritEnv = true;
  auto paired = proc::Run(rt::Background(), pair, code + "\n");
  ASSERT_TRUE(paired.has_value());
  ASSERT_EQ(paired->state.ExitCode(), 0) << paired->stdOut << paired->stdErr;
}

// Runs `holder` (the program and its arguments) in a group of its own,
// under a shell that stays its parent so that it is not ours unless
// `ownChild`.
proc::Spec HolderSpec(const std::vector<std::string>& holder, bool ownChild, const std::string& env,
                      const std::string& dir) {
  proc::Spec spec;
  if (ownChild) {
    spec.program = holder.front();
    spec.argv = holder;
  } else {
    spec.program = "/bin/sh";
    spec.argv = {"sh", "-c", "\"$@\"; exit $?", "sh"};
    spec.argv.insert(spec.argv.end(), holder.begin(), holder.end());
  }
  spec.env = {env, "HOME=" + dir};
  spec.inheritEnv = true;
  spec.setpgid = true;  // so that the guard below reaches all of it
  return spec;
}

// A process started to hold the agent's run lock. All it started is
// killed and reaped at the end of its scope, whatever failed before.
struct HeldLock {
  std::optional<proc::Process> run;  // what was started: the holder or its shell
  pid_t pid = 0;                     // the holder
  std::optional<proc::PidRef> ref;   // of the holder

  ~HeldLock() {
    if (!run) return;
    (void)run->KillGroup(SIGKILL);
    (void)run->Wait();
  }
  // Starts `spec` and waits until its holder has locked the folder `dir`.
  void Start(const proc::Spec& spec, const std::string& dir) {
    auto started = proc::Start(spec);
    ASSERT_TRUE(started.has_value()) << started.error().Message();
    run.emplace(std::move(*started));
    ASSERT_TRUE(FakeMachine::Eventually([&] { return LockedBy(dir) != 0; }));
    pid = LockedBy(dir);
    auto opened = proc::PidRef::Open(pid);
    ASSERT_TRUE(opened.has_value()) << opened.error().Message();
    ref.emplace(std::move(*opened));
  }
};

// Puts the program file `from` at `to` as a file of its own name: a hard
// link, or a copy where none can be made.
void Install(const std::string& from, const std::string& to) {
  ASSERT_TRUE(fs::MkdirPrivate(fs::Dir(to)).has_value());
  if (::link(from.c_str(), to.c_str()) == 0) return;
  auto bytes = fs::ReadFile(from);
  ASSERT_TRUE(bytes.has_value());
  ASSERT_TRUE(fs::WriteFileAtomic(to, *bytes, 0755).has_value());
}

// Which program holds the lock, as a path.
enum class Program : uint8_t {
  Ours,           // the supervisor's program path
  Copy,           // a copy of the program in another folder
  CopyNamedOurs,  // that copy, started with the supervisor's path as its argv[0]
  OursReplaced,   // the supervisor's program path, whose file an update replaces while the holder runs
};

// A daemon that finds the agent's run lock held: it stops a supervised
// agent that an earlier daemon of this user left on its own state folder,
// and nothing else.
TEST(Supervisor, StopsOnlyAStraySupervisedAgentHoldingItsFolder) {
  testing::FakeService::Options opts;
  opts.pollWaitSeconds = 1;
  testing::FakeService svc(opts);
  ASSERT_TRUE(svc.Start().has_value());
  const std::string bin = HV_HAVELO_MACHINE;
  struct Case {
    const char* name;
    // The holder's arguments after the program, given the state folder and
    // another name of it.
    std::vector<std::string> (*args)(const std::string& dir, const std::string& alias);
    bool ownChild;   // started by this process, the daemon's, and not through a shell
    bool otherUser;  // run as nobody
    bool stopped;
    Program program = Program::Ours;
    // The lock file is made to name another process, which does not hold
    // the lock.
    bool namesAnother = false;
  };
  const auto supervised = [](const std::string& d, const std::string&) {
    return std::vector<std::string>{"run", "--state-dir", d, "--supervised"};
  };
  const Case cases[] = {
      {"left by an earlier daemon",
       [](const std::string& d, const std::string&) {
         return std::vector<std::string>{"run", "--state-dir", d, "--supervised"};
       },
       false, false, true},
      {"a person's own run",
       [](const std::string& d, const std::string&) {
         return std::vector<std::string>{"run", "--state-dir", d};
       },
       false, false, false},
      {"supervised on another name of the folder",
       [](const std::string&, const std::string& a) {
         return std::vector<std::string>{"run", "--state-dir", a, "--supervised"};
       },
       false, false, false},
      {"another user's",
       [](const std::string& d, const std::string&) {
         return std::vector<std::string>{"run", "--state-dir", d, "--supervised"};
       },
       false, true, false},
      {"this daemon's own child",
       [](const std::string& d, const std::string&) {
         return std::vector<std::string>{"run", "--state-dir", d, "--supervised"};
       },
       true, false, false},
      {"a copy elsewhere with the same words", supervised, false, false, false, Program::Copy},
      {"a copy elsewhere that gives our path as its name", supervised, false, false, false,
       Program::CopyNamedOurs},
      {"ours, its program file replaced since it started", supervised, false, false, true,
       Program::OursReplaced},
      {"a holder its file does not name", supervised, false, false, false, Program::Ours, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.otherUser && ::getuid() != 0) {
      std::cerr << "skipped without root: " << c.name << "\n";
      continue;
    }
    testsupport::TempDir programs("hv-programs");
    const std::string ours = c.program == Program::OursReplaced ? programs.Join("ours/havelo-machine") : bin;
    const std::string copy = programs.Join("copy/havelo-machine");
    if (ours != bin) ASSERT_NO_FATAL_FAILURE(Install(bin, ours));
    ASSERT_NO_FATAL_FAILURE(Install(bin, copy));
    Harness h(ours);
    const std::string dir = h.fake.StateDir();
    const std::string env = "HAVELO_MACHINE_INSECURE_LOOPBACK=1";
    h.sup.Env.push_back(env);
    ASSERT_NO_FATAL_FAILURE(Pair(svc, h, env, Sprintf("%scase%d", settings::kPairingCodePrefix, n++)));
    const std::string alias = dir + ".alias";
    ASSERT_EQ(::symlink(dir.c_str(), alias.c_str()), 0);
    struct Unlink {
      std::string path;
      ~Unlink() { ::unlink(path.c_str()); }
    } unlinkAlias{alias};

    std::vector<std::string> holder = c.args(dir, alias);
    if (c.program == Program::Copy) {
      holder.insert(holder.begin(), copy);
    } else if (c.program == Program::CopyNamedOurs) {
      holder.insert(holder.begin(), {"bash", "-c", "exec -a \"$0\" \"$@\"", ours, copy});
    } else {
      holder.insert(holder.begin(), ours);
    }
    if (c.otherUser) {
      ASSERT_EQ(proc::Run(rt::Background(),
                          proc::Spec{.program = "chown", .argv = {"chown", "-R", "65534:65534", dir}}, "")
                    ->state.ExitCode(),
                0);
      holder.insert(holder.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    }
    HeldLock held;
    ASSERT_NO_FATAL_FAILURE(held.Start(HolderSpec(holder, c.ownChild, env, dir), dir));
    proc::Process& run = *held.run;
    const pid_t pid = held.pid;
    const proc::PidRef& ref = *held.ref;
    if (c.program == Program::OursReplaced) {
      // An update removes it and puts a new file in its place.
      ASSERT_EQ(::unlink(ours.c_str()), 0);
      ASSERT_NO_FATAL_FAILURE(Install(bin, ours));
    }
    const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
    const std::string shown = std::filesystem::read_symlink(exe).string();
    EXPECT_EQ(shown, (c.program == Program::Copy || c.program == Program::CopyNamedOurs ? copy : ours) +
                         (c.program == Program::OursReplaced ? " (deleted)" : ""));
    if (c.program == Program::CopyNamedOurs) EXPECT_EQ(proc::Inspect(pid)->argv.front(), ours);
    if (c.namesAnother) {
      fs::Fd lock(::open((dir + "/agent.lock").c_str(), O_RDWR | O_CLOEXEC));
      ASSERT_TRUE(lock.Valid());
      ASSERT_TRUE(wire::runlock::WriteHolder(lock.Get(), ::getpid()).has_value());
    }

    h.Run();
    if (c.stopped) {
      EXPECT_EQ(h.NextLine(), Sprintf("machine: stopping process %d, a supervised agent left running on the "
                                      "agent's state folder",
                                      pid));
      // It ended as on SIGTERM, and the supervisor's own agent took its place.
      auto ended = run.WaitFor(60s);
      ASSERT_TRUE(ended.has_value());
      EXPECT_EQ(ended->String(), "exit status 0");
      ASSERT_TRUE(FakeMachine::Eventually([&] {
        SupervisorStatus st = h.sup.StatusReport();
        return st.running && LockedBy(dir) == st.pid;
      }));
      EXPECT_EQ(h.sup.StatusReport().restarts, 0);
      continue;
    }
    // Only the holder its file names is spoken of.
    if (!c.namesAnother) {
      EXPECT_EQ(h.NextLine(),
                Sprintf("machine: the agent's state folder is locked by process %d, which this host "
                        "did not start; leaving it alone",
                        pid));
    }
    std::string line = h.NextLine();
    EXPECT_EQ(line.rfind("machine: agent exited (code 1, exit status 1); restarting in ", 0), 0u) << line;
    EXPECT_FALSE(ref.Ended());
    EXPECT_TRUE(proc::HoldsFlock(pid, dir + "/agent.lock").value_or(false));
    SupervisorStatus st = h.sup.StatusReport();
    EXPECT_FALSE(st.running);
    EXPECT_EQ(st.lastExit, 1);
    h.Stop();
    EXPECT_TRUE(ref.Signal(SIGTERM).has_value());
    (void)run.Wait();
  }
}

// A daemon that stops while the stray agent it signalled has not ended
// yet returns at once, without waiting out the grace, and never kills it.
TEST(Supervisor, StopsWithoutWaitingOutAStraysGrace) {
  testing::FakeService::Options opts;
  opts.pollWaitSeconds = 1;
  testing::FakeService svc(opts);
  ASSERT_TRUE(svc.Start().has_value());
  const std::string bin = HV_HAVELO_MACHINE;
  Harness h(bin);
  const std::string dir = h.fake.StateDir();
  const std::string env = "HAVELO_MACHINE_INSECURE_LOOPBACK=1";
  h.sup.Env.push_back(env);
  ASSERT_NO_FATAL_FAILURE(Pair(svc, h, env, std::string(settings::kPairingCodePrefix) + "grace"));
  HeldLock held;
  const std::vector<std::string> stray = {bin, "run", "--state-dir", dir, "--supervised"};
  ASSERT_NO_FATAL_FAILURE(held.Start(HolderSpec(stray, false, env, dir), dir));
  proc::Process& run = *held.run;
  const pid_t pid = held.pid;
  const proc::PidRef& ref = *held.ref;
  // Stopped, it takes the supervisor's SIGTERM only once continued.
  ASSERT_TRUE(ref.Signal(SIGSTOP).has_value());
  ASSERT_TRUE(FakeMachine::Eventually([&] {
    auto info = proc::Inspect(pid);
    return info && info->stat.state == 'T';
  }));

  h.Run();
  EXPECT_EQ(h.NextLine(), Sprintf("machine: stopping process %d, a supervised agent left running on the "
                                  "agent's state folder",
                                  pid));
  h.Cancel();
  const bool returned = h.AwaitReturn();
  EXPECT_TRUE(returned) << "Run waits out the grace";
  if (!returned) h.clock.Advance(5s);  // lets it return
  EXPECT_FALSE(ref.Ended());
  EXPECT_EQ(LockedBy(dir), pid);
  EXPECT_FALSE(h.sup.StatusReport().running);

  // Continued, it ends as on request.
  ASSERT_TRUE(ref.Signal(SIGCONT).has_value());
  auto ended = run.WaitFor(60s);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->String(), "exit status 0");
}

}  // namespace
}  // namespace hv::agentd::machine
