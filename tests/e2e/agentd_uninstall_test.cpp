// havelo-agentd's service, uninstall and startup commands, run as a person
// runs them: from a copied install tree, against the stand-ins for
// systemctl and havelo-machine, with every folder in a temporary one.
#include <sys/stat.h>
#include <csignal>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/fs/fs.h"
#include "base/json/json.h"
#include "base/proc/proc.h"
#include "testing/support/temp_dir.h"

namespace hv {
namespace {

using namespace std::chrono_literals;

const std::string kFakes = HV_FAKES_BIN;
const std::string kUsage =
    "usage: havelo-agentd run|supervise|status|pause|resume|stop-lease|remove|service install|service "
    "uninstall|uninstall [--purge]|paths|methods|version\n";

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Takes a stream so that a test can also read through a handle it opened earlier, as the
// running-daemon test does.
std::vector<std::string> Lines(std::istream& in) {
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}
// A file that does not exist gives no lines, so a log that was never written reads as no calls.
std::vector<std::string> Lines(const std::string& path) {
  std::ifstream in(path);
  return Lines(in);
}

// The command words of the stand-in havelo-machine's calls.jsonl lines.
std::vector<std::string> Words(const std::vector<std::string>& calls) {
  std::vector<std::string> words;
  for (const auto& line : calls) {
    // Expects each line to be a JSON object whose "argv" has the command word as its first item.
    auto v = json::Parse(line);
    words.emplace_back(v->Find("argv")->Items()[0].Text());
  }
  return words;
}

// The code stays -1 when the program could not be run, which matches no status the tests expect.
struct Ran {
  int code = -1;
  std::string out, err;
};

// Each test gets a fresh fixture and so a fresh tree: the program in app/agent, its data in
// agent-home, and the manager's log and scripted failures in manager.
class AgentdTest : public ::testing::Test {
 protected:
  AgentdTest() {
    namespace sfs = std::filesystem;
    // The program is copied because it looks for its companions beside itself: the paths that
    // "service install" prints lie in this folder.
    sfs::create_directories(Agent());
    sfs::copy_file(HV_HAVELO_AGENTD, Program());
    for (const char* d : {"home", "config", "manager"}) sfs::create_directories(root_.Join(d));
  }

  std::string Agent() const { return root_.Join("app/agent"); }  // the own folder
  std::string Program() const { return Agent() + "/havelo-agentd"; }
  std::string Home() const { return root_.Join("agent-home"); }  // HAVELO_AGENT_HOME
  std::string MachineDir() const { return Home() + "/state/machine"; }
  std::string Unit() const { return root_.Join("config/systemd/user/havelo-agentd.service"); }
  std::vector<std::string> ManagerCalls() const { return Lines(root_.Join("manager/calls.log")); }
  void ClearManagerCalls() const { ::unlink(root_.Join("manager/calls.log").c_str()); }
  // The stand-in for havelo-machine beside the program.
  void WithMachine() const {
    // Call this once per test at most: copy_file throws when the target is already there. The
    // folder is made here so that a test can write a script before the first run.
    std::filesystem::copy_file(kFakes + "/havelo-machine", Agent() + "/havelo-machine");
    std::filesystem::create_directories(MachineDir());
  }

  std::vector<std::string> Env() const {
    std::vector<std::string> env = {"HOME=" + root_.Join("home"), "XDG_CONFIG_HOME=" + root_.Join("config"),
                                    "HV_FAKE_MANAGER_DIR=" + root_.Join("manager"),
                                    "PATH=" + kFakes + ":/usr/bin:/bin", "HAVELO_AGENT_KEYSTORE=file"};
    // No value leaves the variable out, while an empty string sets it to empty. The environment
    // test tries both.
    if (agentHome_) env.push_back("HAVELO_AGENT_HOME=" + *agentHome_);
    return env;
  }
  proc::Spec SpecOf(const std::vector<std::string>& args) const {
    proc::Spec spec;
    spec.program = Program();
    spec.argv = {Program()};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.env = Env();
    return spec;
  }
  // Runs the program to its end, with two minutes as the limit. A run that fails to start or
  // finish is a test failure here, and the caller gets a Ran with code -1.
  Ran Run(const std::vector<std::string>& args) const {
    auto [ctx, cancel] = rt::WithTimeout(rt::Background(), 120s);
    auto r = proc::Run(ctx, SpecOf(args), "");
    cancel();
    EXPECT_TRUE(r) << (r ? "" : r.error().Message());
    if (!r) return {};
    return Ran{r->state.ExitCode(), r->stdOut, r->stdErr};
  }

  testsupport::TempDir root_{"hv-agentd"};
  // Must stay below root_: Home() reads root_, and members are initialised in the order they are
  // declared.
  std::optional<std::string> agentHome_ = Home();
};

TEST_F(AgentdTest, ServiceInstallReinstallAndUninstall) {
  const Ran installed = Run({"service", "install"});
  EXPECT_EQ(installed.code, 0) << installed.err;
  // Neither havelo-machine nor havelo-elevate exists in this test; the install names their paths
  // without needing the files.
  EXPECT_EQ(installed.out, R"({"agent":")" + Agent() + R"(/havelo-machine","exe":")" + Program() +
                               R"(","helper":")" + Agent() + R"(/havelo-elevate","installed":true})" + "\n");
  const std::string unit = Slurp(Unit());
  // Every word is quoted by itself. The app is looked for one folder above the program, at
  // app/havelo.
  EXPECT_NE(unit.find("ExecStart=\"" + Program() + "\" \"run\" \"--agent\" \"" + Agent() +
                      "/havelo-machine\" \"--helper\" \"" + Agent() + "/havelo-elevate\" \"--app\" \"" +
                      root_.Join("app/havelo") + "\"\n"),
            std::string::npos)
      << unit;
  EXPECT_NE(unit.find("Environment=\"HAVELO_AGENT_HOME=" + Home() + "\"\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("MemoryMax=512M\nCPUQuota=50%\n"), std::string::npos) << unit;

  // -version changes nothing; a reinstall restarts the unit again.
  const Ran again = Run({"service", "--", "install"});
  // "--" is not skipped to reach the subcommand. The run is refused before it touches the manager,
  // so it adds nothing to the calls checked at the end.
  EXPECT_EQ(again.code, 64);
  const Ran versioned = Run({"service", "install", "--version=9.9.9"});
  // The option is accepted, but its value shows up neither in the output nor in the unit.
  EXPECT_EQ(versioned.code, 0) << versioned.err;
  EXPECT_EQ(versioned.out, installed.out);
  EXPECT_EQ(Slurp(Unit()), unit);

  const Ran removed = Run({"service", "uninstall", "extra"});
  // The extra word is ignored here, while "startup" refuses one with 64.
  EXPECT_EQ(removed.code, 0) << removed.err;
  EXPECT_EQ(removed.out, "{\"installed\":false}\n");
  EXPECT_FALSE(fs::Exists(Unit()));
  // Removing a service that is already gone succeeds with the same output and still calls the
  // manager.
  const Ran removedAgain = Run({"service", "uninstall"});
  EXPECT_EQ(removedAgain.code, 0) << removedAgain.err;
  EXPECT_EQ(removedAgain.out, "{\"installed\":false}\n");

  const std::string reload = "systemctl --user daemon-reload";
  const std::string enable = "systemctl --user enable havelo-agentd.service";
  const std::string restart = "systemctl --user restart havelo-agentd.service";
  const std::string disable = "systemctl --user --no-block disable --now havelo-agentd.service";
  // Ten calls in order: reload, enable and restart for each of the two installs, then disable and
  // reload for each of the two removals.
  EXPECT_EQ(ManagerCalls(), (std::vector<std::string>{reload, enable, restart, reload, enable, restart, disable,
                                                      reload, disable, reload}));
}

TEST_F(AgentdTest, ServiceUsageOptionsAndEnvironment) {
  // A wrong or missing subcommand gives 64 and the usage text. Once "install" is recognised, its
  // own options decide: 2 for an unknown one, 0 for help.
  const struct {
    std::vector<std::string> args;
    int code;
    std::string err;  // the whole standard error, or "*" for anything
  } cases[] = {
      {{"service"}, 64, kUsage},
      {{"service", "restart"}, 64, kUsage},
      {{"service", "Install"}, 64, kUsage},
      {{"service", "install", "-bogus"}, 2, "*"},
      {{"service", "install", "-h"}, 0, "*"},
  };
  for (const auto& c : cases) {
    const Ran r = Run(c.args);
    EXPECT_EQ(r.code, c.code) << c.args.back();
    EXPECT_EQ(r.out, "") << c.args.back();
    if (c.err != "*") {
      EXPECT_EQ(r.err, c.err) << c.args.back();
    }
  }
  // None of the runs above may reach the manager, not even those that got as far as "install".
  EXPECT_TRUE(ManagerCalls().empty());

  // Without HAVELO_AGENT_HOME, or with it empty, the unit sets no
  // environment; with it, "%" is doubled and "$" kept as it is.
  for (const auto& home : {std::optional<std::string>(""), std::optional<std::string>()}) {
    // The second pass installs over the unit of the first, so each file is written from the
    // current environment.
    agentHome_ = home;
    ASSERT_EQ(Run({"service", "install"}).code, 0);
    EXPECT_EQ(Slurp(Unit()).find("\nEnvironment="), std::string::npos);
  }
  // systemd expands "%" specifiers in unit files, so a literal one is written twice: a$b%c becomes
  // a$b%%c.
  agentHome_ = root_.Join("a$b%c");
  ASSERT_EQ(Run({"service", "install"}).code, 0);
  EXPECT_NE(Slurp(Unit()).find("Environment=\"HAVELO_AGENT_HOME=" + root_.Join("a$b%%c") + "\"\n"),
            std::string::npos)
      << Slurp(Unit());
}

TEST_F(AgentdTest, UninstallWithoutADaemon) {
  // Nothing beside the program and nothing installed: still a success.
  const Ran bare = Run({"uninstall"});
  EXPECT_EQ(bare.code, 0) << bare.err;
  EXPECT_EQ(bare.out, "{\"uninstalled\":true}\n");
  EXPECT_EQ(bare.err, "");

  // With havelo-machine beside it, its pairing is revoked directly.
  WithMachine();
  // Installed first so that the uninstall has a unit to remove; its absence is checked below.
  ASSERT_EQ(Run({"service", "install"}).code, 0);
  const Ran revoked = Run({"uninstall"});
  EXPECT_EQ(revoked.code, 0) << revoked.err;
  EXPECT_EQ(revoked.out, "{\"uninstalled\":true}\n");
  // Exactly one call in the record also shows that "service install" did not run havelo-machine.
  EXPECT_EQ(Words(Lines(MachineDir() + "/calls.jsonl")), std::vector<std::string>{"revoke"});
  const auto calls = Lines(MachineDir() + "/calls.jsonl");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_NE(calls[0].find(R"("--supervised")"), std::string::npos) << calls[0];
  EXPECT_FALSE(fs::Exists(Unit()));

  // A failing revocation or service removal does not fail the uninstall
  // (the removal fails only where a unit was there to remove).
  ASSERT_EQ(Run({"service", "install"}).code, 0);
  std::ofstream(MachineDir() + "/script.json") << R"({"revoke": {"exit": 1, "stderr": "no"}})";
  std::ofstream(root_.Join("manager/fail-daemon-reload")) << "1\nno manager\n";
  const Ran failing = Run({"uninstall"});
  EXPECT_EQ(failing.code, 0) << failing.err;
  EXPECT_EQ(failing.out, "{\"uninstalled\":true}\n");
  // rfind with position 0 can match only at the start, so this is a prefix test; further messages
  // may follow the first.
  EXPECT_EQ(failing.err.rfind("service: systemctl [--user daemon-reload]: exit status 1: no manager", 0), 0u)
      << failing.err;

  // Neither run prints the "uninstalled" report: a bad option gives 2 and a request for help gives
  // 0.
  for (const auto& [args, code] : {std::pair{std::vector<std::string>{"uninstall", "-bogus"}, 2},
                                   std::pair{std::vector<std::string>{"uninstall", "--help"}, 0}}) {
    const Ran r = Run(args);
    EXPECT_EQ(r.code, code) << args.back();
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(AgentdTest, UninstallPurgeWithoutADaemon) {
  WithMachine();
  // The folders are made by hand because no daemon has run here, and three of them get files, so
  // purge has to remove folders that are not empty.
  for (const char* d : {"state/secrets", "logs", "run", "bin"}) std::filesystem::create_directories(Home() + "/" + d);
  std::ofstream(Home() + "/state/secrets/device-key.secret") << std::string(32, 'k');
  std::ofstream(Home() + "/logs/agentd.log") << "old\n";
  std::ofstream(Home() + "/bin/havelo-machine") << "copied";

  const Ran r = Run({"uninstall", "--purge"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"uninstalled\":true}\n");
  // Purge clears these four folders. The service removal runs twice at two manager calls each,
  // disable and reload, which makes the four counted below.
  for (const char* d : {"state", "logs", "run", "bin"}) EXPECT_FALSE(fs::Exists(Home() + "/" + d)) << d;
  // The service is removed twice: by uninstall and by purge.
  EXPECT_EQ(ManagerCalls().size(), 4u);
}

TEST_F(AgentdTest, UninstallPurgeWithAKeystoreThatWillNotOpen) {
  for (const char* d : {"state", "logs", "run", "bin"}) std::filesystem::create_directories(Home() + "/" + d);
  // Where the keystore's folder belongs, a file.
  std::ofstream(Home() + "/state/secrets") << "not a folder";

  // With a file in the way the file keystore cannot have its folder, so opening it fails while
  // everything else can go on.
  const Ran r = Run({"uninstall", "--purge"});
  // A keystore failure does fail the command and holds back the success report, while a failing
  // revocation or service removal does not.
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("keystore: ", 0), 0u) << r.err;
  // One newline means that the keystore message is the only line on standard error.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  // The folders go all the same.
  for (const char* d : {"state", "logs", "run", "bin"}) EXPECT_FALSE(fs::Exists(Home() + "/" + d)) << d;
}

TEST_F(AgentdTest, Startup) {
  const std::string app = root_.Join("app/havelo");
  // The file has to exist for the last case: the path is checked before the platform, so only an
  // existing app gets as far as "Windows only".
  std::ofstream(app) << "app";
  // Here every usage error is 64, and so is "-h", unlike the 2 and 0 of "service install". With no
  // -app the path is empty, which is why the message reads "stat : " with nothing between.
  const struct {
    std::vector<std::string> args;
    int code;
    std::string err;  // "*": anything
  } cases[] = {
      {{"startup", "-app", app, "extra"}, 64, ""},
      {{"startup", "-bogus"}, 64, "*"},
      {{"startup", "-h"}, 64, "*"},
      {{"startup"}, 1, "stat : no such file or directory\n"},
      {{"startup", "-app", app + ".missing"}, 1, "stat " + app + ".missing: no such file or directory\n"},
      {{"startup", "--app=" + app, "-mode", "on"}, 1, "startup: Windows only\n"},
  };
  for (const auto& c : cases) {
    const Ran r = Run(c.args);
    EXPECT_EQ(r.code, c.code) << c.args.back();
    EXPECT_EQ(r.out, "") << c.args.back();
    if (c.err != "*") {
      EXPECT_EQ(r.err, c.err) << c.args.back();
    }
  }
}

TEST_F(AgentdTest, UninstallPurgeStopsARunningDaemon) {
  WithMachine();
  std::ofstream(MachineDir() + "/script.json") << R"({"run": {"sleep": 60}})";
  // Purge removes the stand-in's record; what it records lands here all the same.
  std::ofstream(MachineDir() + "/calls.jsonl").close();
  // Opened before the purge on purpose: on Linux a deleted file stays readable through an open
  // handle, so the calls can be read after the folder is gone.
  std::ifstream calls(MachineDir() + "/calls.jsonl");
  ASSERT_TRUE(calls.is_open());
  proc::Spec spec = SpecOf({"run"});
  // A process group of its own lets the reaper kill the daemon together with the children that
  // stayed in its group.
  spec.setpgid = true;
  auto daemon = proc::Start(spec);
  ASSERT_TRUE(daemon) << daemon.error().Message();
  // Whatever happens below, no daemon outlives the test.
  struct Reaper {
    // Declared after the daemon and so destroyed before it, which keeps the reference valid. A
    // failed ASSERT returns from the test and still passes through here.
    proc::Process& p;
    ~Reaper() {
      if (!p.State()) {
        (void)p.KillGroup(SIGKILL);
        (void)p.Wait();
      }
    }
  } reaper{*daemon};
  const std::string pidFile = Home() + "/run/agentd.pid";
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (!fs::Exists(pidFile) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  // The pid file is taken as the sign that the daemon is up; the uninstall must not start before
  // that.
  ASSERT_TRUE(fs::Exists(pidFile));
  // Shows that the daemon made its key, so the check that "state" is gone at the end has something
  // to prove.
  ASSERT_TRUE(fs::Exists(Home() + "/state/secrets/device-key.secret"));

  // One dash works as well as the two used in the other purge tests.
  const Ran r = Run({"uninstall", "-purge"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"uninstalled\":true}\n");
  // The daemon is this test's own child, so its end is collected here and not by the uninstall
  // command.
  auto ended = daemon->WaitFor(60s);
  ASSERT_TRUE(ended) << "the daemon did not stop";
  // The daemon has to leave by itself with status 0; being killed by a signal would not count as
  // success.
  EXPECT_TRUE(ended->Success()) << ended->String();
  // The daemon's unpair revoked the machine agent's pairing, once: the
  // daemon answered, so the command line did not revoke it itself.
  const auto words = Words(Lines(calls));
  // Only "revoke" is counted, because the daemon's other calls to the machine agent, such as
  // "run", can be in the same record.
  EXPECT_EQ(std::count(words.begin(), words.end(), "revoke"), 1);
  for (const char* d : {"state", "logs", "run", "bin"}) EXPECT_FALSE(fs::Exists(Home() + "/" + d)) << d;
}

}  // namespace
}  // namespace hv
