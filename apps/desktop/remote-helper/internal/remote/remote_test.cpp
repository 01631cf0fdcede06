#include "apps/desktop/remote-helper/internal/remote/remote.h"

#include <gtest/gtest.h>

#include <sstream>

#include "testing/fake-platform/fake_platform.h"

namespace hv::desktop::remote {
namespace {

using testing::FakePlatform;
using testing::FakePlatformScript;

struct Outcome {
  int code;
  std::string out, err;
  std::vector<std::string> calls;
};

Outcome RunWith(const std::vector<std::string>& args, FakePlatformScript script = {}) {
  FakePlatform fake(std::move(script));
  std::ostringstream out, err;
  int code = Run(args, fake.Get(), out, err);
  return {code, out.str(), err.str(), fake.Calls()};
}

const std::string kPane = "open-url x-apple.systempreferences:com.apple.preference.security?";

TEST(Remote, ArgumentShapes) {
  struct Case {
    std::vector<std::string> args;
    int code;
  } cases[] = {
      {{"--permission"}, 2},
      {{"--permission", "status", "more"}, 2},
      {{"--permission", "Status"}, 2},
      {{"--permission", "camera"}, 2},
      {{"--permission", "Accessibility"}, 2},
      {{"--permission", ""}, 2},
      {{"status"}, 2},
      {{"-permission", "status"}, 2},
      {{"--Permission", "status"}, 2},
      {{"a", "b", "c"}, 2},
  };
  for (const auto& c : cases) {
    Outcome o = RunWith(c.args);
    std::string shape;
    for (const auto& a : c.args) shape += "[" + a + "]";
    EXPECT_EQ(o.code, c.code) << shape;
    EXPECT_EQ(o.out, "") << shape;
    EXPECT_EQ(o.err, "") << shape;
    EXPECT_TRUE(o.calls.empty()) << shape;  // no request, no pane
  }
}

TEST(Remote, Permissions) {
  struct Case {
    std::string id;
    std::vector<std::string> calls;
  } cases[] = {
      {"status", {}},
      {"screen-recording", {"request screen-capture", kPane + "Privacy_ScreenCapture"}},
      {"accessibility", {"request accessibility prompt", kPane + "Privacy_Accessibility"}},
      {"input-monitoring", {"request listen-event", kPane + "Privacy_ListenEvent"}},
      {"full-disk-access", {kPane + "Privacy_AllFiles"}},
      {"automation", {kPane + "Privacy_Automation"}},
  };
  const std::string report =
      R"({"bundleId":"com.havelo.desktop.remote","permissions":{"accessibility":"granted","automation":"not-required","full-disk-access":"unknown","input-monitoring":"not-required","screen-recording":"denied"}})"
      "\n";
  for (const auto& c : cases) {
    FakePlatformScript s;
    s.accessibility = true;
    Outcome o = RunWith({"--permission", c.id}, s);
    EXPECT_EQ(o.code, 0) << c.id;
    EXPECT_EQ(o.out, report) << c.id;
    EXPECT_EQ(o.err, "") << c.id;
    EXPECT_EQ(o.calls, c.calls) << c.id;
  }
}

TEST(Remote, ReportsEveryGrant) {
  FakePlatformScript s;
  s.screenCapture = s.accessibility = s.listenEvent = true;
  EXPECT_EQ(RunWith({"--permission", "status"}, s).out,
            R"({"bundleId":"com.havelo.desktop.remote","permissions":{"accessibility":"granted","automation":"not-required","full-disk-access":"unknown","input-monitoring":"granted","screen-recording":"granted"}})"
            "\n");
}

TEST(Remote, APaneThatWillNotOpenEndsSilently) {
  FakePlatformScript s;
  s.paneOpens = false;
  Outcome o = RunWith({"--permission", "automation"}, s);
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "");
}

TEST(Remote, OnThisSystemThePermissionsAreUnsupported) {
  std::ostringstream out, err;
  EXPECT_EQ(remote::Run({"--permission", "status"}, platform::SystemPlatform(), out, err), 1);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err.str(), "Havelo Remote: unsupported on this system\n");
}

TEST(Remote, TheDaemonIsFoundFourFoldersUp) {
  struct Bundles : platform::Bundles {
    Result<platform::Bundle> Main() override { return New("unused"); }
    Result<platform::Bundle> Load(const std::string& path) override {
      if (path != "/Applications/My Apps/Havelo.app") return New("no bundle at " + path);
      platform::Bundle b;
      b.path = path;
      if (withExecutable) b.info["CFBundleExecutable"] = "Havelo Desktop";
      return b;
    }
    bool withExecutable = true;
  } bundles;
  platform::Bundle self;
  self.path = "/Applications/My Apps/Havelo.app/Contents/Library/LoginItems/Havelo Remote.app";
  auto l = PlanDaemon(self, bundles);
  ASSERT_TRUE(l.has_value()) << l.error().Message();
  const std::string agent = "/Applications/My Apps/Havelo.app/Contents/Resources/agent";
  EXPECT_EQ(l->program, agent + "/havelo-agentd");
  EXPECT_EQ(l->argv, (std::vector<std::string>{
                         agent + "/havelo-agentd", "run", "--agent", agent + "/havelo-machine",
                         "--helper", agent + "/havelo-elevate", "--app",
                         "/Applications/My Apps/Havelo.app/Contents/MacOS/Havelo Desktop"}));
  bundles.withExecutable = false;
  EXPECT_FALSE(PlanDaemon(self, bundles).has_value());
}

}  // namespace
}  // namespace hv::desktop::remote
