#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "apps/desktop/agent/internal/person/person.h"
#include "base/fs/fs.h"
#include "testing/support/temp_dir.h"

namespace hv::agentd::person {
namespace {

TEST(SessionValueOK, PatternsCleanPathsAndNoDots) {
  struct Case {
    std::string name, value;
    bool ok;
  } cases[] = {
      {"DISPLAY", ":0", true},
      {"DISPLAY", "host.example-1:10.2", true},
      {"DISPLAY", "a..b:0", false},  // matches the pattern, but ".."
      {"DISPLAY", ":0 ", false},
      {"WAYLAND_DISPLAY", "wayland-0", true},
      {"WAYLAND_DISPLAY", "/run/user/1000/wayland-0", true},
      {"WAYLAND_DISPLAY", "/run/user//wayland-0", false},
      {"WAYLAND_DISPLAY", "/run/user/./wayland-0", false},
      {"WAYLAND_DISPLAY", "/run/user/../wayland-0", false},
      {"XAUTHORITY", "/home/u/.Xauthority", true},
      {"XAUTHORITY", "/home/u/", false},  // trailing separator
      {"XAUTHORITY", "/home/u/.Xauthority\n", false},
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/bus", true},
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/../bus", false},  // not a path, still no ".."
      {"DBUS_SESSION_BUS_ADDRESS", "tcp:host=x", false},
      {"XDG_RUNTIME_DIR", "/run/user/1000", true},
      {"XDG_RUNTIME_DIR", "run/user/1000", false},
      {"PATH", "/bin", false},
      {"display", ":0", false},  // names are exact
  };
  for (const Case& c : cases) EXPECT_EQ(sessionValueOK(c.name, c.value), c.ok) << c.name << "=" << c.value;
}

TEST(AppPathOKAndDirOK, NeedACleanAbsolutePathToTheRightKindOfFile) {
  testsupport::TempDir dir("hv-person");
  ASSERT_TRUE(fs::MkdirPrivate(dir.Join("Havelo.app/bin")));
  ASSERT_TRUE(fs::MkdirPrivate(dir.Join("havelo")));  // a folder with the program's name
  for (const char* f : {"Havelo.app/bin/Havelo", "havelo.EXE", "Havelo-1.0-x86_64.AppImage", "other"}) {
    std::ofstream(dir.Join(f)) << "x";
  }
  const std::string d = dir.Path();

  struct Case {
    std::string path;
    bool ok;
  } apps[] = {
      {d + "/Havelo.app/bin/Havelo", true},
      {d + "/havelo.EXE", true},
      {d + "/Havelo-1.0-x86_64.AppImage", true},
      {d + "/other", false},                         // another program's name
      {d + "/havelo", false},                        // a folder
      {d + "/Havelo.app/bin/../bin/Havelo", false},  // not clean
      {d + "/Havelo.app//bin/Havelo", false},
      {d + "/Havelo.app/./bin/Havelo", false},
      {d + "/missing/havelo", false},
      {"Havelo.app/bin/Havelo", false},  // relative
      {d + "/Havelo.app/bin/Havelo\n", false},
      {d + "/Havelo.app/bin/Havelo" + std::string(1, '\0') + "x/havelo", false},
      {"", false},
  };
  for (const Case& c : apps) EXPECT_EQ(appPathOK(c.path), c.ok) << c.path;

  Case dirs[] = {
      {d + "/Havelo.app", true},
      {d + "/havelo", true},
      {d + "/Havelo.app/", false},  // trailing separator
      {d + "/Havelo.app/bin/..", false},
      {d + "/other", false},  // a file
      {d + "/missing", false},
      {"tmp", false},
      {d + std::string(1, '\0') + "/x", false},  // the part before the NUL exists
  };
  for (const Case& c : dirs) EXPECT_EQ(dirOK(c.path), c.ok) << c.path;
}

}  // namespace
}  // namespace hv::agentd::person
