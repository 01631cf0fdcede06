#include "apps/desktop/loginkeeper/internal/keeper/keeper.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "testing/fake-platform/fake_platform.h"
#include "testing/support/temp_dir.h"

namespace hv::desktop::keeper {
namespace {

using testing::FakePlatform;
using testing::FakePlatformScript;

void Write(const std::string& path, const std::string& data, bool executable = false) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << data;
  if (executable) std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

// A desktop application bundle and a home folder in a temporary folder
// whose path holds spaces.
struct Fixture {
  testsupport::TempDir tmp{"login keeper"};
  std::string app = tmp.Path() + "/My Apps/Havelo.app";
  std::string home = tmp.Path() + "/home dir";
  std::string plist = home + "/Library/LaunchAgents/app.havelo.agentd.plist";

  explicit Fixture(std::string_view id = kAppBundleID) {
    Write(app + "/Contents/Info.plist",
          "<plist><dict><key>CFBundleIdentifier</key><string>" + std::string(id) +
              "</string></dict></plist>");
    // The daemon's uninstall: notes its arguments, exits with the status in
    // the file "uninstall-status" (0 without one).
    Write(app + "/Contents/Resources/agent/havelo-agentd",
          "#!/bin/sh\nd=$(dirname \"$0\")\necho \"$@\" >> \"$d/calls\"\n"
          "exit $(cat \"$d/uninstall-status\" 2>/dev/null || echo 0)\n",
          true);
  }
  std::string DaemonCalls() {
    std::ifstream in(app + "/Contents/Resources/agent/calls");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};

struct Outcome {
  int code;
  std::string out, err;
  std::vector<std::string> calls;
};

Outcome RunWith(Fixture& f, const std::vector<std::string>& args, FakePlatformScript s = {}) {
  s.mainBundle = f.app;
  FakePlatform fake(std::move(s));
  std::ostringstream out, err;
  Options opts{f.home};
  int code = keeper::Run(args, fake.Get(), opts, out, err);
  return {code, out.str(), err.str(), fake.Calls()};
}

const std::string kLoginItem = "login-item com.havelo.desktop.remote";

TEST(Keeper, OnlyFromInsideTheApplicationBundle) {
  for (std::string id : {"com.havelo.other", "COM.HAVELO.QUILLBROOK", ""}) {
    Fixture f(id);
    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{{}, {"status"}, {"register"}, {"unregister"}, {"nonsense"}}) {
      Outcome o = RunWith(f, args);
      EXPECT_EQ(o.code, 1) << id;
      EXPECT_EQ(o.out, "") << id;
      EXPECT_EQ(o.err, "Havelo Remote: Run the service manager from the signed Havelo.app bundle.\n") << id;
      EXPECT_TRUE(o.calls.empty()) << id;
    }
  }
}

TEST(Keeper, StatusWords) {
  struct Case {
    int state;
    std::string word;
  } cases[] = {{0, "not-registered"}, {1, "enabled"}, {2, "approval-required"}, {3, "not-found"}, {7, "unknown"}, {-1, "unknown"}};
  for (const auto& c : cases) {
    Fixture f;
    FakePlatformScript s;
    s.state = c.state;
    Outcome o = RunWith(f, {}, s);
    EXPECT_EQ(o.code, 0);
    // No newline after the JSON.
    EXPECT_EQ(o.out, R"({"bundleId":"com.havelo.desktop.remote","status":")" + c.word + "\"}") << c.state;
  }
  EXPECT_EQ(StatusJSON(Result<int>(platform::ErrUnsupported)),
            R"({"bundleId":"com.havelo.desktop.remote","status":"unknown"})");
}

TEST(Keeper, Operations) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    FakePlatformScript script;
    bool oldAgent = false;
    int uninstallStatus = 0;
    int code;
    std::string out, err;
    std::vector<std::string> calls;  // after the login-item lookup
    std::string daemonCalls;
  };
  auto script = [](int state, auto edit) {
    FakePlatformScript s;
    s.state = state;
    edit(s);
    return s;
  };
  auto none = [](FakePlatformScript&) {};
  Fixture probe;
  const std::string openApp = "open-app " + probe.app + "/Contents/Library/LoginItems/Havelo Remote.app in the background";
  const std::string status = R"({"bundleId":"com.havelo.desktop.remote","status":")";
  std::vector<Case> cases = {
      {"unregister with nothing registered", {"unregister"}, script(0, none), false, 0, 0, status + "not-registered\"}", "", {}, ""},
      {"unregister when not found", {"unregister"}, script(3, none), false, 0, 0, status + "not-found\"}", "", {}, ""},
      {"unregister when enabled", {"unregister"}, script(1, none), false, 0, 0, status + "not-registered\"}", "", {"unregister"}, ""},
      {"unregister fails", {"unregister"}, script(1, [](FakePlatformScript& s) { s.unregisterError = "denied by policy"; }), false, 0, 1, "", "Havelo Remote: denied by policy\n", {"unregister"}, ""},
      {"register without an old agent", {"register"}, script(0, none), false, 0, 0, "", "", {"register", openApp}, ""},
      {"register when already enabled", {"register"}, script(1, none), false, 0, 0, "", "", {openApp}, ""},
      {"register needing approval", {"register"}, script(0, [](FakePlatformScript& s) { s.stateAfterRegister = 2; }), false, 0, 2, "", "", {"register", "open-login-items-settings"}, ""},
      {"register approved in the settings", {"register"}, script(0, [](FakePlatformScript& s) { s.stateAfterRegister = 2; s.stateAfterSettings = 1; }), false, 0, 0, "", "", {"register", "open-login-items-settings", openApp}, ""},
      {"register fails", {"register"}, script(0, [](FakePlatformScript& s) { s.registerError = "not allowed"; }), false, 0, 1, "", "Havelo Remote: not allowed\n", {"register"}, ""},
      {"open fails", {"register"}, script(1, [](FakePlatformScript& s) { s.openError = "cannot open"; }), false, 0, 1, "", "Havelo Remote: cannot open\n", {openApp}, ""},
      {"old agent retired", {"register"}, script(0, none), true, 0, 0, "", "", {"register", openApp}, "service uninstall\n"},
      {"retirement fails", {"register"}, script(0, none), true, 1, 1, "", "Havelo Remote: Could not retire the previous Havelo login agent. Retry setup.\n", {}, "service uninstall\n"},
      {"restart while enabled", {"restart"}, script(1, none), false, 0, 0, "", "", {"unregister async", "register", openApp}, ""},
      {"restart with nothing registered", {"restart"}, script(0, none), false, 0, 0, "", "", {"register", openApp}, ""},
      {"restart whose unregistration fails", {"restart"}, script(1, [](FakePlatformScript& s) { s.unregisterError = "busy"; }), false, 0, 1, "", "Havelo Remote: busy\n", {"unregister async"}, ""},
      {"capital R", {"Register"}, script(0, none), false, 0, 1, "", "Havelo Remote: Unknown service operation.\n", {}, ""},
      {"further arguments are ignored", {"status", "extra"}, script(1, none), false, 0, 0, status + "enabled\"}", "", {}, ""},
  };
  for (auto& c : cases) {
    Fixture f;
    if (c.oldAgent) Write(f.plist, "<plist/>");
    if (c.uninstallStatus != 0) {
      Write(f.app + "/Contents/Resources/agent/uninstall-status", std::to_string(c.uninstallStatus));
    }
    Outcome o = RunWith(f, c.args, c.script);
    EXPECT_EQ(o.code, c.code) << c.name;
    EXPECT_EQ(o.out, c.out) << c.name;
    EXPECT_EQ(o.err, c.err) << c.name;
    std::vector<std::string> want = {kLoginItem};
    for (auto call : c.calls) {
      // The open goes to this fixture's bundle.
      if (call == openApp) call = "open-app " + f.app + "/Contents/Library/LoginItems/Havelo Remote.app in the background";
      want.push_back(call);
    }
    EXPECT_EQ(o.calls, want) << c.name;
    EXPECT_EQ(f.DaemonCalls(), c.daemonCalls) << c.name;
  }
}

TEST(Keeper, OnThisSystemTheLoginItemIsUnsupported) {
  Fixture f;
  struct MainIs : platform::Bundles {
    explicit MainIs(std::string p) : path(std::move(p)) {}
    Result<platform::Bundle> Main() override { return platform::LoadBundle(path); }
    Result<platform::Bundle> Load(const std::string& p) override { return platform::LoadBundle(p); }
    std::string path;
  } bundles(f.app);
  platform::Platform p = platform::SystemPlatform();
  p.bundles = &bundles;
  Options opts{f.home};
  struct Case {
    std::string op;
    int code;
    std::string out, err;
  } cases[] = {
      {"status", 0, R"({"bundleId":"com.havelo.desktop.remote","status":"unknown"})", ""},
      {"register", 1, "", "Havelo Remote: unsupported on this system\n"},
      {"restart", 1, "", "Havelo Remote: unsupported on this system\n"},
      {"unregister", 1, "", "Havelo Remote: unsupported on this system\n"},
  };
  for (const auto& c : cases) {
    std::ostringstream out, err;
    EXPECT_EQ(keeper::Run({c.op}, p, opts, out, err), c.code) << c.op;
    EXPECT_EQ(out.str(), c.out) << c.op;
    EXPECT_EQ(err.str(), c.err) << c.op;
  }
}

}  // namespace
}  // namespace hv::desktop::keeper
