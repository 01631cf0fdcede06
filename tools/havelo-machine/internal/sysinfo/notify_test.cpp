#include <gtest/gtest.h>

#include <thread>

#include "tools/havelo-machine/internal/sysinfo/fake.h"
#include "tools/havelo-machine/internal/sysinfo/platform.h"
#include "tools/havelo-machine/internal/sysinfo/sysinfo.h"

namespace hv::machine::sysinfo {
namespace {

using namespace std::chrono_literals;

// The watcher gives a notice's place back on its own thread.
bool AwaitInFlight(int n) {
  for (int i = 0; i < 500; i++) {
    if (NoticesInFlight() == n) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(NotifyTest, DarwinArgumentVector) {
  EXPECT_EQ(DarwinNotifyArgv("Havelo: FULL CONTROL is on", "until 10:00"),
            (std::vector<std::string>{
                "/usr/bin/osascript", "-e", "on run argv", "-e",
                "display notification (item 3 of argv) with title (item 2 of argv)", "-e", "end run",
                "havelo", "Havelo: FULL CONTROL is on", "until 10:00"}));

  // Texts are cleaned: NULs removed, then cut to 512 code points. Quotes
  // and script words stay plain arguments.
  std::string title;
  for (int i = 0; i < 600; i++) title += "é";
  auto argv = DarwinNotifyArgv(title, std::string("a\0b\" & do shell script \"x", 26));
  EXPECT_EQ(argv[8], std::string(title, 0, 1024));
  EXPECT_EQ(argv[9], "ab\" & do shell script \"x");
  EXPECT_EQ(argv.size(), 10u);
}

TEST(NotifyTest, AtMostFourInFlight) {
  ASSERT_EQ(NoticesInFlight(), 0);
  FakeLauncher launcher;
  Platform p{"darwin", nullptr, nullptr, &launcher, nullptr};
  for (int i = 0; i < 4; i++) ASSERT_TRUE(Notify("t", "m", p));
  EXPECT_EQ(NoticesInFlight(), 4);
  EXPECT_EQ(launcher.Starts()[0], DarwinNotifyArgv("t", "m"));

  Status fifth = Notify("t", "m", p);
  ASSERT_FALSE(fifth);
  EXPECT_TRUE(IsExactly(fifth.error(), ErrTooManyNotices));
  EXPECT_EQ(fifth.error().Message(), "too many desktop notices in flight; this one was dropped");
  EXPECT_EQ(launcher.Starts().size(), 4u);  // the fifth never started

  // Each watcher waits 15 s; one that ends frees its place.
  EXPECT_EQ(launcher.WaitLimit(0), 15s);
  launcher.End(0);
  ASSERT_TRUE(AwaitInFlight(3));
  EXPECT_FALSE(launcher.Killed(0));
  ASSERT_TRUE(Notify("t", "m", p));

  // One that overstays is killed and frees its place too.
  launcher.Expire(1);
  ASSERT_TRUE(AwaitInFlight(3));
  EXPECT_TRUE(launcher.Killed(1));

  for (size_t i : {2, 3, 4}) launcher.End(i);
  EXPECT_TRUE(AwaitInFlight(0));
}

TEST(NotifyTest, StartFailureIsReturnedAndFreesItsPlace) {
  FakeLauncher launcher;
  launcher.FailStarts(Error("fork/exec /usr/bin/osascript: no such file or directory"));
  Platform p{"darwin", nullptr, nullptr, &launcher, nullptr};
  for (int i = 0; i < 6; i++) {
    Status st = Notify("t", "m", p);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "fork/exec /usr/bin/osascript: no such file or directory");
  }
  EXPECT_EQ(NoticesInFlight(), 0);
}

TEST(NotifyTest, LinuxEndsOptionsBeforeTheTexts) {
  FakeLauncher launcher;
  Platform p{"linux", nullptr, nullptr, &launcher, nullptr};
  ASSERT_TRUE(Notify("--help", "m", p));
  launcher.End(0);
  EXPECT_EQ(launcher.Starts()[0], (std::vector<std::string>{"notify-send", "--", "--help", "m"}));
  EXPECT_TRUE(AwaitInFlight(0));
}

TEST(NotifyTest, RealProcesses) {
  Launcher& l = ProcessLauncher();
  auto quick = l.Start({"/bin/sh", "-c", "exit 0"});
  ASSERT_TRUE(quick) << quick.error().Message();
  EXPECT_TRUE((*quick)->WaitFor(10s));

  // A hung notice and what it started go with its group.
  auto hung = l.Start({"/bin/sh", "-c", "sleep 30 & sleep 30"});
  ASSERT_TRUE(hung);
  EXPECT_FALSE((*hung)->WaitFor(20ms));
  auto t0 = std::chrono::steady_clock::now();
  (*hung)->Kill();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);

  auto missing = l.Start({"/nonexistent/osascript"});
  EXPECT_FALSE(missing);
  // An empty vector is refused, not thrown.
  EXPECT_FALSE(l.Start({}));
}

}  // namespace
}  // namespace hv::machine::sysinfo
