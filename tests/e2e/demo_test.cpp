// scripts/demo as a newcomer runs it: from a clone in a folder that every
// user may write to (sticky, as /tmp is), where no installation passes the
// daemon's owner check. The demo must still enrol, run its whole road and
// leave nothing behind, its own private folder included.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/fs/fs.h"
#include "testing/support/leftover_guard.h"
#include "testing/support/processes.h"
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

// Ends every process whose command line mentions `folder` and removes it:
// what a demo that failed or was cut short at the limit left behind.
void Sweep(const std::string& folder) {
  for (int round = 0; round < 3; round++) {
    for (const auto& p : testsupport::Processes()) {
      if (p.cmdline.find(folder) != std::string::npos) ::kill(p.pid, SIGKILL);
    }
  }
  std::error_code ec;
  stdfs::remove_all(folder, ec);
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
  // The demo's private folder, told to the guard as soon as it appears: if
  // the test is killed, what runs from there is ended and the folder removed.
  std::set<std::string> made;
  std::atomic<bool> ended{false};
  std::thread watcher([&] {
    while (!ended) {
      for (const std::string& folder : DemoFolders()) {
        if (!before.contains(folder) && made.insert(folder).second) guard.WatchFolder(folder);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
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
  ended = true;
  watcher.join();
  EXPECT_EQ(DemoFolders(), before);
  // A demo that failed keeps its folder for reading, and one cut short at
  // the limit could not remove it: the test leaves neither behind.
  for (const std::string& folder : made) {
    if (::testing::Test::HasFailure()) {
      for (const char* log : {"/home/logs/agentd.log", "/home/state/machine/agent.log"}) {
        std::string text = fs::ReadFile(folder + log).value_or("");
        if (text.size() > (8u << 10)) text.erase(0, text.size() - (8u << 10));
        std::fprintf(stderr, "== %s%s (its end)\n%s\n", folder.c_str(), log, text.c_str());
      }
    }
    Sweep(folder);
  }
  // Nothing was made in the clone beside what it held.
  std::vector<std::string> inClone;
  for (const auto& entry : stdfs::recursive_directory_iterator(clone)) {
    if (entry.is_directory()) continue;
    inClone.push_back(entry.path().lexically_relative(clone).string());
  }
  EXPECT_EQ(inClone.size(), 7u) << ::testing::PrintToString(inClone);
}

}  // namespace
}  // namespace hv::e2e
