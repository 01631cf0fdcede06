// As root: run, in-process through the command line's entry, when its
// short runtime folder in the shared /tmp was made first by another user
// (nobody) or holds a link in its lock's place.
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apps/desktop/agent/cmd/havelo-agentd/app.h"
#include "apps/desktop/agent/internal/paths/paths.h"
#include "base/fs/fs.h"
#include "base/fs/mkdir.h"
#include "base/rt/signals.h"
#include "testing/support/leftover_guard.h"
#include "testing/support/scoped_env.h"
#include "testing/support/temp_dir.h"

namespace hv::agentd::cmd {
namespace {

constexpr uid_t kNobody = 65534;

// run takes its signals from the signal thread; they are blocked as main
// blocks them.
const bool kBlocked = rt::BlockSignals({SIGINT, SIGTERM, SIGUSR1}).has_value();

// A child process that becomes nobody, runs `make` (async-signal-safe
// calls only; true when they all worked) and then keeps what it made, a
// lock say, until this object goes away.
class Nobody {
 public:
  template <class Make>
  explicit Nobody(Make make) {
    int ready[2];
    int release[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    if (::pipe2(release, O_CLOEXEC) != 0) {
      ::close(ready[0]);
      ::close(ready[1]);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(release[1]);
      char ok = ::setgroups(0, nullptr) == 0 && ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0 && make()
                    ? 'y'
                    : 'n';
      (void)!::write(ready[1], &ok, 1);
      (void)!::read(release[0], &ok, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    char ok = 'n';
    made_ = pid_ > 0 && ::read(ready[0], &ok, 1) == 1 && ok == 'y';
    ::close(ready[0]);
  }
  Nobody(const Nobody&) = delete;
  Nobody& operator=(const Nobody&) = delete;
  // The child's read ends with the pipe.
  ~Nobody() {
    if (release_ >= 0) ::close(release_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }

  bool Made() const { return made_; }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool made_ = false;
};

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
    ASSERT_TRUE(fs::MkdirAll(home_, 0700));
    ASSERT_TRUE(fs::WriteFileAtomic(home_ + "/logs", "", 0600));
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
// daemon of this user's, and the start ends naming the folder.
TEST_F(ShortRuntimeDir, MadeAndLockedByAnotherUserEndsTheStart) {
  const std::string lock = runtime_ + "/agentd.lock";
  Nobody nobody([&] {
    if (::mkdir(runtime_.c_str(), 0755) != 0) return false;
    const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    return fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  });
  ASSERT_TRUE(nobody.Made());

  Ran r = Run();
  EXPECT_EQ(r.status, kExitFailure);
  EXPECT_EQ(r.err, "ipc: " + runtime_ + " is owned by uid 65534, not this user\n");
  EXPECT_EQ(*fs::ReadDirNames(runtime_), std::vector<std::string>{"agentd.lock"});
}

// A link in the lock's place, in a folder another user made or in this
// user's own: nothing appears at its target and the start ends naming the
// folder.
TEST_F(ShortRuntimeDir, ALinkInTheLocksPlaceIsNeverFollowed) {
  const std::string target = dir_.Join("target");
  const std::string lock = runtime_ + "/agentd.lock";
  auto plant = [&] {
    return ::mkdir(runtime_.c_str(), 0755) == 0 && ::symlink(target.c_str(), lock.c_str()) == 0;
  };
  struct Case {
    std::string name;
    bool byNobody;
    std::string err;
  } cases[] = {
      {"another user's folder", true, "ipc: " + runtime_ + " is owned by uid 65534, not this user\n"},
      {"this user's folder", false, "open " + lock + ": refusing to follow a symbolic link\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Nobody> nobody;
    if (c.byNobody) {
      nobody.emplace(plant);
      ASSERT_TRUE(nobody->Made());
    } else {
      ASSERT_TRUE(plant());
    }

    Ran r = Run();
    EXPECT_EQ(r.status, kExitFailure);
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(fs::Exists(target));
    nobody.reset();
    ASSERT_TRUE(fs::RemoveAll(runtime_));
  }
}

}  // namespace
}  // namespace hv::agentd::cmd
