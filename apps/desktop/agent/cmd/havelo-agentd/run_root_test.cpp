// As root: run, in-process through the command line's entry, when it
// cannot take its locks: its short runtime folder in the shared /tmp was
// made first by another user (nobody), or a folder holds a link in its
// lock's place.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "apps/desktop/agent/cmd/havelo-agentd/app.h"
#include "apps/desktop/agent/internal/paths/paths.h"
#include "base/fs/fs.h"
#include "base/fs/mkdir.h"
#include "base/log/log.h"
#include "base/rt/signals.h"
#include "testing/support/kept_child.h"
#include "testing/support/leftover_guard.h"
#include "testing/support/scoped_env.h"
#include "testing/support/temp_dir.h"

namespace hv::agentd::cmd {
namespace {

constexpr uid_t kNobody = 65534;

// run takes its signals from the signal thread; they are blocked as main
// blocks them.
const bool kBlocked = rt::BlockSignals({SIGINT, SIGTERM, SIGUSR1}).has_value();

using testsupport::KeptChild;
using testsupport::ScopedEnv;

struct Ran {
  int status = -1;
  std::string err;
};

class ShortRuntimeDir : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: another user makes the folder";
    ASSERT_TRUE(kBlocked);
    ASSERT_FALSE(dir_.Path().empty());
    // Without XDG_RUNTIME_DIR the folder is /tmp/havelo-agent-<hash>-0.
    ASSERT_TRUE(paths_);
    runtime_ = paths_->runtimeDir;
    ASSERT_TRUE(runtime_.starts_with("/tmp/havelo-agent-") && runtime_.ends_with("-0")) << runtime_;
    guard_.WatchFolder(runtime_);
    // A start that got past its locks stops where it makes its folders
    // rather than serving.
    ASSERT_TRUE(fs::MkdirAll(paths_->stateDir, 0700));
    ASSERT_TRUE(fs::WriteFileAtomic(paths_->SecretsDir(), "", 0600));
    // A log that a start holding its locks would rotate.
    ASSERT_TRUE(fs::MkdirAll(paths_->logDir, 0700));
    ASSERT_TRUE(fs::WriteFileAtomic(paths_->LogFile(), "", 0600));
    ASSERT_EQ(::truncate(paths_->LogFile().c_str(), kLogBefore), 0);
  }
  void TearDown() override {
    if (!runtime_.empty()) {
      EXPECT_TRUE(fs::RemoveAll(runtime_));
    }
  }

  static Ran Run() {
    Ran r;
    r.status = Main({"run"}, IO{[](std::string_view) {}, [&r](std::string_view s) { r.err += s; }});
    return r;
  }
  // What the log gained after the size it was given, with the copy that a
  // rotation would have left.
  std::string Logged() const {
    const std::string text = fs::ReadFile(paths_->LogFile()).value_or("");
    EXPECT_FALSE(fs::Exists(paths_->LogFile() + ".1")) << "rotated";
    return text.size() >= kLogBefore ? text.substr(kLogBefore) : "shrank to " + std::to_string(text.size());
  }
  // Whether `logged` is the one line "YYYY/MM/DD HH:MM:SS <message>".
  static bool OneLine(const std::string& logged, const std::string& message) {
    constexpr std::string_view kStamp = "0000/00/00 00:00:00 ";  // 0: a digit
    if (logged.size() != kStamp.size() + message.size() + 1) return false;
    for (size_t i = 0; i < kStamp.size(); ++i) {
      if (kStamp[i] == '0' ? !std::isdigit(static_cast<unsigned char>(logged[i])) : logged[i] != kStamp[i]) {
        return false;
      }
    }
    return logged.substr(kStamp.size()) == message + "\n";
  }

  static constexpr size_t kLogBefore = log::kDaemonLogLimit + 1;

  testsupport::TempDir dir_{"hv-rundir"};
  testsupport::LeftoverGuard guard_{dir_.Path()};
  // Long enough that the socket moves to the short runtime folder.
  const std::string home_ = dir_.Join(std::string(100, 'h'));
  ScopedEnv homeEnv_{"HAVELO_AGENT_HOME", home_.c_str()};
  ScopedEnv xdgEnv_{"XDG_RUNTIME_DIR", nullptr};
  Result<paths::Paths> paths_ = paths::Default();
  std::string runtime_;
};

// Another user made the folder first and holds the lock in it: that is no
// daemon of this user's, and the start ends naming the folder, in the log
// too.
TEST_F(ShortRuntimeDir, MadeAndLockedByAnotherUserEndsTheStart) {
  const std::string lock = runtime_ + "/agentd.lock";
  KeptChild nobody(
      [&] {
        if (::mkdir(runtime_.c_str(), 0755) != 0) return false;
        const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        return fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
      },
      kNobody);
  ASSERT_TRUE(nobody.Made());

  Ran r = Run();
  const std::string why = "ipc: " + runtime_ + " is owned by uid 65534, not this user";
  EXPECT_EQ(r.status, kExitFailure);
  EXPECT_EQ(r.err, why + "\n");
  EXPECT_TRUE(OneLine(Logged(), why)) << Logged();
  EXPECT_EQ(*fs::ReadDirNames(runtime_), std::vector<std::string>{"agentd.lock"});
}

// A link in a lock's place, in a runtime folder another user made or in
// this user's own, or in the state folder: nothing appears at its target,
// and the start ends naming what is wrong, on standard error and in the
// log, which it leaves unrotated.
TEST_F(ShortRuntimeDir, ALinkInTheLocksPlaceIsNeverFollowed) {
  const std::string target = dir_.Join("target");
  const std::string runtimeLock = runtime_ + "/agentd.lock";
  const std::string stateLock = paths_->stateDir + "/agentd.lock";
  auto plantInRuntime = [&] {
    return ::mkdir(runtime_.c_str(), 0755) == 0 && ::symlink(target.c_str(), runtimeLock.c_str()) == 0;
  };
  struct Case {
    std::string name;
    bool byNobody;     // the runtime folder and its link are nobody's
    std::string link;  // the lock that is a link
    std::string why;
  } cases[] = {
      {"another user's runtime folder", true, runtimeLock,
       "ipc: " + runtime_ + " is owned by uid 65534, not this user"},
      {"this user's runtime folder", false, runtimeLock,
       "open " + runtimeLock + ": refusing to follow a symbolic link"},
      {"the state folder", false, stateLock, "open " + stateLock + ": refusing to follow a symbolic link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<KeptChild> nobody;
    if (c.byNobody) {
      nobody.emplace(plantInRuntime, kNobody);
      ASSERT_TRUE(nobody->Made());
    } else if (c.link == runtimeLock) {
      ASSERT_TRUE(plantInRuntime());
    } else {
      ASSERT_EQ(::symlink(target.c_str(), c.link.c_str()), 0);
    }
    ASSERT_EQ(::truncate(paths_->LogFile().c_str(), kLogBefore), 0);

    Ran r = Run();
    EXPECT_EQ(r.status, kExitFailure);
    EXPECT_EQ(r.err, c.why + "\n");
    EXPECT_TRUE(OneLine(Logged(), c.why)) << Logged();
    EXPECT_FALSE(fs::Exists(target));
    nobody.reset();
    ASSERT_TRUE(fs::RemoveAll(runtime_));
    ASSERT_TRUE(fs::RemoveIfExists(stateLock));
  }
}

}  // namespace
}  // namespace hv::agentd::cmd
