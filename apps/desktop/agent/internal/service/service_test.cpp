#include "apps/desktop/agent/internal/service/service.h"

#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs/fs.h"
#include "base/fs/mkdir.h"
#include "base/fs/path.h"
#include "testing/support/temp_dir.h"

namespace hv::agentd::service {
namespace {

using testsupport::TempDir;

const std::string kFakes = HV_FAKES_BIN;

// Every character either definition must escape, in the program, an
// argument and the environment.
const Spec kOdd{
    .exe = "/opt/Havelo $HOME/100% a&b/havelo-agentd",
    .args = {"run", "--agent", "/opt/x/havelo-machine", "--app", "/Apps/Tom's \"Q\" <1> & 50%$x\\y"},
    .env = {{"ZED", "last"}, {"HAVELO_AGENT_HOME", "/home/u/$dir 100% <&'\">"}},
    .memoryMax = "512M",
    .cpuQuota = "50%",
};

TEST(Definitions, PlistExact) {
  EXPECT_EQ(LaunchdPlist(kOdd),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "\t<key>Label</key>\n"
            "\t<string>app.havelo.agentd</string>\n"
            "\t<key>ProgramArguments</key>\n"
            "\t<array>\n"
            "\t\t<string>/opt/Havelo $HOME/100% a&amp;b/havelo-agentd</string>\n"
            "\t\t<string>run</string>\n"
            "\t\t<string>--agent</string>\n"
            "\t\t<string>/opt/x/havelo-machine</string>\n"
            "\t\t<string>--app</string>\n"
            "\t\t<string>/Apps/Tom&apos;s &quot;Q&quot; &lt;1&gt; &amp; 50%$x\\y</string>\n"
            "\t</array>\n"
            "\t<key>EnvironmentVariables</key>\n"
            "\t<dict>\n"
            "\t\t<key>HAVELO_AGENT_HOME</key>\n"
            "\t\t<string>/home/u/$dir 100% &lt;&amp;&apos;&quot;&gt;</string>\n"
            "\t\t<key>ZED</key>\n"
            "\t\t<string>last</string>\n"
            "\t</dict>\n"
            "\t<key>RunAtLoad</key>\n"
            "\t<true/>\n"
            "\t<key>KeepAlive</key>\n"
            "\t<dict>\n"
            "\t\t<key>SuccessfulExit</key>\n"
            "\t\t<false/>\n"
            "\t</dict>\n"
            "\t<key>ProcessType</key>\n"
            "\t<string>Interactive</string>\n"
            "\t<key>ThrottleInterval</key>\n"
            "\t<integer>10</integer>\n"
            "\t<key>LimitLoadToSessionType</key>\n"
            "\t<string>Aqua</string>\n"
            "</dict>\n"
            "</plist>\n");
}

TEST(Definitions, UnitExact) {
  // "$" is doubled in the arguments only: systemd takes the program path
  // and Environment= values as written.
  EXPECT_EQ(SystemdUnit(kOdd),
            "# Installed by the Havelo desktop app. Remove with: havelo-agentd uninstall\n"
            "[Unit]\n"
            "Description=Havelo agent host (lets Havelo agents use this computer when you allow it)\n"
            "After=graphical-session.target\n"
            "StartLimitIntervalSec=300\n"
            "StartLimitBurst=10\n"
            "\n"
            "[Service]\n"
            "Type=simple\n"
            "ExecStart=\"/opt/Havelo $HOME/100%% a&b/havelo-agentd\" \"run\" \"--agent\" "
            "\"/opt/x/havelo-machine\" \"--app\" \"/Apps/Tom's \\\"Q\\\" <1> & 50%%$$x\\\\y\"\n"
            "Environment=\"HAVELO_AGENT_HOME=/home/u/$dir 100%% <&'\\\">\"\n"
            "Environment=\"ZED=last\"\n"
            "PassEnvironment=DISPLAY WAYLAND_DISPLAY XAUTHORITY DBUS_SESSION_BUS_ADDRESS\n"
            "Restart=on-failure\n"
            "RestartSec=5\n"
            "Nice=5\n"
            "MemoryMax=512M\n"
            "CPUQuota=50%\n"
            "\n"
            "[Install]\n"
            "WantedBy=default.target\n");
}

TEST(Definitions, WithoutEnvironmentOrLimits) {
  const Spec bare{.exe = "/a/havelo-agentd", .args = {"run"}};
  const std::string plist = LaunchdPlist(bare);
  EXPECT_EQ(plist.find("EnvironmentVariables"), std::string::npos);
  EXPECT_NE(plist.find("\t<array>\n\t\t<string>/a/havelo-agentd</string>\n\t\t<string>run</string>\n\t</array>\n"
                       "\t<key>RunAtLoad</key>\n"),
            std::string::npos);
  const std::string unit = SystemdUnit(bare);
  for (const char* absent : {"Environment=\"", "MemoryMax", "CPUQuota"}) {
    EXPECT_EQ(unit.find(absent), std::string::npos) << absent;
  }
  EXPECT_NE(unit.find("ExecStart=\"/a/havelo-agentd\" \"run\"\nPassEnvironment="), std::string::npos);
  EXPECT_NE(unit.find("Nice=5\n\n[Install]\n"), std::string::npos);
  // The limits belong to the unit alone.
  Spec limited = bare;
  limited.memoryMax = "512M";
  limited.cpuQuota = "50%";
  EXPECT_EQ(LaunchdPlist(limited), plist);
}

// The output and exit status of a shell command line.
std::pair<std::string, int> Shell(const std::string& line) {
  FILE* p = ::popen((line + " 2>&1").c_str(), "r");
  if (p == nullptr) return {"popen failed", -1};
  std::string out;
  char buf[512];
  while (size_t n = ::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int st = ::pclose(p);
  return {out, WIFEXITED(st) ? WEXITSTATUS(st) : -1};
}

// systemd's own reading of the unit, where its tool is installed.
TEST(Definitions, UnitVerifiesWithSystemd) {
  if (Shell("command -v systemd-analyze").second != 0) GTEST_SKIP() << "no systemd-analyze";
  TempDir dir("hv-unit");
  // The program must exist under its literal name, "$" and "%" included
  // (systemd runs no program whose path holds a double quote).
  const std::string exe = fs::Join(dir.Path(), "Havelo $x 100%", "havelo-agentd");
  ASSERT_TRUE(fs::MkdirAll(fs::Dir(exe), 0755).has_value());
  ASSERT_TRUE(fs::WriteFileAtomic(exe, "#!/bin/sh\n", 0755).has_value());
  Spec spec = kOdd;
  spec.exe = exe;
  const std::string unit = fs::Join(dir.Path(), std::string(kUnitName));
  ASSERT_TRUE(fs::WriteFileAtomic(unit, SystemdUnit(spec), 0644).has_value());
  const std::string runtime = dir.Join("runtime");
  ASSERT_TRUE(fs::MkdirPrivate(runtime).has_value());
  auto [out, status] =
      Shell("XDG_RUNTIME_DIR='" + runtime + "' systemd-analyze verify --user --man=no '" + unit + "'");
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out.find(std::string(kUnitName)), std::string::npos) << out;
}

TEST(Run, FailureTexts) {
  TempDir dir("hv-run");
  const std::string tool = dir.Join("tool");
  ASSERT_TRUE(fs::WriteFileAtomic(tool, "#!/bin/sh\necho \"  out $1\"\necho ' err' >&2\nexit 4\n", 0755).has_value());
  EXPECT_EQ(service::Run(tool, {"a b", "c"}).error().Message(), tool + " [a b c]: exit status 4: out a b\n err");
  EXPECT_EQ(service::Run("hv-no-such-program", {"x"}).error().Message(),
            "hv-no-such-program [x]: exec: \"hv-no-such-program\": executable file not found in $PATH: ");
  EXPECT_TRUE(service::Run("true", {}).has_value());
}

// A manager over a temporary home, whose launchctl and systemctl are the
// recording stand-ins.
class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::MkdirAll(fakeDir_, 0755).has_value());
    ::setenv("HV_FAKE_MANAGER_DIR", fakeDir_.c_str(), 1);
    // systemctl is run by its bare name: the stand-in must come first.
    const char* path = ::getenv("PATH");
    oldPath_ = path != nullptr ? path : "";
    ::setenv("PATH", (kFakes + ":" + oldPath_).c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", oldPath_.c_str(), 1);
    ::unsetenv("HV_FAKE_MANAGER_DIR");
  }

  // The calls since the last look.
  std::vector<std::string> Calls() {
    std::string log = fs::ReadFile(fakeDir_ + "/calls.log").value_or("");
    (void)fs::RemoveIfExists(fakeDir_ + "/calls.log");
    std::vector<std::string> lines;
    for (size_t at = 0; at < log.size();) {
      size_t nl = log.find('\n', at);
      lines.push_back(log.substr(at, nl - at));
      at = nl + 1;
    }
    return lines;
  }
  void Fail(const std::string& verb, const std::string& statusAndText) {
    ASSERT_TRUE(fs::WriteFileAtomic(fakeDir_ + "/fail-" + verb, statusAndText, 0644).has_value());
  }

  TempDir dir_{"hv-service"};
  std::string home_ = dir_.Join("home");
  std::string fakeDir_ = dir_.Join("fake");
  std::string oldPath_;
};

using Lines = std::vector<std::string>;

TEST_F(ManagerTest, LaunchdInstallReinstallUninstall) {
  Launchd m(fs::Join(home_, "Library", "LaunchAgents"), 501, service::Run, kFakes + "/launchctl");
  const std::string plist = fs::Join(home_, "Library", "LaunchAgents", "app.havelo.agentd.plist");
  EXPECT_EQ(m.Path(), plist);
  EXPECT_FALSE(m.Installed());

  // Nothing loaded yet: the failed bootout is ignored.
  ASSERT_TRUE(m.Install(kOdd).has_value());
  EXPECT_EQ(Calls(), (Lines{"launchctl bootout gui/501/app.havelo.agentd",
                            "launchctl bootstrap gui/501 " + plist}));
  EXPECT_EQ(*fs::ReadFile(plist), LaunchdPlist(kOdd));
  EXPECT_EQ(fs::Stat(plist)->Perm(), 0644u);
  EXPECT_EQ(fs::Stat(fs::Dir(plist))->Perm(), 0755u);
  EXPECT_TRUE(m.Installed());

  // A reinstall replaces the file and the loaded job.
  Spec changed = kOdd;
  changed.args.push_back("--verbose");
  ASSERT_TRUE(m.Install(changed).has_value());
  EXPECT_EQ(Calls(), (Lines{"launchctl bootout gui/501/app.havelo.agentd",
                            "launchctl bootstrap gui/501 " + plist}));
  EXPECT_EQ(*fs::ReadFile(plist), LaunchdPlist(changed));

  ASSERT_TRUE(m.Uninstall().has_value());
  EXPECT_EQ(Calls(), (Lines{"launchctl bootout gui/501/app.havelo.agentd"}));
  EXPECT_FALSE(fs::Exists(plist));
  EXPECT_FALSE(m.Installed());
  // Nothing installed: the failed bootout and the missing file are no error.
  ASSERT_TRUE(m.Uninstall().has_value());
  EXPECT_EQ(Calls(), (Lines{"launchctl bootout gui/501/app.havelo.agentd"}));
}

TEST_F(ManagerTest, LaunchdFailures) {
  Launchd m(fs::Join(home_, "LaunchAgents"), 501, service::Run, kFakes + "/launchctl");
  // A refused load is the result, and the new file stays.
  Fail("bootstrap", "5\nBootstrap failed: 5: Input/output error\n");
  auto st = m.Install(kOdd);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), kFakes + "/launchctl [bootstrap gui/501 " + m.Path() +
                                      "]: exit status 5: Bootstrap failed: 5: Input/output error");
  EXPECT_TRUE(m.Installed());
  // A file that cannot be removed is the result of Uninstall.
  ASSERT_TRUE(fs::RemoveIfExists(m.Path()).has_value());
  ASSERT_TRUE(fs::MkdirAll(m.Path() + "/keep", 0755).has_value());
  EXPECT_FALSE(m.Uninstall().has_value());
  // The folder cannot be made: nothing is run.
  Calls();
  Launchd blocked(m.Path() + "/keep/x/y", 501, service::Run, kFakes + "/launchctl");
  ASSERT_TRUE(fs::WriteFileAtomic(m.Path() + "/keep/x", "", 0644).has_value());
  EXPECT_FALSE(blocked.Install(kOdd).has_value());
  EXPECT_EQ(Calls(), Lines{});
}

TEST_F(ManagerTest, SystemdInstallReinstallUninstall) {
  Systemd m(fs::Join(home_, ".config", "systemd", "user"), service::Run);
  const std::string unit = fs::Join(home_, ".config", "systemd", "user", "havelo-agentd.service");
  EXPECT_EQ(m.Path(), unit);
  const Lines install{"systemctl --user daemon-reload", "systemctl --user enable havelo-agentd.service",
                      "systemctl --user restart havelo-agentd.service"};
  ASSERT_TRUE(m.Install(kOdd).has_value());
  EXPECT_EQ(Calls(), install);
  EXPECT_EQ(*fs::ReadFile(unit), SystemdUnit(kOdd));
  EXPECT_EQ(fs::Stat(unit)->Perm(), 0644u);
  EXPECT_EQ(fs::Stat(fs::Dir(unit))->Perm(), 0755u);
  EXPECT_TRUE(m.Installed());

  Spec changed = kOdd;
  changed.env.clear();
  ASSERT_TRUE(m.Install(changed).has_value());
  EXPECT_EQ(Calls(), install);
  EXPECT_EQ(*fs::ReadFile(unit), SystemdUnit(changed));

  const Lines uninstall{"systemctl --user --no-block disable --now havelo-agentd.service",
                        "systemctl --user daemon-reload"};
  ASSERT_TRUE(m.Uninstall().has_value());
  EXPECT_EQ(Calls(), uninstall);
  EXPECT_FALSE(m.Installed());
  // Nothing installed: success, even without a user manager to reload.
  Fail("disable", "1\nFailed to disable unit: Unit file havelo-agentd.service does not exist.\n");
  ASSERT_TRUE(m.Uninstall().has_value());
  EXPECT_EQ(Calls(), uninstall);
  Fail("daemon-reload", "1\nFailed to connect to bus: No medium found\n");
  ASSERT_TRUE(m.Uninstall().has_value());
  EXPECT_EQ(Calls(), uninstall);
  // A unit that was there: a failed reload may leave its job loaded.
  ASSERT_TRUE(fs::WriteFileAtomic(unit, SystemdUnit(kOdd), 0644).has_value());
  EXPECT_EQ(m.Uninstall().error().Message(),
            "systemctl [--user daemon-reload]: exit status 1: Failed to connect to bus: No medium found");
  EXPECT_EQ(Calls(), uninstall);
  EXPECT_FALSE(m.Installed());
  // A unit file that cannot be removed ends the call before the reload.
  ASSERT_TRUE(fs::RemoveIfExists(fakeDir_ + "/fail-daemon-reload").has_value());
  ASSERT_TRUE(fs::MkdirAll(unit + "/keep", 0755).has_value());
  Calls();
  EXPECT_FALSE(m.Uninstall().has_value());
  EXPECT_EQ(Calls(), (Lines{"systemctl --user --no-block disable --now havelo-agentd.service"}));
}

TEST_F(ManagerTest, SystemdEachInstallStepEndsTheCall) {
  Systemd m(fs::Join(home_, "units"), service::Run);
  struct Case {
    std::string verb;
    Lines calls;
    std::string message;
  } cases[] = {
      {"daemon-reload", {"systemctl --user daemon-reload"},
       "systemctl [--user daemon-reload]: exit status 1: no bus"},
      {"enable", {"systemctl --user daemon-reload", "systemctl --user enable havelo-agentd.service"},
       "systemctl [--user enable havelo-agentd.service]: exit status 1: no bus"},
      {"restart",
       {"systemctl --user daemon-reload", "systemctl --user enable havelo-agentd.service",
        "systemctl --user restart havelo-agentd.service"},
       "systemctl [--user restart havelo-agentd.service]: exit status 1: no bus"},
  };
  for (const auto& c : cases) {
    Fail(c.verb, "1\nno bus\n");
    auto st = m.Install(kOdd);
    ASSERT_FALSE(st.has_value()) << c.verb;
    EXPECT_EQ(st.error().Message(), c.message);
    EXPECT_EQ(Calls(), c.calls) << c.verb;
    EXPECT_TRUE(m.Installed()) << c.verb;
    ASSERT_TRUE(fs::RemoveIfExists(fakeDir_ + "/fail-" + c.verb).has_value());
  }
}

fs::Environment FakeEnv(std::map<std::string, std::string> vars) {
  return fs::Environment{
      .getenv = [vars](const std::string& name) { return vars.count(name) ? vars.at(name) : std::string(); },
      .accountHome = [] { return std::string(); },
  };
}

TEST_F(ManagerTest, ForOSPlacesTheDefinition) {
  Platform p{.env = FakeEnv({{"HOME", home_}}), .uid = 77, .run = service::Run};
  auto darwin = ForOS("darwin", p);
  ASSERT_TRUE(darwin.has_value());
  auto* launchd = dynamic_cast<Launchd*>(darwin->get());
  ASSERT_NE(launchd, nullptr);
  EXPECT_EQ(launchd->Path(), home_ + "/Library/LaunchAgents/app.havelo.agentd.plist");
  EXPECT_EQ(launchd->Target(), "gui/77/app.havelo.agentd");

  struct Case {
    std::string xdg;
    std::string dir;
  } cases[] = {
      {"", home_ + "/.config/systemd/user"},  // set but empty counts as unset
      {"/xdg", "/xdg/systemd/user"},
  };
  for (const auto& c : cases) {
    p.env = FakeEnv({{"HOME", home_}, {"XDG_CONFIG_HOME", c.xdg}});
    auto lin = ForOS("linux", p);
    ASSERT_TRUE(lin.has_value());
    auto* systemd = dynamic_cast<Systemd*>(lin->get());
    ASSERT_NE(systemd, nullptr);
    EXPECT_EQ(systemd->Path(), c.dir + "/havelo-agentd.service");
  }

  EXPECT_EQ(ForOS("windows", p).error().Message(), "service: unsupported operating system");
  // Without a home folder that error comes first, for every name.
  p.env = FakeEnv({{"XDG_CONFIG_HOME", "/xdg"}});
  for (const char* system : {"darwin", "linux", "plan9"}) {
    EXPECT_EQ(ForOS(system, p).error().Message(), "$HOME is not defined") << system;
  }
  // This build's manager is the unit's.
  auto here = ForSystem();
  ASSERT_TRUE(here.has_value());
  EXPECT_NE(dynamic_cast<Systemd*>(here->get()), nullptr);
}

}  // namespace
}  // namespace hv::agentd::service
