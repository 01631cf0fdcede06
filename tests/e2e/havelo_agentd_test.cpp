// havelo-agentd as a person, a login item or the desktop application runs
// it: the built program in an installation of its own (the fake
// havelo-machine beside it, the desktop application's double one level
// up), with its folders and a file keystore in a temporary home.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/fs/fd.h"
#include "base/fs/fs.h"
#include "base/fs/mkdir.h"
#include "base/fs/path.h"
#include "base/json/json.h"
#include "base/proc/proc.h"
#include "base/rt/context.h"
#include "testing/fake-desktop-app/app.h"
#include "testing/support/stand_ins.h"
#include "testing/support/temp_dir.h"
#include "tests/e2e/owner_install.h"
#include "tests/e2e/run_to_end.h"

namespace hv {
namespace {

using namespace std::chrono_literals;  // NOLINT(google-build-using-namespace)

constexpr std::string_view kUsage =
    "usage: havelo-agentd run|supervise|status|pause|resume|stop-lease|remove|service install|service "
    "uninstall|uninstall [--purge]|paths|methods|version\n";

template <class Fn>
bool Eventually(Fn ok, std::chrono::seconds limit = 60s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!ok()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

size_t Count(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

std::string ProgramPath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

using e2e::Ran;

// Every entry under `dir` by its path below it: a folder as "folder", a
// file as its bytes, anything else by its type; `skip` (a path below
// `dir`) is left out with what it holds.
std::map<std::string, std::string> Tree(const std::string& dir, const std::string& skip,
                                        const std::string& below = "") {
  std::map<std::string, std::string> out;
  auto names = fs::ReadDirNames(dir + below);
  if (!names) return out;
  for (const std::string& n : *names) {
    const std::string rel = below + "/" + n;
    if (rel == skip) continue;
    auto info = fs::Lstat(dir + rel);
    if (!info) continue;
    if (info->IsDir()) {
      out[rel] = "folder";
      out.merge(Tree(dir, skip, rel));
    } else {
      out[rel] = info->IsRegular() ? Slurp(dir + rel) : "type " + std::to_string(info->mode >> 12);
    }
  }
  return out;
}

// Fails for each entry of a Tree that is gone, new or changed.
void ExpectUnchanged(const std::map<std::string, std::string>& before,
                     const std::map<std::string, std::string>& after) {
  for (const auto& [path, content] : before) {
    auto it = after.find(path);
    if (it == after.end()) {
      ADD_FAILURE() << path << " is gone";
    } else if (it->second != content) {
      ADD_FAILURE() << path << " changed: " << content.size() << " bytes, now " << it->second.size();
    }
  }
  for (const auto& [path, content] : after) EXPECT_TRUE(before.contains(path)) << path << " is new";
}

class Agentd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.Path().empty());
    const std::string agentDir = dir_.Join("inst/agent");
    ASSERT_TRUE(fs::MkdirAll(agentDir, 0755));
    exe_ = agentDir + "/havelo-agentd";
    // The own folder is where the program file is, so the program is a
    // file of this installation (a link would lead back to the build).
    if (::link(HV_HAVELO_AGENTD, exe_.c_str()) != 0) {
      auto bytes = fs::ReadFile(HV_HAVELO_AGENTD);
      ASSERT_TRUE(bytes);
      ASSERT_TRUE(fs::WriteFileAtomic(exe_, *bytes, 0755));
    }
    // The fake machine agent, behind a line of our own that keeps each
    // call's arguments outside the daemon's folders (a purge removes them).
    agentCalls_ = dir_.Join("agent-calls.txt");
    ASSERT_TRUE(fs::WriteFileAtomic(agentDir + "/havelo-machine",
                                    "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + agentCalls_ +
                                        "'\nexec '" HV_FAKES_BIN "/havelo-machine' \"$@\"\n",
                                    0755));
    auto app = testing::InstallApp(HV_FAKE_DESKTOP_APP, dir_.Join("inst"));
    ASSERT_TRUE(app) << app.error().Message();
    app_ = *app;
    home_ = dir_.Join("home");
  }

  void TearDown() override {
    if (daemon_ && !daemon_->State()) {
      (void)daemon_->Signal(SIGKILL);
      (void)daemon_->Wait();
    }
  }

  std::vector<std::string> Env() const {
    // The self-removal purges the service too: it must reach the stand-in
    // service manager and a configuration folder of the test, never the
    // user's own.
    std::vector<std::string> env{"HAVELO_AGENT_KEYSTORE=file", "XDG_CONFIG_HOME=" + dir_.Join("config"),
                                 "HV_FAKE_MANAGER_DIR=" + dir_.Join("manager"),
                                 "PATH=" HV_FAKES_BIN ":/usr/bin:/bin"};
    // Without a home of its own the daemon takes the system's layout from
    // extraEnv_.
    if (!home_.empty()) env.push_back("HAVELO_AGENT_HOME=" + home_);
    env.insert(env.end(), extraEnv_.begin(), extraEnv_.end());
    return env;
  }

  Ran Cmd(std::vector<std::string> args) const { return RunToEnd(exe_, std::move(args)); }
  // Runs the desktop application's double against the daemon.
  Ran App(std::vector<std::string> args) const { return RunToEnd(app_, std::move(args)); }

  Ran RunToEnd(const std::string& program, std::vector<std::string> args) const {
    return e2e::RunToEnd(program, std::move(args), {.env = Env(), .inheritEnv = true, .limit = 90s});
  }

  // The folders the fake machine agent needs, and state.json when given.
  void PrepareHome(const std::string& stateJSON = "") {
    ASSERT_TRUE(fs::MkdirAll(StateDir() + "/machine", 0700));
    if (!stateJSON.empty()) {
      ASSERT_TRUE(fs::WriteFileAtomic(StateDir() + "/state.json", stateJSON, 0600));
    }
  }

  // Starts `run` and waits until it answers status.
  void StartDaemon() {
    ASSERT_NO_FATAL_FAILURE(StartDaemonOnly());
    ASSERT_TRUE(Eventually([&] { return daemon_->Poll() || Cmd({"status"}).status == 0; })) << Log();
    ASSERT_FALSE(daemon_->State()) << Log();
  }

  // Starts `run` without waiting for anything; with a signal's name
  // ("TERM"), that signal is already pending, blocked, when main begins.
  void StartDaemonOnly(const std::string& pending = "") {
    proc::Spec spec;
    spec.program = exe_;
    spec.argv = {exe_, "run"};
    if (!pending.empty()) {
      spec.program = "/usr/bin/env";
      const std::string sendThenRun = "kill -s " + pending + " $$; exec \"$@\"";
      spec.argv = {"env", "--block-signal=" + pending, "/bin/sh", "-c", sendThenRun, "sh", exe_, "run"};
    }
    spec.env = Env();
    spec.inheritEnv = true;
    fs::Fd err(::open(DaemonErr().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    ASSERT_TRUE(err);
    spec.stdErr = proc::Stream::Inherit(err.Get());
    auto p = proc::Start(spec);
    ASSERT_TRUE(p) << p.error().Message();
    daemon_.emplace(std::move(*p));
  }

  // The daemon's exit status once it ended (within a minute), else -2.
  int DaemonExit() {
    auto st = daemon_->WaitFor(60s);
    return st ? st->ExitCode() : -2;
  }

  // The daemons' standard error, outside the home they may purge.
  std::string DaemonErr() const { return dir_.Join("daemon.err"); }
  std::string StateDir() const { return home_ + "/state"; }
  std::string LogFile() const { return home_ + "/logs/agentd.log"; }
  std::string Log() const { return Slurp(LogFile()); }

  // Not in the world-writable temporary folder: the daemon pins the
  // desktop double as the owner only in an installation whose folders no
  // other user may write.
  testsupport::TempDir dir_{"agentd-e2e", e2e::OwnerInstallBase(fs::Dir(ProgramPath()))};
  std::string exe_, app_, home_, agentCalls_;
  std::vector<std::string> extraEnv_;
  std::optional<proc::Process> daemon_;
};

TEST_F(Agentd, CommandLineWithoutADaemon) {
  home_ = dir_.Join("a<b>&c");
  const std::string h = dir_.Join("a\\u003cb\\u003e\\u0026c");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      {{}, 64, "", std::string(kUsage)},
      {{"Run"}, 64, "", std::string(kUsage)},
      {{"service"}, 64, "", std::string(kUsage)},
      {{"bogus", "run"}, 64, "", std::string(kUsage)},
      {{"_purge-files"}, 64, "", ""},
      {{"version", "ignored"}, 0, "0.2.47\n", ""},
      {{"methods"},
       0,
       R"({"limits":{"maxOrgs":10},"methods":["hello","status","pair","unpair","pause","resume","stopLease",)"
       R"("grants.add","grants.revoke","audit.tail","diag.export","gate.state","elevate.request","shutdown",)"
       R"("enroll.begin","enroll.complete","enroll.add.begin","enroll.add.complete","browser.pairSign",)"
       R"("presence.prove","storage.unlock","permissions.status","permissions.request","consent.configure",)"
       R"("control.check","control.respond","devices.list","principals.block","principals.unblock",)"
       R"("control.policy"],"version":"0.2.47"})"
       "\n",
       ""},
      {{"paths"},
       0,
       R"({"logDir":")" + h + R"(/logs","socket":")" + h + R"(/run/agentd.sock","stateDir":")" + h +
           R"(/state","tokenFile":")" + h + R"(/state/ipc.token","version":"0.2.47"})" + "\n",
       ""},
      {{"status"}, 69, "", "havelo-agentd is not running for this user\n"},
      {{"remove"}, 69, "", "havelo-agentd is not running for this user\n"},
  };
  for (const Case& c : cases) {
    Ran r = Cmd(c.args);
    std::string name = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(r.status, c.status) << name;
    EXPECT_EQ(r.out, c.out) << name;
    EXPECT_EQ(r.err, c.err) << name;
  }
  auto methods = json::Parse(Cmd({"methods"}).out);
  ASSERT_TRUE(methods);
  EXPECT_EQ(methods->Find("methods")->Items().size(), 30u);
  EXPECT_FALSE(fs::Exists(home_));
}

TEST_F(Agentd, BadOptionsOfRunEndBeforeAnyFolder) {
  Ran bad = Cmd({"run", "--bogus", "x"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.out, "");
  EXPECT_TRUE(bad.err.starts_with("flag provided but not defined: -bogus\nUsage of run:\n")) << bad.err;
  EXPECT_NE(bad.err.find("path of the Havelo desktop app executable: the only program given the owner role"),
            std::string::npos);
  Ran missing = Cmd({"run", "-app"});
  EXPECT_EQ(missing.status, 2);
  EXPECT_TRUE(missing.err.starts_with("flag needs an argument: -app\n")) << missing.err;
  Ran help = Cmd({"run", "-help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.err.starts_with("Usage of run:\n")) << help.err;
  // The defaults come from the program's own folder.
  EXPECT_NE(help.err.find("(default \"" + dir_.Join("inst/agent/havelo-machine") + "\")"), std::string::npos)
      << help.err;
  EXPECT_NE(help.err.find("(default \"" + app_ + "\")"), std::string::npos) << help.err;
  EXPECT_FALSE(fs::Exists(home_));
}

TEST_F(Agentd, RunServesTheCommandsAndStopsOnSIGTERM) {
  PrepareHome();
  StartDaemon();

  Ran status = Cmd({"status"});
  ASSERT_EQ(status.status, 0) << status.err;
  auto snap = json::Parse(status.out);
  ASSERT_TRUE(snap) << status.out;
  EXPECT_EQ(snap->Find("version")->Text(), "0.2.47");
  EXPECT_EQ(snap->Find("keystore")->Text(), "file");
  // Elevation is unavailable on this build: the helper is missing, and a
  // helper put in its place cannot be shown to be the one of this build.
  EXPECT_EQ(snap->Find("elevation")->Find("why")->Text(),
            "the elevation helper is missing from this Havelo install");
  EXPECT_EQ(snap->Find("elevation")->Find("mechanism")->Text(), "macOS administrator prompt");
  ASSERT_TRUE(fs::WriteFileAtomic(dir_.Join("inst/agent/havelo-elevate"), "#!/bin/sh\n", 0755));
  status = Cmd({"status"});
  snap = json::Parse(status.out);
  ASSERT_TRUE(snap) << status.out;
  EXPECT_FALSE(snap->Find("elevation")->Find("available")->AsBool());
  EXPECT_EQ(snap->Find("elevation")->Find("why")->Text(),
            "the elevation helper on disk is not the one this Havelo build shipped with");

  // Every thread of the daemon runs on at most two processors.
  auto tasks = fs::ReadDirNames("/proc/" + std::to_string(daemon_->Pid()) + "/task");
  ASSERT_TRUE(tasks);
  for (const std::string& tid : *tasks) {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    ASSERT_EQ(::sched_getaffinity(std::stoi(tid), sizeof cpus, &cpus), 0);
    EXPECT_LE(CPU_COUNT(&cpus), 2) << "thread " << tid;
  }

  // The command line prints the daemon's answer: the snapshot, paused now.
  Ran pause = Cmd({"pause"});
  ASSERT_EQ(pause.status, 0) << pause.err;
  EXPECT_EQ(pause.err, "");
  auto paused = json::Parse(pause.out);
  ASSERT_TRUE(paused) << pause.out;
  EXPECT_TRUE(paused->Find("paused")->AsBool()) << pause.out;
  Ran resume = Cmd({"resume"});
  EXPECT_EQ(resume.status, 1);
  EXPECT_EQ(resume.out, "");
  EXPECT_EQ(resume.err, "forbidden: resume is not available to this connection\n");
  // remove unpairs through the daemon, which tells the machine agent.
  Ran removed = Cmd({"remove"});
  ASSERT_EQ(removed.status, 0) << removed.err;
  auto unpaired = json::Parse(removed.out);
  ASSERT_TRUE(unpaired) << removed.out;
  EXPECT_FALSE(unpaired->Find("enabled")->AsBool()) << removed.out;
  EXPECT_NE(Slurp(agentCalls_).find("revoke"), std::string::npos) << Slurp(agentCalls_);

  // A second start is a quiet success, and so is supervise over it.
  Ran second = Cmd({"run"});
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.err, "ipc: another havelo-agentd is already running for this user\n");
  EXPECT_EQ(Cmd({"supervise"}).status, 0);

  const std::string pidFile = home_ + "/run/agentd.pid";
  EXPECT_EQ(Slurp(pidFile), std::to_string(daemon_->Pid()));
  ASSERT_TRUE(daemon_->Signal(SIGTERM));
  EXPECT_EQ(DaemonExit(), 0);
  EXPECT_FALSE(fs::Exists(pidFile));
  EXPECT_EQ(Cmd({"status"}).status, 69);

  const std::string log = Log();
  EXPECT_EQ(Count(log, " identity: created a new device key in the file keystore\n"), 1u) << log;
  EXPECT_TRUE(fs::Exists(StateDir() + "/secrets/device-key.secret"));
  EXPECT_EQ(Count(log, " host: started (version 0.2.47, keystore file)\n"), 1u) << log;
}

// A second start learns that the daemon runs before it touches a file:
// a damaged state.json it would set aside and save paused, and a log it
// would rotate, stay as they are with everything else in the folders.
TEST_F(Agentd, ASecondRunChangesNoFileOfTheRunningDaemon) {
  PrepareHome("{ damaged");
  // The supervised agent stays up, so the running daemon has nothing to say.
  ASSERT_TRUE(fs::WriteFileAtomic(StateDir() + "/machine/script.json", R"({"run": {"sleep": 600}})", 0600));
  ASSERT_TRUE(fs::MkdirAll(home_ + "/logs", 0700));
  ASSERT_TRUE(fs::WriteFileAtomic(LogFile() + ".1", "the previous generation\n", 0600));
  StartDaemon();
  ASSERT_TRUE(fs::Lstat(StateDir() + "/state.json.damaged"));
  ASSERT_TRUE(fs::WriteFileAtomic(StateDir() + "/state.json", "{ damaged again", 0600));
  {
    std::ofstream log(LogFile(), std::ios::app | std::ios::binary);
    log << std::string(5242880, 'x') << "\n";
  }
  // The stand-in machine agent notes each of its calls there.
  const std::string calls = "/state/machine";
  const auto before = Tree(home_, calls);

  Ran second = Cmd({"run"});
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(second.err, "ipc: another havelo-agentd is already running for this user\n");
  ExpectUnchanged(before, Tree(home_, calls));

  ASSERT_TRUE(daemon_->Signal(SIGTERM));
  EXPECT_EQ(DaemonExit(), 0);
}

// Two starts on one state folder whose runtime folders differ (one with
// XDG_RUNTIME_DIR and one without, as from a login session and from cron):
// the second ends at once as a second start on one socket does, and
// changes nothing of the running daemon's: its tokens, its log, its agent.
TEST_F(Agentd, OneDaemonPerStateFolderWhateverItsRuntimeFolder) {
  const struct {
    const char* name;
    bool firstHasRuntimeDir;
  } cases[] = {{"the first with XDG_RUNTIME_DIR", true}, {"the second with XDG_RUNTIME_DIR", false}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string base = dir_.Join("xdg-" + std::to_string(++n));
    const std::string stateHome = base + "/state", runtimeDir = base + "/runtime";
    const std::string state = stateHome + "/havelo-agent";
    home_.clear();
    const std::vector<std::string> layout{"HOME=" + base + "/user", "XDG_STATE_HOME=" + stateHome};
    std::vector<std::string> withRuntime = layout, without = layout;
    withRuntime.push_back("XDG_RUNTIME_DIR=" + runtimeDir);
    ASSERT_TRUE(fs::MkdirAll(state + "/machine", 0700));
    ASSERT_TRUE(fs::MkdirAll(runtimeDir, 0700));
    // The supervised agent stays up, so the running daemon has nothing to say.
    ASSERT_TRUE(fs::WriteFileAtomic(state + "/machine/script.json", R"({"run": {"sleep": 600}})", 0600));
    ASSERT_TRUE(fs::RemoveIfExists(agentCalls_));

    extraEnv_ = c.firstHasRuntimeDir ? withRuntime : without;
    StartDaemon();
    ASSERT_TRUE(Eventually([&] { return Count(Slurp(agentCalls_), "run --state-dir") == 1; }))
        << Slurp(DaemonErr());
    // The first daemon's agent, as its status tells.
    auto agentOf = [&]() -> std::string {
      auto snap = json::Parse(Cmd({"status"}).out);
      const json::Value* sup = snap ? snap->Find("supervisor") : nullptr;
      const json::Value* pid = sup != nullptr ? sup->Find("pid") : nullptr;
      return pid != nullptr ? std::string(pid->Text()) : "none";
    };
    std::string agent;
    ASSERT_TRUE(Eventually([&] { return (agent = agentOf()) != "none"; }));
    // The stand-in machine agent notes each status call there.
    const std::string calls = "/havelo-agent/machine";
    const auto before = Tree(stateHome, calls);
    const auto runtimeBefore = Tree(runtimeDir, "");
    ASSERT_TRUE(before.contains("/havelo-agent/ipc.token"));

    extraEnv_ = c.firstHasRuntimeDir ? without : withRuntime;
    Ran second = Cmd({"run"});
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(second.err, "ipc: another havelo-agentd is already running for this user\n");
    ExpectUnchanged(before, Tree(stateHome, calls));
    ExpectUnchanged(runtimeBefore, Tree(runtimeDir, ""));

    extraEnv_ = c.firstHasRuntimeDir ? withRuntime : without;
    EXPECT_EQ(agentOf(), agent);
    EXPECT_EQ(Count(Slurp(agentCalls_), "run --state-dir"), 1u) << Slurp(agentCalls_);
    ASSERT_TRUE(daemon_->Signal(SIGTERM));
    EXPECT_EQ(DaemonExit(), 0);
  }
}

// SIGTERM while the daemon starts, after it took its locks and before its
// host runs: the start ends as on request, status 0, and leaves nothing of
// a daemon behind.
TEST_F(Agentd, SIGTERMDuringTheStartEndsItAsOnRequest) {
  PrepareHome();
  // Its standard error is a full pipe: the start waits at its first line
  // (the new device key) until the pipe is read.
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  fs::Fd readEnd(ends[0]);
  fs::Fd writeEnd(ends[1]);
  ASSERT_EQ(::fcntl(writeEnd.Get(), F_SETFL, O_NONBLOCK), 0);
  const std::string page(4096, '.');
  while (::write(writeEnd.Get(), page.data(), page.size()) > 0) {
  }
  while (::write(writeEnd.Get(), ".", 1) > 0) {
  }
  ASSERT_EQ(errno, EAGAIN);
  ASSERT_EQ(::fcntl(writeEnd.Get(), F_SETFL, 0), 0);
  proc::Spec spec;
  spec.program = exe_;
  spec.argv = {exe_, "run"};
  spec.env = Env();
  spec.inheritEnv = true;
  spec.stdErr = proc::Stream::Inherit(writeEnd.Get());
  auto started = proc::Start(spec);
  ASSERT_TRUE(started) << started.error().Message();
  daemon_.emplace(std::move(*started));
  writeEnd = fs::Fd();

  const std::string runtimeLock = home_ + "/run/agentd.lock";
  ASSERT_TRUE(Eventually(
      [&] { return daemon_->Poll() || proc::HoldsFlock(daemon_->Pid(), runtimeLock).value_or(false); }));
  ASSERT_FALSE(daemon_->State());
  ASSERT_TRUE(daemon_->Signal(SIGTERM));
  std::string err;
  char buf[65536];
  for (ssize_t got; (got = ::read(readEnd.Get(), buf, sizeof buf)) != 0;) {
    if (got < 0 && errno == EINTR) continue;
    ASSERT_GT(got, 0) << std::strerror(errno);
    err.append(buf, static_cast<size_t>(got));
  }
  auto ended = daemon_->WaitFor(60s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->String(), "exit status 0");
  const std::string said = err.substr(std::min(err.find_first_not_of('.'), err.size()));
  EXPECT_EQ(said.find(" host: "), std::string::npos) << said;
  for (const std::string& left : {home_ + "/run/agentd.pid", home_ + "/run/agentd.sock",
                                  StateDir() + "/ipc.token", StateDir() + "/agent.token", agentCalls_}) {
    EXPECT_FALSE(fs::Exists(left)) << left;
  }
}

// A signal that comes before main has blocked it waits for run to take it:
// a request to stop ends the start as on request, and an uninstall hint is
// a hint, never the end of the process.
TEST_F(Agentd, SignalsThatComeBeforeMainAreAnswered) {
  struct Case {
    std::string sig;
    bool stops;
  } cases[] = {{"TERM", true}, {"INT", true}, {"USR1", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sig);
    PrepareHome();
    ASSERT_NO_FATAL_FAILURE(StartDaemonOnly(c.sig));
    if (!c.stops) {
      ASSERT_TRUE(Eventually([&] { return daemon_->Poll() || Cmd({"status"}).status == 0; })) << Log();
      ASSERT_FALSE(daemon_->State()) << daemon_->State()->String();
      ASSERT_TRUE(daemon_->Signal(SIGTERM));
    }
    auto ended = daemon_->WaitFor(60s);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->String(), "exit status 0") << Slurp(DaemonErr());
    if (c.stops) {
      EXPECT_FALSE(fs::Exists(StateDir() + "/ipc.token"));
      EXPECT_FALSE(fs::Exists(agentCalls_));
    }
    daemon_.reset();
  }
}

TEST_F(Agentd, TheLogIsRotatedAtStartOnlyAboveFiveMiB) {
  for (size_t size : {size_t{5242880}, size_t{5242881}}) {
    SCOPED_TRACE(size);
    ASSERT_TRUE(fs::MkdirAll(home_ + "/logs", 0700));
    ASSERT_TRUE(fs::WriteFileAtomic(LogFile(), std::string(size - 1, 'x') + "\n", 0600));
    (void)fs::RemoveIfExists(LogFile() + ".1");
    PrepareHome();
    StartDaemon();
    ASSERT_TRUE(daemon_->Signal(SIGTERM));
    EXPECT_EQ(DaemonExit(), 0);
    const std::string log = Log();
    if (size == 5242880) {
      EXPECT_FALSE(fs::Exists(LogFile() + ".1"));
      EXPECT_GT(log.size(), size);
      EXPECT_EQ(log.substr(0, size), std::string(size - 1, 'x') + "\n");
    } else {
      EXPECT_EQ(Slurp(LogFile() + ".1").size(), size);
      EXPECT_LT(log.size(), 65536u);
      EXPECT_NE(log.find(" host: started (version 0.2.47"), std::string::npos);
    }
  }
}

// Each file the daemon stores for itself, replaced by what nobody wrote
// there on purpose: the daemon neither waits on it nor reads it without
// end. A damaged state.json starts the daemon paused, grants.json gives no
// grants with a word in the log, and control-access.json stops the start.
TEST_F(Agentd, StoredFilesInPlaceOfTheirOwnNeverHoldItUp) {
  int n = 0;
  for (const char* file : {"state.json", "grants.json", "control-access.json"}) {
    for (const testsupport::StandIn& k : testsupport::StandIns()) {
      SCOPED_TRACE(std::string(file) + " as " + k.name);
      home_ = dir_.Join("home-" + std::to_string(++n));
      PrepareHome();
      const std::string path = StateDir() + "/" + file;
      ASSERT_TRUE(k.make(path));
      const std::string why = k.RefusalAt(path);

      if (std::string(file) == "control-access.json") {
        ASSERT_NO_FATAL_FAILURE(StartDaemonOnly());
        EXPECT_EQ(DaemonExit(), 1);
        EXPECT_NE(Log().find(" host: " + why), std::string::npos) << Log();
        continue;
      }
      ASSERT_NO_FATAL_FAILURE(StartDaemon());
      Ran status = Cmd({"status"});
      ASSERT_EQ(status.status, 0) << status.err;
      auto snap = json::Parse(status.out);
      ASSERT_TRUE(snap) << status.out;
      if (std::string(file) == "state.json") {
        EXPECT_TRUE(snap->Find("paused")->AsBool());
        EXPECT_NE(Log().find(" host: " + path + " could not be read (" + why), std::string::npos) << Log();
        EXPECT_TRUE(fs::Lstat(StateDir() + "/state.json.damaged"));
      } else {
        EXPECT_TRUE(snap->Find("grants")->Items().empty());
        EXPECT_FALSE(snap->Find("paused")->AsBool());
        EXPECT_NE(Log().find(" host: grants.json could not be read (" + why), std::string::npos) << Log();
      }
      ASSERT_TRUE(daemon_->Signal(SIGTERM));
      EXPECT_EQ(DaemonExit(), 0);
    }
  }
}

// The daemon's own logs, replaced by what nobody wrote there on purpose.
// With agentd.log so the daemon logs to standard error and serves; with
// audit.jsonl so the start ends naming it, except for a file only too
// large, which the first record moves aside.
TEST_F(Agentd, OwnLogsInPlaceOfTheirOwnNeverHoldItUp) {
  struct Case {
    const char* standIn;
    std::string auditErr;  // "PATH" standing for the path; empty: it serves
  } cases[] = {
      {"a fifo", "audit: open: read PATH: not a regular file"},
      {"a link to /dev/zero", "audit: open: open PATH: refusing to follow a symbolic link"},
      {"200 MB", ""},
      {"a folder", "audit: open: read PATH: not a regular file"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.standIn);
    auto k = testsupport::StandInNamed(c.standIn);
    ASSERT_TRUE(k);
    home_ = dir_.Join("own-logs-" + std::to_string(++n));
    PrepareHome();
    ASSERT_TRUE(fs::MkdirAll(home_ + "/logs", 0700));
    const std::string audit = home_ + "/logs/audit.jsonl";
    ASSERT_TRUE(k->make(LogFile()));
    ASSERT_TRUE(k->make(audit));
    const size_t errFrom = Slurp(DaemonErr()).size();

    if (!c.auditErr.empty()) {
      std::string want = c.auditErr;
      want.replace(want.find("PATH"), 4, audit);
      ASSERT_NO_FATAL_FAILURE(StartDaemonOnly());
      EXPECT_EQ(DaemonExit(), 1);
      const std::string err = Slurp(DaemonErr()).substr(errFrom);
      EXPECT_NE(err.find(" host: " + want + "\n"), std::string::npos) << err;
      continue;
    }
    ASSERT_NO_FATAL_FAILURE(StartDaemon());
    Ran pause = Cmd({"pause"});
    EXPECT_EQ(pause.status, 0) << pause.err;
    ASSERT_TRUE(daemon_->Signal(SIGTERM));
    EXPECT_EQ(DaemonExit(), 0);
    EXPECT_NE(Slurp(DaemonErr()).substr(errFrom).find(" host: started (version 0.2.47"), std::string::npos);
    EXPECT_EQ(fs::Stat(audit + ".1")->size, int64_t{200} << 20);
    EXPECT_NE(Slurp(audit).find(R"("kind":"host.start")"), std::string::npos);
  }
}

// A fifo put in the audit log's place while the daemon runs: the records
// it cannot take fail at once, and every method is still answered.
TEST_F(Agentd, AnAuditLogReplacedWhileItRunsLeavesTheMethodsAnswered) {
  PrepareHome();
  StartDaemon();
  const std::string audit = home_ + "/logs/audit.jsonl";
  ASSERT_TRUE(fs::Remove(audit));
  ASSERT_EQ(::mkfifo(audit.c_str(), 0600), 0);
  for (const char* method : {"status", "pause", "status"}) {
    SCOPED_TRACE(method);
    Ran r = Cmd({method});
    ASSERT_EQ(r.status, 0) << r.err;
    auto snap = json::Parse(r.out);
    ASSERT_TRUE(snap) << r.out;
  }
  ASSERT_TRUE(daemon_->Signal(SIGTERM));
  EXPECT_EQ(DaemonExit(), 0);
}

// The token of a running daemon that cannot be read is said to be so,
// not taken for a daemon that does not run.
TEST_F(Agentd, AnUnreadableTokenIsNamedAsSuch) {
  PrepareHome();
  StartDaemon();
  const std::string token = StateDir() + "/ipc.token";
  ASSERT_TRUE(fs::Remove(token));
  ASSERT_EQ(::mkdir(token.c_str(), 0700), 0);
  Ran status = Cmd({"status"});
  EXPECT_EQ(status.status, 69);
  EXPECT_EQ(status.out, "");
  EXPECT_EQ(status.err, "havelo-agentd's token could not be read: ipc: read token: read " + token +
                            ": not a regular file\n");
  ASSERT_TRUE(daemon_->Signal(SIGTERM));
  EXPECT_EQ(DaemonExit(), 0);
}

TEST_F(Agentd, UninstallHintsCheckTheAppAndRemoveThisAgentOnce) {
  PrepareHome(R"({"appPath":")" + app_ + R"("})");
  StartDaemon();
  const std::string checking = " host: uninstall hint received (SIGUSR1); checking the app\n";

  // The application is there: nothing happens. (That it may come back
  // between the two looks is the host's unit test, on a fake clock: here
  // the second look follows the first by two seconds of real time.)
  ASSERT_TRUE(daemon_->Signal(SIGUSR1));
  ASSERT_TRUE(Eventually([&] {
    return Count(Log(), " host: uninstall hint ignored: the Havelo app is still installed\n") == 1;
  })) << Log();
  EXPECT_EQ(Count(Log(), checking), 1u) << Log();
  EXPECT_EQ(Cmd({"status"}).status, 0);

  // Gone for good: the agent removes itself, once, however many hints come,
  // and its uninstall purges the daemon's folders.
  ASSERT_TRUE(fs::Remove(app_));
  ASSERT_TRUE(daemon_->Signal(SIGUSR1));
  ASSERT_TRUE(Eventually([&] { return Count(Log(), checking) == 2 || !fs::Exists(LogFile()); })) << Log();
  (void)daemon_->Signal(SIGUSR1);
  (void)daemon_->Signal(SIGUSR1);
  EXPECT_EQ(DaemonExit(), 0);

  // The purge took the log with it; its lines went to standard error too.
  const std::string log = Slurp(DaemonErr());
  EXPECT_EQ(Count(log, " host: the Havelo app at " + app_ + " is gone; removing this agent\n"), 1u) << log;
  for (const char* sub : {"state", "logs", "run"}) EXPECT_FALSE(fs::Exists(home_ + "/" + sub)) << sub;
  size_t revokes = 0;
  std::istringstream calls(Slurp(agentCalls_));
  for (std::string line; std::getline(calls, line);) {
    if (line.rfind("revoke", 0) != 0) continue;
    revokes++;
    EXPECT_NE(line.find("--supervised"), std::string::npos) << line;
  }
  EXPECT_EQ(revokes, 1u);
}

// Havelo Remote sits in the login items of the bundle above the own
// folder; the daemon asks it only when started by it (its bundle id in the
// environment, exactly), and hello names it then.
TEST_F(Agentd, PermissionsAskHaveloRemoteOnlyWhenItStartedTheDaemon) {
  const std::string remote = dir_.Join("Library/LoginItems/Havelo Remote.app/Contents/MacOS/Havelo Remote");
  ASSERT_TRUE(fs::MkdirAll(fs::Dir(remote), 0755));
  const std::string answer =
      R"({"bundleId":"com.havelo.desktop.remote","permissions":{"accessibility":"granted","automation":"denied",)"
      R"("full-disk-access":"not-required","input-monitoring":"unknown","screen-recording":"granted"}})";
  ASSERT_TRUE(fs::WriteFileAtomic(
      remote, "#!/bin/sh\necho \"$@\" >> '" + dir_.Join("remote-args") + "'\necho '" + answer + "'\n", 0755));
  const struct {
    std::string env;
    std::string wantHello, wantStatus;
  } cases[] = {
      {"HAVELO_REMOTE_HELPER_BUNDLE_ID=com.havelo.desktop.remote",
       R"("remoteHelperId":"com.havelo.desktop.remote")",
       R"({"method":"permissions.status","result":)" + answer + "}"},
      {"HAVELO_REMOTE_HELPER_BUNDLE_ID=com.havelo.desktop.Remote", R"("remoteHelperId":"")",
       R"({"method":"permissions.status","error":{"code":"helper_unavailable",)"
       R"("message":"Havelo Remote permission service is unavailable in this build"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env);
    extraEnv_ = {c.env};
    PrepareHome();
    StartDaemon();
    Ran app = App({"-hello", "-call", "permissions.status"});
    if (Count(Log(), "host: owner identity unavailable") > 0) {
      if (::geteuid() == 0) FAIL() << "no owner role for an installation in root's folders: " << Log();
      GTEST_SKIP() << e2e::kNoOwnerWhenNotRoot << Log();
    }
    EXPECT_NE(app.out.find(c.wantHello), std::string::npos) << app.out << app.err << Log();
    EXPECT_NE(app.out.find(c.wantStatus + "\n"), std::string::npos) << app.out << app.err;
    ASSERT_TRUE(daemon_->Signal(SIGTERM));
    EXPECT_EQ(DaemonExit(), 0);
  }
  EXPECT_EQ(Slurp(dir_.Join("remote-args")), "--permission status\n");
}

}  // namespace
}  // namespace hv
