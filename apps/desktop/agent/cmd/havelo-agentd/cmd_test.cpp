// The daemon's command line in-process: the hooks it gives the host, the
// log, and supervise's pauses.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "apps/desktop/agent/cmd/havelo-agentd/app.h"
#include "apps/desktop/agent/cmd/havelo-agentd/daemon.h"
#include "base/error/error.h"
#include "base/fs/fs.h"
#include "base/rt/clock.h"
#include "testing/support/temp_dir.h"

namespace hv::agentd::cmd {
namespace {

using namespace std::chrono_literals;
using testsupport::TempDir;

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Polls until `ready` holds, for at most 30 s.
template <class Ready>
bool Eventually(Ready ready) {
  for (int i = 0; i < 3000; i++) {
    if (ready()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return ready();
}

TEST(AppPathFor, EachSystemsInstallShape) {
  struct Case {
    std::string_view system, selfDir, want;
  } cases[] = {
      {"darwin", "/Applications/Havelo.app/Contents/Resources/agent",
       "/Applications/Havelo.app/Contents/MacOS/havelo"},
      {"windows", "/opt/Havelo/agent", "/opt/Havelo/havelo.exe"},
      {"linux", "/opt/Havelo/agent", "/opt/Havelo/havelo"},
      {"freebsd", "/opt/Havelo/agent/", "/opt/Havelo/havelo"},
      {"linux", ".", "../havelo"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(AppPathFor(c.system, c.selfDir), c.want) << c.system << " " << c.selfDir;
}

TEST(SelfDir, TheFolderOfThisProgramWithLinksResolved) {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  ASSERT_GT(n, 0);
  std::string exe(buf, static_cast<size_t>(n));
  EXPECT_EQ(ExecutablePath(), exe);
  EXPECT_EQ(SelfDir() + "/" + exe.substr(exe.rfind('/') + 1), exe);
}

TEST(IndicatorCommand, OpensABundleOnlyForAppSlashAfterTheFirstCharacter) {
  struct Case {
    std::string path;
    std::vector<std::string> want;
  } cases[] = {
      {"/Applications/Havelo.app/Contents/MacOS/havelo",
       {"/usr/bin/open", "-g", "-a", "/Applications/Havelo.app", "--args", "--agent-indicator"}},
      // The first ".app/" counts.
      {"/x/A.app/B.app/havelo", {"/usr/bin/open", "-g", "-a", "/x/A.app", "--args", "--agent-indicator"}},
      {"/opt/Havelo/havelo", {"/opt/Havelo/havelo", "--agent-indicator"}},
      {"/x/A.apps/havelo", {"/x/A.apps/havelo", "--agent-indicator"}},
      // At the very start it names no bundle.
      {".app/havelo", {".app/havelo", "--agent-indicator"}},
      {"x.app/havelo", {"/usr/bin/open", "-g", "-a", "x.app", "--args", "--agent-indicator"}},
  };
  for (const Case& c : cases) EXPECT_EQ(IndicatorCommand(c.path, kOpenProgram), c.want) << c.path;
}

// Both forms start in a session of their own with every stream on the
// null device, and the hook returns before the child ends.
TEST(LaunchIndicator, StartsDetachedInANewSession) {
  TempDir dir("indicator");
  ASSERT_EQ(::symlink(HV_FAKES_BIN "/open", dir.Join("open").c_str()), 0);
  ASSERT_EQ(::symlink(HV_FAKES_BIN "/open", dir.Join("app").c_str()), 0);
  const std::string opened = dir.Join("opened");

  ASSERT_TRUE(LaunchIndicator(dir.Join("Havelo.app/Contents/MacOS/havelo"), dir.Join("open")));
  ASSERT_TRUE(Eventually([&] { return Slurp(opened).find("err=") != std::string::npos; }));
  ASSERT_TRUE(LaunchIndicator(dir.Join("app"), dir.Join("open")));
  ASSERT_TRUE(Eventually(
      [&] { return Slurp(opened).find("err=", Slurp(opened).find("err=") + 1) != std::string::npos; }));

  std::istringstream lines(Slurp(opened));
  std::string args1, streams1, args2, streams2;
  std::getline(lines, args1);
  std::getline(lines, streams1);
  std::getline(lines, args2);
  std::getline(lines, streams2);
  EXPECT_EQ(args1, "-g -a " + dir.Join("Havelo.app") + " --args --agent-indicator");
  EXPECT_EQ(args2, "--agent-indicator");
  for (const std::string& s : {streams1, streams2}) {
    std::smatch m;
    ASSERT_TRUE(
        std::regex_match(s, m, std::regex("sid=(\\d+) pid=(\\d+) in=/dev/null out=/dev/null err=/dev/null")))
        << s;
    EXPECT_EQ(m[1], m[2]) << "not a session leader: " << s;
  }

  // A program that cannot start is the hook's error.
  EXPECT_FALSE(LaunchIndicator(dir.Join("missing"), dir.Join("open")));
}

TEST(AppInstalled, MissingOnlyWhenThePathDoesNotExist) {
  TempDir dir("installed");
  std::ofstream(dir.Join("havelo")) << "app";
  ASSERT_EQ(::mkdir(dir.Join("folder").c_str(), 0700), 0);
  ASSERT_EQ(::symlink("loop", dir.Join("loop").c_str()), 0);
  ASSERT_EQ(::symlink("gone", dir.Join("dangling").c_str()), 0);
  struct Case {
    std::string path;
    bool want;
    bool logged;
  } cases[] = {
      {dir.Join("havelo"), true, false},
      {dir.Join("folder"), true, false},  // any kind of entry
      {dir.Join("missing"), false, false},
      {dir.Join("dangling"), false, false},
      {dir.Join("havelo/below"), false, false},  // ENOTDIR
      // A check that cannot look (ELOOP here, EACCES or EIO elsewhere) must
      // not count towards removing the installation.
      {dir.Join("loop"), true, true},
  };
  for (const Case& c : cases) {
    std::vector<std::string> lines;
    EXPECT_EQ(AppInstalled(c.path, [&](const std::string& l) { lines.push_back(l); }), c.want) << c.path;
    ASSERT_EQ(lines.size(), c.logged ? 1u : 0u) << c.path;
    if (c.logged) {
      EXPECT_EQ(lines[0].rfind("host: cannot check the Havelo app at " + c.path + " (", 0), 0u) << lines[0];
      EXPECT_NE(lines[0].find("too many levels of symbolic links"), std::string::npos) << lines[0];
    }
  }
}

TEST(OwnerVerifier, AnAppThatCannotBePinnedRefusesEveryCheck) {
  TempDir dir("owner");
  std::vector<std::string> lines;
  ipc::OwnerCheck check =
      OwnerVerifier(dir.Join("havelo"), true, [&](const std::string& l) { lines.push_back(l); });
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("host: owner identity unavailable (", 0), 0u) << lines[0];
  EXPECT_TRUE(lines[0].ends_with("): the app's owner-only actions are refused until this is fixed"))
      << lines[0];
  ASSERT_TRUE(check);
  net::Conn none;
  for (pid_t pid : {::getpid(), pid_t{1}}) {
    Status st = check(none, ipc::Peer{.pid = pid});
    ASSERT_FALSE(st);
    EXPECT_NE(lines[0].find(st.error().Message()), std::string::npos);
  }
}

// One daemon per folder: the lock in it (the folder made when missing,
// with nothing else) tells a second start, until the first lets it go.
TEST(LockInstance, ASecondHolderLearnsThatTheDaemonRuns) {
  for (InstanceDir kind : {InstanceDir::State, InstanceDir::Runtime}) {
    SCOPED_TRACE(kind == InstanceDir::State ? "state folder" : "runtime folder");
    TempDir dir("hv-instance");
    const std::string run = dir.Join("run");
    auto first = LockInstance(run, kind);
    ASSERT_TRUE(first) << first.error().Message();
    EXPECT_EQ(*fs::ReadDirNames(dir.Path()), std::vector<std::string>{"run"});
    EXPECT_EQ(*fs::ReadDirNames(run), std::vector<std::string>{"agentd.lock"});
    struct stat st {};
    ASSERT_EQ(::stat(run.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    auto second = LockInstance(run, kind);
    ASSERT_FALSE(second);
    EXPECT_TRUE(Is(second.error(), ipc::ErrAlreadyRunning));
    EXPECT_EQ(second.error().Message(), "ipc: another havelo-agentd is already running for this user");

    first->Unlock();
    EXPECT_TRUE(LockInstance(run, kind));
  }
}

TEST(DaemonLog, PlainUTCLinesWithSecretsMasked) {
  TempDir dir("log");
  const std::string path = dir.Join("logs/agentd.log");
  log::PlainLogger logger = OpenDaemonLog(path);
  logger.Print("host: started");
  logger.Print("sent Authorization: Bearer abcdefghijklmnopqrstuvwxyz0123456789\n");
  std::string text = Slurp(path);
  std::istringstream lines(text);
  std::string first, second;
  std::getline(lines, first);
  std::getline(lines, second);
  EXPECT_TRUE(std::regex_match(first, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} host: started)")))
      << first;
  EXPECT_EQ(second.find("abcdefghijklmnopqrstuvwxyz"), std::string::npos) << second;
  EXPECT_NE(second.find("[REDACTED]"), std::string::npos) << second;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
  auto info = fs::Stat(path);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Perm(), 0600u);
  EXPECT_EQ(fs::Stat(dir.Join("logs"))->Perm(), 0700u);
}

// A supervise run against a clock that each run moves by its length.
struct Supervised {
  std::vector<std::chrono::seconds> lengths;  // of the failing runs, in order
  rt::FakeClock clock;
  std::vector<std::chrono::nanoseconds> waits;
  std::vector<std::vector<std::string>> argvs;

  int Run(std::vector<std::string> args = {}) {
    SuperviseOptions opts;
    opts.exe = "/opt/havelo-agentd";
    opts.args = std::move(args);
    opts.clock = &clock;
    opts.wait = [this](std::chrono::nanoseconds d) {
      waits.push_back(d);
      clock.Advance(d);
    };
    opts.run = [this](const std::vector<std::string>& argv) {
      argvs.push_back(argv);
      if (argvs.size() > lengths.size()) return true;
      clock.Advance(lengths[argvs.size() - 1]);
      return false;
    };
    return Supervise(opts);
  }
};

TEST(Supervise, PausesDoubleToAMinuteAndStartAgainAfterALongRun) {
  struct Case {
    std::string name;
    std::vector<std::chrono::seconds> lengths;
    std::vector<int> waits;  // seconds
  } cases[] = {
      {"fails at once", std::vector<std::chrono::seconds>(9, 0s), {1, 2, 4, 8, 16, 32, 60, 60, 60}},
      // A run of exactly 60 s is not a long one.
      {"60 s is short", {0s, 0s, 60s, 0s}, {1, 2, 4, 8}},
      {"61 s resets", {0s, 0s, 0s, 61s, 0s, 0s}, {1, 2, 4, 1, 2, 4}},
      {"long then short", {0s, 0s, 0s, 0s, 0s, 0s, 0s, 90s, 0s}, {1, 2, 4, 8, 16, 32, 60, 1, 2}},
      {"succeeds at once", {}, {}},
  };
  for (const Case& c : cases) {
    Supervised s;
    s.lengths = c.lengths;
    EXPECT_EQ(s.Run(), kExitOK) << c.name;
    std::vector<int> got;
    for (auto w : s.waits)
      got.push_back(static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(w).count()));
    EXPECT_EQ(got, c.waits) << c.name;
    EXPECT_EQ(s.argvs.size(), c.lengths.size() + 1) << c.name;
  }
}

TEST(Supervise, RunsTheProgramWithRunAndTheSameArguments) {
  TempDir dir("supervise");
  // Fails twice, then succeeds; writes its arguments and streams each time.
  const std::string script = dir.Join("agentd");
  std::ofstream(script) << "#!/bin/sh\n"
                           "echo \"$* in=$(readlink /proc/$$/fd/0) out=$(readlink /proc/$$/fd/1)\" >> "
                           "\"$(dirname \"$0\")/runs\"\n"
                           "[ $(wc -l < \"$(dirname \"$0\")/runs\") -ge 3 ]\n";
  ASSERT_EQ(::chmod(script.c_str(), 0700), 0);
  std::vector<std::chrono::nanoseconds> waits;
  SuperviseOptions opts;
  opts.exe = script;
  opts.args = {"-app", "/x y/havelo", "--", "extra"};
  opts.wait = [&](std::chrono::nanoseconds d) { waits.push_back(d); };
  EXPECT_EQ(Supervise(opts), kExitOK);
  const std::string line = "run -app /x y/havelo -- extra in=/dev/null out=/dev/null\n";
  EXPECT_EQ(Slurp(dir.Join("runs")), line + line + line);
  EXPECT_EQ(waits, (std::vector<std::chrono::nanoseconds>{1s, 2s}));
}

}  // namespace
}  // namespace hv::agentd::cmd
