#include "apps/desktop/platform/platform.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "testing/support/temp_dir.h"

namespace hv::desktop::platform {
namespace {

std::string Plist(std::string_view entries) {
  return std::string(R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>)") +
         std::string(entries) + "</dict></plist>";
}

TEST(InfoPlist, Table) {
  struct Case {
    std::string name, xml;
    std::map<std::string, std::string> want;
    bool ok = true;
  } cases[] = {
      {"strings",
       Plist("<key>CFBundleIdentifier</key><string>com.havelo.quillbrook</string>"
             "<key>CFBundleExecutable</key><string>Havelo</string>"),
       {{"CFBundleIdentifier", "com.havelo.quillbrook"}, {"CFBundleExecutable", "Havelo"}}},
      {"other types and nesting are skipped",
       Plist("<key>LSUIElement</key><true/><key>Version</key><integer>3</integer>"
             "<key>Nested</key><dict><key>Inner</key><string>x</string></dict>"
             "<key>List</key><array><string>a</string></array>"
             "<key>Name</key><string>Havelo &amp; Co</string>"),
       {{"Name", "Havelo & Co"}}},
      {"executable not a string", Plist("<key>CFBundleExecutable</key><array/>"), {}},
      {"empty", Plist(""), {}},
      {"not XML", "<plist><dict><key>x</key>", {}, false},
  };
  for (const auto& c : cases) {
    auto got = ParseInfoPlist(c.xml);
    ASSERT_EQ(got.has_value(), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
}

void Write(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << data;
}

TEST(Bundles, TheNearestApplicationAboveTheExecutable) {
  testsupport::TempDir tmp("bundle test");
  std::string app = tmp.Path() + "/My Apps/Havelo.app";
  std::string helper = app + "/Contents/Library/LoginItems/Havelo Remote.app";
  Write(app + "/Contents/Info.plist", Plist("<key>CFBundleIdentifier</key><string>com.havelo.quillbrook</string>"));
  Write(helper + "/Contents/MacOS/Havelo Remote", "");
  Write(app + "/Contents/MacOS/loginkeeper", "");
  Write(tmp.Path() + "/bin/tool", "");

  auto remote = BundleOfExecutable(helper + "/Contents/MacOS/Havelo Remote");
  ASSERT_TRUE(remote.has_value());
  EXPECT_EQ(remote->path, helper);
  EXPECT_FALSE(remote->Identifier().has_value());  // no Info.plist there

  auto keeper = BundleOfExecutable(app + "/Contents/MacOS/loginkeeper");
  ASSERT_TRUE(keeper.has_value());
  EXPECT_EQ(keeper->path, app);
  EXPECT_EQ(keeper->Identifier(), "com.havelo.quillbrook");

  auto bare = BundleOfExecutable(tmp.Path() + "/bin/tool");
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->path, tmp.Path() + "/bin");
  EXPECT_TRUE(bare->info.empty());

  EXPECT_FALSE(LoadBundle(tmp.Path() + "/Missing.app").has_value());
  Write(tmp.Path() + "/Broken.app/Contents/Info.plist", "<plist");
  EXPECT_FALSE(LoadBundle(tmp.Path() + "/Broken.app").has_value());
}

TEST(SystemPlatform, AnswersUnsupportedWhereTheSystemHasNothing) {
  Platform p = SystemPlatform();
  EXPECT_TRUE(IsExactly(p.probe->ScreenCaptureGranted().error(), ErrUnsupported));
  EXPECT_TRUE(IsExactly(p.probe->RequestAccessibility().error(), ErrUnsupported));
  EXPECT_TRUE(IsExactly(p.workspace->OpenURL("x").error(), ErrUnsupported));
  LoginItemService* s = p.loginItem("com.havelo.desktop.remote");
  EXPECT_TRUE(IsExactly(s->State().error(), ErrUnsupported));
  EXPECT_TRUE(IsExactly(s->Register().error(), ErrUnsupported));
  Status got = Ok();
  s->UnregisterAsync([&](Status st) { got = st; });
  EXPECT_TRUE(IsExactly(got.error(), ErrUnsupported));
  // This test program is in no bundle: its folder stands for one.
  auto self = p.bundles->Main();
  ASSERT_TRUE(self.has_value());
  EXPECT_FALSE(self->Identifier().has_value());
}

}  // namespace
}  // namespace hv::desktop::platform
