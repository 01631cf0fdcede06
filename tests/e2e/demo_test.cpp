// scripts/demo as a newcomer runs it: from a clone in a folder that every
// user may write to (sticky, as /tmp is), where no installation passes the
// daemon's owner check. The demo must still enrol, run its whole road and
// leave nothing behind, its own private folder included.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "testing/support/leftover_guard.h"
#include "testing/support/temp_dir.h"
#include "tests/e2e/run_to_end.h"

namespace hv::e2e {
namespace {

namespace stdfs = std::filesystem;

// The folders the demo may make its private folder in, and what they hold.
std::set<std::string> DemoFolders() {
  std::set<std::string> found;
  for (const char* parent : {"/run", "/var/lib"}) {
    std::error_code ec;
    for (const auto& entry : stdfs::directory_iterator(parent, ec)) {
      if (entry.path().filename().string().starts_with("havelo-demo.")) found.insert(entry.path().string());
    }
  }
  return found;
}

// Places `file` of the build tree at the same place in `tree`: a hard link
// where the file system allows, else a copy.
void Place(const std::string& file, const stdfs::path& tree) {
  const stdfs::path to = tree / stdfs::path(file).lexically_relative(HV_BUILD_ROOT);
  stdfs::create_directories(to.parent_path());
  std::error_code ec;
  stdfs::create_hard_link(file, to, ec);
  if (ec) stdfs::copy_file(file, to, stdfs::copy_options::overwrite_existing);
}

TEST(Demo, RunsFromACloneInAFolderOthersMayWrite) {
  if (::geteuid() != 0) GTEST_SKIP() << "the demo runs as root";
  testsupport::TempDir tmp("hv-demo");
  ASSERT_FALSE(tmp.Path().empty());
  testsupport::LeftoverGuard guard(tmp.Path());

  // The clone: the demo's scripts, and its build tree already built.
  const stdfs::path open = tmp.Join("open");
  stdfs::create_directory(open);
  stdfs::permissions(open, stdfs::perms::all | stdfs::perms::sticky_bit);
  const stdfs::path clone = open / "clone";
  stdfs::create_directories(clone / "scripts");
  for (const char* script : {"demo", "setup"}) {
    stdfs::copy_file(stdfs::path(HV_SOURCE_ROOT) / "scripts" / script, clone / "scripts" / script);
  }
  const std::string asar = (stdfs::path(HV_FAKE_DESKTOP_APP).parent_path() / "resources" / "app.asar").string();
  for (const std::string& file :
       std::vector<std::string>{HV_HAVELO_AGENTD, HV_HAVELO_MACHINE, HV_FAKE_SERVICE, HV_FAKE_DESKTOP_APP, asar}) {
    Place(file, clone / "build" / "asan");
  }
  // Its build steps find everything built: cmake is a stand-in that does nothing.
  const stdfs::path bin = tmp.Join("bin");
  stdfs::create_directory(bin);
  {
    const stdfs::path cmake = bin / "cmake";
    FILE* f = std::fopen(cmake.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("#!/bin/sh\nexit 0\n", f);
    std::fclose(f);
    stdfs::permissions(cmake, stdfs::perms::owner_all);
  }

  // A home of the test's own: the demo checks that it stays as it was, which
  // other tests running beside this one could not promise for the real one.
  const stdfs::path home = tmp.Join("home");
  stdfs::create_directory(home);

  const std::set<std::string> before = DemoFolders();
  const char* path = std::getenv("PATH");
  Ran r = RunToEnd((clone / "scripts" / "demo").string(), {},
                   {.env = {"PATH=" + bin.string() + ":" + (path ? path : "/usr/bin:/bin"),
                            "HV_DEMO_KEEP=", "HOME=" + home.string(),
                            "XDG_CONFIG_HOME=", "XDG_STATE_HOME=", "XDG_DATA_HOME=", "XDG_RUNTIME_DIR="},
                    .inheritEnv = true,
                    .limit = std::chrono::seconds(540)});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  for (const char* line : {"enrolled as machine ", "no process runs from ", "are as they were",
                           ", with the installation and the logs, is removed"}) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out << r.err;
  }
  EXPECT_EQ(DemoFolders(), before);
  // Nothing was made in the clone beside what it held.
  std::vector<std::string> made;
  for (const auto& entry : stdfs::recursive_directory_iterator(clone)) {
    if (entry.is_directory()) continue;
    made.push_back(entry.path().lexically_relative(clone).string());
  }
  EXPECT_EQ(made.size(), 7u) << ::testing::PrintToString(made);
}

}  // namespace
}  // namespace hv::e2e
