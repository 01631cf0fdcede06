// The helper's pieces that need no root: arguments, the request reader,
// the command tables, the order of an operation's command lines, the file
// operations on a folder of our own, and the runner with /bin/sh.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "apps/desktop/agent/internal/elevated/helper.h"
#include "base/crypto/crypto.h"
#include "base/flag/flag.h"
#include "base/fs/fs.h"
#include "base/json/record.h"
#include "base/proc/proc.h"
#include "base/rt/clock.h"
#include "testing/support/temp_dir.h"

namespace hv::agentd::elevated {
namespace {

const std::string kHelperNonce = "0123456789abcdef0123456789abcdef";

std::string Encoded(std::string_view json) { return crypto::Base64Encode(json, crypto::Base64::RawURL); }

TEST(ParseArgs, FlagsAndTheirFailures) {
  const std::string pipe = R"(\\.\pipe\havelo-elevate-result-)" + kHelperNonce;
  struct Case {
    std::string system;
    std::vector<std::string> args;
    std::string request, resultPipe, err;
  } cases[] = {
      {"linux", {}, "", "", ""},
      {"linux", {"--request", "abc"}, "abc", "", ""},
      {"linux", {"-request=abc"}, "abc", "", ""},
      {"linux", {"--request=a", "--request", "b"}, "b", "", ""},
      {"linux", {"--request", "abc", "more"}, "", "", R"(unexpected argument "more")"},
      {"linux", {"--request"}, "", "", "flag needs an argument: -request"},
      {"linux", {"--bogus"}, "", "", "flag provided but not defined: -bogus"},
      {"linux", {"-h"}, "", "", "flag: help requested"},
      {"linux", {"--result-pipe", pipe}, "", "", "--result-pipe is only used on Windows"},
      {"darwin", {"--result-pipe=x"}, "", "", "--result-pipe is only used on Windows"},
      {"windows", {"--request", "r", "--result-pipe", pipe}, "r", pipe, ""},
      {"windows", {"--result-pipe", pipe + "0"}, "", "", "--result-pipe is not a Havelo result pipe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.system + " " + (c.args.empty() ? "" : c.args[0]));
    auto got = ParseArgs(c.system, c.args);
    if (!c.err.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->request, c.request);
    EXPECT_EQ(got->resultPipe, c.resultPipe);
  }
}

// A request whose encoded form is exactly `chars` long.
std::string RequestOfLength(size_t chars) {
  std::string head = R"({"v":1,"requestId":"r-1","op":"command.run_as_admin","args":{"command":")";
  std::string tail = R"("},"nonce":")" + kHelperNonce + R"("})";
  size_t bytes = chars / 4 * 3;  // chars is a multiple of 4 here
  return Encoded(head + std::string(bytes - head.size() - tail.size(), 'x') + tail);
}

TEST(DecodeRequest, EachFailureHasItsOwnText) {
  const std::string good = R"({"v":1,"requestId":"cmd-1.a:b_c","op":"device.rescan","args":null,"nonce":")" +
                           kHelperNonce + R"("})";
  struct Case {
    std::string name, text, err;
  } cases[] = {
      {"empty", "", "elevated: request missing or too large"},
      {"30001 characters", RequestOfLength(30000) + "A", "elevated: request missing or too large"},
      {"padded", crypto::Base64Encode(good + " ", crypto::Base64::URL), "elevated: request is not base64url"},
      {"standard alphabet", "+/+/", "elevated: request is not base64url"},
      {"unknown key",
       Encoded(R"({"v":1,"requestId":"r","op":"x","nonce":")" + kHelperNonce + R"(","extra":1})"),
       R"(elevated: malformed request: json: unknown field "extra")"},
      {"wrong type", Encoded(R"({"v":"1"})"),
       "elevated: malformed request: json: cannot unmarshal string into field v of type int32"},
      {"not json", Encoded("nope"),
       "elevated: malformed request: invalid character 'o' in literal null (expecting 'u')"},
      {"trailing value", Encoded(good + " {}"), "elevated: trailing data after request"},
      {"version 2", Encoded(R"({"v":2,"requestId":"r","op":"x","nonce":")" + kHelperNonce + R"("})"),
       "elevated: request version 2, want 1"},
      {"null", Encoded("null"), "elevated: request version 0, want 1"},
      {"bad nonce",
       Encoded(R"({"v":1,"requestId":"r","op":"x","nonce":")" + kHelperNonce.substr(1) + R"(G"})"),
       "elevated: malformed request id or nonce"},
      {"bad id", Encoded(R"({"v":1,"requestId":"a b","op":"x","nonce":")" + kHelperNonce + R"("})"),
       "elevated: malformed request id or nonce"},
      {"id of 65",
       Encoded(R"({"v":1,"requestId":")" + std::string(65, 'a') + R"(","op":"x","nonce":")" + kHelperNonce +
               R"("})"),
       "elevated: malformed request id or nonce"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DecodeRequest(c.text);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.err);
  }

  auto ok = DecodeRequest(Encoded(good + "\n"));
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->requestId, "cmd-1.a:b_c");
  EXPECT_EQ(ok->op, "device.rescan");
  EXPECT_FALSE(ok->args);

  std::string longest = RequestOfLength(30000);
  ASSERT_EQ(longest.size(), 30000u);
  auto big = DecodeRequest(longest);
  ASSERT_TRUE(big) << big.error().Message();
  EXPECT_EQ(big->args->at("command").find_first_not_of('x'), std::string::npos);
}

TEST(DecodeRequest, ReadsWhatTheDaemonWrites) {
  broker::HelperRequest sent{
      1, "cmd-9", "service.control", {{"action", "stop"}, {"service", "cron"}}, kHelperNonce};
  auto got = DecodeRequest(*EncodeRequest(sent));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->op, "service.control");
  EXPECT_EQ(*got->args, sent.args);
  EXPECT_EQ(got->nonce, kHelperNonce);
}

TEST(BuildCommands, TablesOfTheThreeSystems) {
  using Lines = std::vector<CommandLine>;
  struct Case {
    std::string system, op;
    Args args;
    Lines want;
    std::string err;
  } cases[] = {
      {"linux",
       "service.control",
       {{"service", "ssh"}, {"action", "restart"}},
       {{"systemctl", "restart", "--", "ssh"}}},
      {"linux",
       "package.install",
       {{"manager", "dnf"}, {"package", "jq"}},
       {{"dnf", "install", "-y", "--", "jq"}}},
      {"linux",
       "package.uninstall",
       {{"manager", "apt"}, {"package", "jq"}},
       {{"apt-get", "remove", "-y", "--", "jq"}}},
      {"linux",
       "firewall.allow_port",
       {{"port", "8080"}, {"protocol", "tcp"}, {"backend", "firewalld"}},
       {{"firewall-cmd", "--add-port=8080/tcp"}, {"firewall-cmd", "--permanent", "--add-port=8080/tcp"}}},
      {"linux",
       "firewall.remove_port",
       {{"port", "53"}, {"protocol", "udp"}, {"backend", "ufw"}},
       {{"ufw", "delete", "allow", "53/udp"}}},
      {"linux", "device.rescan", {}, {{"udevadm", "trigger"}, {"udevadm", "settle"}}},
      {"linux",
       "command.run_as_admin",
       {{"command", "echo {port} $HOME"}},
       {{"/bin/sh", "-c", "echo {port} $HOME"}}},
      {"linux", "file.restore", {{"target", "hosts"}, {"backupId", "b-1"}}, {}},
      {"darwin",
       "service.control",
       {{"service", "com.x"}, {"action", "restart"}},
       {{"launchctl", "kickstart", "-k", "system/com.x"}}},
      {"darwin",
       "service.control",
       {{"service", "com.x"}, {"action", "disable"}},
       {{"launchctl", "disable", "system/com.x"}}},
      {"darwin",
       "service.control",
       {{"service", "com.x"}, {"action", "stop"}},
       {{"launchctl", "kill", "SIGTERM", "system/com.x"}}},
      {"darwin", "device.rescan", {}, {}, "device.rescan is not available on darwin"},
      {"darwin",
       "package.install",
       {{"manager", "apt"}, {"package", "jq"}},
       {},
       "package.install is not available on darwin"},
      {"windows",
       "service.control",
       {{"service", "Spooler"}, {"action", "restart"}},
       {{"sc.exe", "stop", "Spooler"}, {"sc.exe", "start", "Spooler"}}},
      {"windows",
       "service.control",
       {{"service", "Spooler"}, {"action", "enable"}},
       {{"sc.exe", "config", "Spooler", "start=", "auto"}}},
      {"windows",
       "firewall.allow_port",
       {{"port", "443"}, {"protocol", "tcp"}},
       {{"netsh", "advfirewall", "firewall", "add", "rule", "name=Havelo agent tcp 443", "dir=in",
         "action=allow", "protocol=TCP", "localport=443"}}},
      {"windows",
       "package.uninstall",
       {{"manager", "winget"}, {"package", "Git.Git"}},
       {{"winget", "uninstall", "--exact", "--id", "Git.Git", "--silent", "--disable-interactivity"}}},
      {"windows", "command.run_as_admin", {{"command", "dir"}}, {{"cmd.exe", "/d", "/c", "dir"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.system + " " + c.op);
    auto got = BuildCommands(c.system, c.op, c.args);
    if (!c.err.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(SafeEnv, FixedWhateverOurEnvironmentHolds) {
  EXPECT_EQ(SafeEnv("linux"), (std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C.UTF-8",
                                                        "DEBIAN_FRONTEND=noninteractive"}));
  EXPECT_EQ(SafeEnv("darwin"), SafeEnv("linux"));
  // A root helper takes no system folder from whoever started it.
  ::setenv("SystemRoot", "D:\\Caller", 1);
  EXPECT_EQ(SafeEnv("windows"),
            (std::vector<std::string>{"SystemRoot=C:\\Windows", "PATH=C:\\Windows\\System32",
                                      "TEMP=C:\\Windows\\Temp"}));
  ::unsetenv("SystemRoot");
}

// A Windows machine of our own: the files that exist, by full path.
WindowsView FakeWindows(std::vector<std::string> files) {
  WindowsView view;
  view.list = [files](const std::string& dir) {
    std::vector<std::string> names;
    for (const std::string& f : files) {
      if (!f.starts_with(dir + "\\")) continue;
      std::string rest = f.substr(dir.size() + 1);
      names.push_back(rest.substr(0, rest.find('\\')));
    }
    return names;
  };
  view.isFile = [files](const std::string& path) {
    return std::find(files.begin(), files.end(), path) != files.end();
  };
  return view;
}

TEST(ResolveSystem, WindowsNamesAndTheirFolders) {
  const std::string apps = "C:\\Program Files\\WindowsApps\\";
  const std::string suffix = "_x64__8wekyb3d8bbwe";
  const WindowsView installed = FakeWindows({
      apps + "Microsoft.DesktopAppInstaller_1.21.3482.0" + suffix + "\\winget.exe",
      apps + "Microsoft.DesktopAppInstaller_1.22.10582.0" + suffix + "\\winget.exe",
      apps + "Microsoft.DesktopAppInstaller_1.23.1.0_arm64__8wekyb3d8bbwe\\winget.exe",    // not x64
      apps + "Microsoft.DesktopAppInstaller_1.24.0.0" + suffix + "\\AppInstallerCLI.exe",  // no winget
      apps + "Other.Vendor_1.25.0.0" + suffix + "\\winget.exe",
  });
  WindowsView elsewhere =
      FakeWindows({"D:\\Apps\\WindowsApps\\Microsoft.DesktopAppInstaller_2.0.0.0" + suffix + "\\winget.exe"});
  elsewhere.systemRoot = "D:\\Win";
  elsewhere.programFiles = "D:\\Apps";
  const WindowsView none =
      FakeWindows({apps + "Microsoft.DesktopAppInstaller_1.23.1.0_arm64__8wekyb3d8bbwe\\winget.exe"});
  struct Case {
    std::string name;
    const WindowsView* view;
    std::string want, err;
  } cases[] = {
      {"sc.exe", &installed, "C:\\Windows\\System32\\sc.exe", ""},
      {"SC.EXE", &installed, "C:\\Windows\\System32\\SC.EXE", ""},
      {"cmd.exe", &installed, "C:\\Windows\\System32\\cmd.exe", ""},
      {"netsh", &installed, "C:\\Windows\\System32\\netsh.exe", ""},
      {"PnPUtil", &installed, "C:\\Windows\\System32\\PnPUtil.exe", ""},
      {"pnputil", &elsewhere, "D:\\Win\\System32\\pnputil.exe", ""},
      {"winget", &installed, apps + "Microsoft.DesktopAppInstaller_1.22.10582.0" + suffix + "\\winget.exe",
       ""},
      {"WinGet", &elsewhere,
       "D:\\Apps\\WindowsApps\\Microsoft.DesktopAppInstaller_2.0.0.0" + suffix + "\\winget.exe", ""},
      {"winget", &none, "", "elevated: winget (App Installer) is not installed for all users"},
      {"netsh.exe", &installed, "", "elevated: netsh.exe is not an allowed system command"},
      {"sc", &installed, "", "elevated: sc is not an allowed system command"},
      {"powershell", &installed, "", "elevated: powershell is not an allowed system command"},
      {"bin\\sc.exe", &installed, "", "elevated: relative command path \"bin\\\\sc.exe\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " in " + c.view->systemRoot);
    auto got = ResolveSystem("windows", {}, *c.view)(c.name);
    if (!c.err.empty()) {
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
  // The caller's environment never moves the system's folders.
  ::setenv("SystemRoot", "D:\\Caller", 1);
  ::setenv("ProgramFiles", "D:\\Caller", 1);
  EXPECT_EQ(*ResolveSystem("windows")("cmd.exe"), "C:\\Windows\\System32\\cmd.exe");
  ::unsetenv("SystemRoot");
  ::unsetenv("ProgramFiles");
}

// Execute's command branch with a scripted resolver and runner.
struct Script {
  std::vector<CommandLine> ran;
  std::map<std::string, std::string> unresolved;  // name -> error text
  std::vector<CommandRun> answers;                // one per run, in order

  ExecConfig Config(const std::string& system = "linux") {
    ExecConfig cfg;
    cfg.system = system;
    cfg.commandResolver = [this](std::string_view name) -> Result<std::string> {
      auto it = unresolved.find(std::string(name));
      if (it != unresolved.end()) return Errorf("%s", it->second);
      return "/sys/" + std::string(name);
    };
    cfg.commandRunner = [this](const rt::ContextPtr&, const CommandLine& line) {
      ran.push_back(line);
      return answers.at(ran.size() - 1);
    };
    return cfg;
  }
};

Request Req(std::string op, Args args) {
  return Request{1, "cmd-5", std::move(op), std::move(args), kHelperNonce};
}

TEST(Execute, CommandLinesRunInOrderAndTheFirstFailureEndsThem) {
  const Request rescan = Req("device.rescan", {});
  {
    SCOPED_TRACE("both succeed");
    Script s{.answers = {{0, "one\n", {}}, {0, "two\n", {}}}};
    Response r = Execute(rt::Background(), s.Config(), rescan);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.output, "one\ntwo\n");
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(s.ran, (std::vector<CommandLine>{{"/sys/udevadm", "trigger"}, {"/sys/udevadm", "settle"}}));
  }
  {
    SCOPED_TRACE("first exits 5");
    Script s{.answers = {{5, "bad\n", {}}}};
    Response r = Execute(rt::Background(), s.Config(), rescan);
    EXPECT_EQ(r.exitCode, 5);
    EXPECT_EQ(r.output, "bad\n");
    EXPECT_EQ(s.ran.size(), 1u);
  }
  {
    SCOPED_TRACE("killed by a signal");
    Script s{.answers = {{-1, "part", {}}}};
    Response r = Execute(rt::Background(), s.Config(), rescan);
    EXPECT_EQ(r.exitCode, -1);
    EXPECT_EQ(r.error, "");
  }
  {
    SCOPED_TRACE("second could not start");
    Script s{.answers = {{0, "one\n", {}}, {-1, "", Errorf("fork/exec /sys/udevadm: permission denied")}}};
    Response r = Execute(rt::Background(), s.Config(), rescan);
    EXPECT_EQ(r.exitCode, 69);
    EXPECT_EQ(r.output, "one\n");
    EXPECT_EQ(r.error, "fork/exec /sys/udevadm: permission denied");
  }
  {
    SCOPED_TRACE("second cannot be resolved: what the first wrote is dropped");
    Script s{.answers = {{0, "one\n", {}}}};
    ExecConfig cfg = s.Config();
    int calls = 0;
    cfg.commandResolver = [&calls](std::string_view name) -> Result<std::string> {
      if (++calls == 2) return Errorf("elevated: %s is not installed in a system directory", name);
      return "/sys/" + std::string(name);
    };
    Response r = Execute(rt::Background(), cfg, rescan);
    EXPECT_EQ(r.exitCode, 69);
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(r.error, "elevated: udevadm is not installed in a system directory");
    EXPECT_EQ(s.ran.size(), 1u);
  }
  {
    SCOPED_TRACE("windows restart, stop fails");
    Script s{.answers = {{1060, "no such service", {}}}};
    Response r = Execute(rt::Background(), s.Config("windows"),
                         Req("service.control", {{"service", "Nope"}, {"action", "restart"}}));
    EXPECT_EQ(r.exitCode, 1060);
    EXPECT_EQ(s.ran, (std::vector<CommandLine>{{"/sys/sc.exe", "stop", "Nope"}}));
  }
}

TEST(Execute, RefusalsCarryTheirCodeAndText) {
  Script s;
  s.unresolved["udevadm"] = "elevated: udevadm is not installed in a system directory";
  struct Case {
    std::string system;
    Request req;
    int code;
    std::string err;
  } cases[] = {
      {"linux", Req("device.rescan", {}), 69, "elevated: udevadm is not installed in a system directory"},
      {"darwin", Req("device.rescan", {}), 64, "device.rescan is not available on darwin"},
      {"linux", Req("disk.wipe", {}), 64, R"("disk.wipe" is not an allowed operation)"},
      {"linux", Req("service.control", {{"service", "ssh"}}), 64,
       R"(service.control: missing argument "action")"},
      {"linux", Req("file.write_protected", {{"target", "hosts"}, {"contentB64", ""}}), 64,
       R"(file.write_protected: argument "contentB64" is not valid base64)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    Response r = Execute(rt::Background(), s.Config(c.system), c.req);
    EXPECT_EQ(r.requestId, "cmd-5");
    EXPECT_EQ(r.exitCode, c.code);
    EXPECT_EQ(r.error, c.err);
    EXPECT_EQ(r.output, "");
  }
  EXPECT_TRUE(s.ran.empty());
}

TEST(Execute, OutputIsRedactedWholeThenCutToItsTail) {
  // The token straddles the cut: redacting after cutting would leave its tail.
  std::string token = "Bearer abcdefghijklmnopqrstuvwxyz0123456789";
  std::string tail(kMaxOutput - 20, 'z');
  Script s{.answers = {{0, std::string(1000, 'a') + "\n" + token + "\n" + tail, {}}, {0, "", {}}}};
  Response r = Execute(rt::Background(), s.Config(), Req("device.rescan", {}));
  ASSERT_EQ(r.output.size(), kMaxOutput);
  EXPECT_EQ(r.output.find("0123456789"), std::string::npos);
  EXPECT_NE(r.output.find("[REDACTED]"), std::string::npos);
  EXPECT_EQ(r.output.substr(r.output.size() - tail.size()), tail);
}

// The window spans every command line of an operation: a secret split
// between two lines' output, or behind more output than the window holds,
// is replaced before the cut.
TEST(Execute, TheOutputWindowSpansTheOperation) {
  const std::string token = "Bearer abcdefghijklmnopqrstuvwxyz0123456789";
  const std::string tail(kMaxOutput - 20, 'z');
  struct Case {
    const char* name;
    std::string first, second;
  } cases[] = {
      {"split between the lines", std::string(1000, 'a') + "\n" + token.substr(0, 20),
       token.substr(20) + "\n" + tail},
      {"behind more than the window", std::string(2 * kOutputWindow, 'a') + "\n" + token, "\n" + tail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script s{.answers = {{0, c.first, {}}, {0, c.second, {}}}};
    Response r = Execute(rt::Background(), s.Config(), Req("device.rescan", {}));
    ASSERT_EQ(r.output.size(), kMaxOutput);
    EXPECT_EQ(r.output.find("0123456789"), std::string::npos);
    EXPECT_NE(r.output.find("[REDACTED]"), std::string::npos);
    EXPECT_EQ(r.output.substr(r.output.size() - tail.size()), tail);
  }
}

TEST(OutputWindow, KeepsTheLastBytes) {
  struct Case {
    std::vector<std::string> appends;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{"abc"}, "abc"},
      {{"abcdefgh"}, "abcdefgh"},
      {{"abcdefghij"}, "cdefghij"},
      {{"abc", "defgh", "ij"}, "cdefghij"},
      {{"abcdefg", "hijklmnopqrs", "t"}, "mnopqrst"},
      {{"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m", "n", "o", "p", "q"}, "jklmnopq"},
  };
  for (const Case& c : cases) {
    OutputWindow w(8);
    for (const std::string& a : c.appends) w.Append(a);
    EXPECT_EQ(w.Take(), c.want);
    EXPECT_EQ(w.Take(), "");
  }
}

TEST(Execute, TheAnswerLineEscapesMarkupAndReplacesBadUTF8) {
  Script s{.answers = {{0, "a<b>&c\xff\n", {}}, {0, "", {}}}};
  Response r = Execute(rt::Background(), s.Config(), Req("device.rescan", {}));
  EXPECT_EQ(json::Encode(r),
            R"({"v":1,"requestId":"cmd-5","exitCode":0,"output":"a\u003cb\u003e\u0026c\ufffd\n"})");
}

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::MkdirPrivate(backups_));
    targets_ = {{"hosts", hosts_}, {"relative", "etc/hosts"}};
  }
  std::vector<std::string> Backups() { return *fs::ReadDirNames(backups_); }
  uint32_t Mode(const std::string& path) { return fs::Lstat(path)->mode & 07777; }

  testsupport::TempDir dir_{"hv-elevated"};
  std::string hosts_ = dir_.Join("hosts");
  std::string backups_ = dir_.Join("backups");
  Targets targets_;
};

TEST_F(Files, WriteKeepsABackupAndTheModeAndRestoreBringsItBack) {
  ASSERT_TRUE(fs::WriteFileAtomic(hosts_, "old\n", 0600));
  auto id = WriteProtected(targets_, backups_, "hosts", crypto::Base64Encode("new\n"));
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_EQ(*fs::ReadFile(hosts_), "new\n");
  EXPECT_EQ(Mode(hosts_), 0600u);
  std::string backup = backups_ + "/" + *id + "/hosts";
  EXPECT_EQ(*fs::ReadFile(backup), "old\n");
  EXPECT_EQ(Mode(backup), 0600u);
  EXPECT_EQ(Mode(backups_ + "/" + *id), 0700u);

  for (int i = 0; i < 2; ++i) {  // a backup is never used up
    ASSERT_TRUE(Restore(targets_, backups_, "hosts", *id));
    EXPECT_EQ(*fs::ReadFile(hosts_), "old\n");
    EXPECT_EQ(Mode(hosts_), 0600u);
  }
  EXPECT_EQ(Backups(), std::vector<std::string>{*id});
}

TEST_F(Files, MissingTargetIsBackedUpEmptyAndRestoredAsAnEmptyFile) {
  auto id = WriteProtected(targets_, backups_, "hosts", crypto::Base64Encode("1.2.3.4 x\n"));
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_EQ(Mode(hosts_), 0644u);
  EXPECT_EQ(*fs::ReadFile(backups_ + "/" + *id + "/hosts"), "");
  ASSERT_TRUE(Restore(targets_, backups_, "hosts", *id));
  EXPECT_EQ(*fs::ReadFile(hosts_), "");
}

TEST_F(Files, TwoWritesNeverShareABackup) {
  ASSERT_TRUE(fs::WriteFileAtomic(hosts_, "first\n", 0644));
  auto a = WriteProtected(targets_, backups_, "hosts", crypto::Base64Encode("second\n"));
  auto b = WriteProtected(targets_, backups_, "hosts", crypto::Base64Encode("third\n"));
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  ASSERT_TRUE(Restore(targets_, backups_, "hosts", *a));
  EXPECT_EQ(*fs::ReadFile(hosts_), "first\n");
  ASSERT_TRUE(Restore(targets_, backups_, "hosts", *b));
  EXPECT_EQ(*fs::ReadFile(hosts_), "second\n");
}

TEST_F(Files, RefusalsChangeNothing) {
  ASSERT_TRUE(fs::MkdirPrivate(dir_.Join("adir")));
  ASSERT_EQ(::symlink("adir", dir_.Join("link").c_str()), 0);
  targets_["link"] = dir_.Join("link");
  targets_["adir"] = dir_.Join("adir");
  ASSERT_TRUE(fs::WriteFileAtomic(hosts_, "keep\n", 0644));
  struct Case {
    std::string target, err;
  } cases[] = {
      {"link", "elevated: " + dir_.Join("link") + " is a symlink; refusing to write through it"},
      {"adir", "elevated: " + dir_.Join("adir") + " is not a regular file"},
      {"relative", R"(elevated: no path for target "relative" on this system)"},
      {"passwd", R"(elevated: no path for target "passwd" on this system)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto id = WriteProtected(targets_, backups_, c.target, crypto::Base64Encode("x"));
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().Message(), c.err);
  }
  auto bad = WriteProtected(targets_, backups_, "hosts", "@@@@");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "elevated: content is not base64");
  Status none = Restore(targets_, backups_, "hosts", "20260101-000000-000000000000");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "elevated: backup 20260101-000000-000000000000 not found");
  EXPECT_EQ(*fs::ReadFile(hosts_), "keep\n");
  EXPECT_TRUE(Backups().empty());
}

TEST(NewBackupID, TimeThenRandomHex) {
  auto id = NewBackupID();
  ASSERT_TRUE(id);
  ASSERT_EQ(id->size(), 28u) << *id;
  EXPECT_EQ((*id)[8], '-');
  EXPECT_EQ((*id)[15], '-');
  EXPECT_EQ(id->find_first_not_of("0123456789abcdef-"), std::string::npos) << *id;
}

// Whether every process of group `pgid` has ended (zombies waiting for
// their parent count as ended), waiting up to a minute: a member killed
// with SIGKILL just before the answer ends a moment later.
bool GroupGone(pid_t pgid) {
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    const auto table = proc::ProcessTable();
    auto lives = [&](const proc::ProcStat& p) { return p.pgrp == pgid && !p.Ended(); };
    if (std::none_of(table.begin(), table.end(), lives)) return true;
    if (std::chrono::steady_clock::now() > giveUp) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

TEST(RunCommand, BothStreamsShareOnePipeInOrder) {
  CommandRun run = RunCommand(rt::Background(), {"/bin/sh", "-c", "echo o; echo e >&2; echo o2; exit 3"},
                              SafeEnv("linux"));
  EXPECT_FALSE(run.err);
  EXPECT_EQ(run.exitCode, 3);
  EXPECT_EQ(run.output, "o\ne\no2\n");

  CommandRun env = RunCommand(rt::Background(), {"/usr/bin/env"}, SafeEnv("linux"));
  EXPECT_EQ(env.output, "PATH=/usr/sbin:/usr/bin:/sbin:/bin\nLANG=C.UTF-8\nDEBIAN_FRONTEND=noninteractive\n");

  CommandRun missing = RunCommand(rt::Background(), {"/nonexistent/prog"}, {});
  ASSERT_TRUE(missing.err);
  EXPECT_EQ(missing.exitCode, -1);
}

// However much a command prints, the run holds only the window's worth.
TEST(RunCommand, OutputIsHeldInABoundedWindow) {
  CommandRun run = RunCommand(rt::Background(), {"/bin/sh", "-c", "head -c 67108864 /dev/zero; echo END"},
                              SafeEnv("linux"));
  EXPECT_FALSE(run.err);
  EXPECT_EQ(run.exitCode, 0);
  ASSERT_EQ(run.output.size(), kOutputWindow);
  EXPECT_EQ(run.output.substr(run.output.size() - 4), "END\n");
  EXPECT_EQ(run.output.find_first_not_of('\0'), kOutputWindow - 4);
}

TEST(RunCommand, CancellingKillsTheWholeGroup) {
  testsupport::TempDir dir("hv-run");
  std::string pidFile = dir.Join("pid");
  auto [ctx, cancel] = rt::WithCancel(rt::Background());
  std::thread canceller([&, cancel = cancel] {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!fs::Exists(pidFile) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  // The background sleep holds the pipe too: only a kill of the group ends the run.
  CommandRun run =
      RunCommand(ctx,
                 {"/bin/sh", "-c",
                  "sleep 300 & echo $$ > " + pidFile + ".tmp; mv " + pidFile + ".tmp " + pidFile + "; wait"},
                 SafeEnv("linux"));
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(25));
  EXPECT_EQ(run.exitCode, -1);
  EXPECT_FALSE(run.err);
  pid_t pgid = std::stoi(*fs::ReadFile(pidFile));
  EXPECT_TRUE(GroupGone(pgid));
}

// The end of the run's context reaches the command's whole group: when the
// helper is told to stop, SIGTERM first and SIGKILL after the grace for
// what is left, also what no longer holds the output pipe; at the end of
// its time limit, SIGKILL at once. Either way the command counts as ended
// by a signal, whatever it made of a SIGTERM, with what it wrote so far.
// Under a context that has ended already nothing starts.
TEST(RunCommand, TheEndOfTheContextEndsTheWholeGroup) {
  struct Case {
    std::string name;
    bool outOfTime;
    std::string onTerm;     // what the shell does on SIGTERM
    std::string memberOut;  // where the member's output goes
    std::string output;
  } cases[] = {
      {"told to stop", false, "echo term", "", "began\nterm\n"},
      {"told to stop, the shell leaves", false, "echo term; exit 0", " >/dev/null 2>&1", "began\nterm\n"},
      {"out of time", true, "echo term", "", "began\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir("hv-run");
    const std::string pidFile = dir.Join("pid");
    rt::FakeClock clock;
    auto [ctx, cancel] = clock.WithDeadline(rt::Background(), clock.Monotonic() + kRunLimit);
    std::thread ender([&, cancel = cancel] {
      while (!fs::Exists(pidFile)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (c.outOfTime) {
        clock.Advance(kRunLimit);
      } else {
        cancel();
      }
    });
    // The member in the background ignores SIGTERM, so only SIGKILL to the
    // group ends it; it names the group ($$ is the shell's) once it does.
    const std::string member = "(trap '' TERM; echo $$ > " + pidFile + ".tmp; mv " + pidFile + ".tmp " +
                               pidFile + "; exec sleep 300" + c.memberOut + ")";
    CommandRun run =
        RunCommand(ctx,
                   {"/bin/sh", "-c",
                    "trap '" + c.onTerm + "' TERM; echo began; " + member + " & while :; do wait; done"},
                   SafeEnv("linux"));
    ender.join();
    EXPECT_EQ(run.exitCode, -1);
    EXPECT_FALSE(run.err);
    EXPECT_EQ(run.output, c.output);
    EXPECT_TRUE(GroupGone(std::stoi(*fs::ReadFile(pidFile))));
  }

  auto [ended, cancel] = rt::WithCancel(rt::Background());
  cancel();
  testsupport::TempDir dir("hv-run");
  CommandRun run =
      RunCommand(ended, {"/bin/sh", "-c", "echo ran; touch " + dir.Join("ran")}, SafeEnv("linux"));
  EXPECT_EQ(run.exitCode, -1);
  EXPECT_FALSE(run.err);
  EXPECT_EQ(run.output, "");
  EXPECT_FALSE(fs::Exists(dir.Join("ran")));
}

}  // namespace
}  // namespace hv::agentd::elevated
