#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "apps/desktop/agent/cmd/havelo-agentd/uninstall.h"
#include "apps/desktop/agent/internal/keystore/keystore.h"
#include "apps/desktop/agent/internal/service/service.h"
#include "base/fs/fs.h"
#include "base/rt/clock.h"
#include "testing/support/temp_dir.h"

namespace hv::agentd::cmd {
namespace {

using namespace std::chrono_literals;

TEST(PurgeTargets, InOrderWithoutEmptyOrRoot) {
  const struct {
    paths::Paths p;
    std::vector<std::string> want;
  } cases[] = {
      {{.stateDir = "/s", .logDir = "/l", .runtimeDir = "/r", .socket = "/r/agentd.sock", .binDir = "/b"},
       {"/s", "/l", "/r", "/b"}},
      {{.stateDir = "", .logDir = "/", .runtimeDir = "/r", .binDir = "//"}, {"/r"}},
      {{.stateDir = "/s", .logDir = "/./", .runtimeDir = "", .binDir = ""}, {"/s"}},
  };
  for (const auto& c : cases) EXPECT_EQ(PurgeTargets(c.p), c.want);
}

// A folder whose entries the test process cannot remove until Unlock:
// immutable for root, without write permission for anyone else.
class Locked {
 public:
  explicit Locked(const std::string& dir) : dir_(dir) {
    ::mkdir(dir.c_str(), 0700);
    std::ofstream(dir + "/kept") << "x";
    if (::geteuid() == 0) {
      immutable_ = SetImmutable(true);
    } else {
      ::chmod(dir.c_str(), 0500);
    }
  }
  ~Locked() { Unlock(); }
  // Whether removing an entry really fails now.
  bool Holds() const {
    if (::unlink((dir_ + "/kept").c_str()) == 0) return false;
    return errno == EPERM || errno == EACCES;
  }
  void Unlock() {
    if (immutable_) immutable_ = !SetImmutable(false);
    ::chmod(dir_.c_str(), 0700);
  }

 private:
  bool SetImmutable(bool on) const {
    int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return ok;
  }
  std::string dir_;
  bool immutable_ = false;
};

// A keystore whose deletion fails.
class BrokenStore final : public keystore::Store {
 public:
  Status Delete(std::string_view) override { return hv::New("keychain: the keychain is locked"); }
  Result<std::string> Get(std::string_view) override { return keystore::ErrNotFound; }
  std::string_view Kind() const override { return "keychain"; }
  Status Set(std::string_view, std::string_view) override { return Ok(); }
};

// Time that passes only while the purge sleeps, at once and exactly as
// long as it asked: the purge's own work takes none of it. `onSleep` sees
// the time after each pause. One thread only.
class JumpingClock final : public rt::Clock {
 public:
  rt::WallTime Now() const override { return rt::WallTime(now_); }
  rt::SteadyTime Monotonic() const override { return rt::SteadyTime(now_); }
  Status SleepUntil(const rt::ContextPtr&, rt::SteadyTime t) const override {
    now_ = std::max(now_, t.time_since_epoch());
    if (onSleep) onSleep(now_);
    return Ok();
  }
  std::chrono::nanoseconds Elapsed() const { return now_; }

  std::function<void(std::chrono::nanoseconds)> onSleep;

 private:
  mutable std::chrono::nanoseconds now_{0};
};

class PurgeTest : public ::testing::Test {
 protected:
  PurgeTest() {
    p_.stateDir = dir_.Join("state");
    p_.logDir = dir_.Join("logs");
    p_.runtimeDir = dir_.Join("run");
    p_.socket = dir_.Join("run/agentd.sock");
    p_.binDir = dir_.Join("bin");
    for (const auto& d : {p_.stateDir, p_.logDir, p_.runtimeDir, p_.binDir}) {
      EXPECT_TRUE(fs::MkdirPrivate(d));
      std::ofstream(d + "/file") << "x";
    }
    opts_.deadline = 2s;
    opts_.clock = &clock_;
    opts_.manager = [this]() -> Result<std::unique_ptr<service::Manager>> {
      if (!managerErr_.empty()) return hv::New(managerErr_);
      return std::unique_ptr<service::Manager>(std::make_unique<service::Systemd>(
          dir_.Join("units"), [this](std::string_view program, const std::vector<std::string>& args) {
            std::string line(program);
            for (const auto& a : args) line += " " + a;
            calls_.push_back(line);
            return Ok();
          }));
    };
  }

  Status Run(keystore::Store* store) {
    return Purge(
        store, [this](const std::string& line) { logged_.push_back(line); }, p_, opts_);
  }

  testsupport::TempDir dir_{"hv-purge"};
  JumpingClock clock_;
  paths::Paths p_;
  PurgeOptions opts_;
  std::string managerErr_;
  std::vector<std::string> calls_;
  std::vector<std::string> logged_;
};

TEST_F(PurgeTest, RemovesKeyFoldersAndService) {
  auto store = keystore::File::New(dir_.Join("keys"));
  ASSERT_TRUE(store);
  ASSERT_TRUE((*store)->Set("device-key", "secret"));
  ASSERT_TRUE((*store)->Set("other", "kept"));

  ASSERT_TRUE(Run(store->get()));
  EXPECT_FALSE((*store)->Get("device-key"));
  EXPECT_TRUE((*store)->Get("other"));
  for (const auto& d : {p_.stateDir, p_.logDir, p_.runtimeDir, p_.binDir}) EXPECT_FALSE(fs::Exists(d)) << d;
  EXPECT_EQ(calls_,
            (std::vector<std::string>{"systemctl --user --no-block disable --now havelo-agentd.service",
                                      "systemctl --user daemon-reload"}));
  EXPECT_TRUE(logged_.empty());

  // Again: nothing is left, and nothing fails.
  EXPECT_TRUE(Run(store->get()));
}

TEST_F(PurgeTest, ALockedFolderIsReportedAfterTheSharedDeadline) {
  Locked state(p_.stateDir + "/locked");
  Locked bin(p_.binDir + "/locked");
  if (!state.Holds() || !bin.Holds()) GTEST_SKIP() << "cannot keep a folder from removal here";
  BrokenStore store;
  managerErr_ = "service: unsupported operating system";

  Status st = Run(&store);
  state.Unlock();
  bin.Unlock();

  ASSERT_FALSE(st);
  const std::string text = st.error().Message();
  // The key's failure first, then one line per folder in target order.
  const auto first = text.find('\n');
  const auto second = text.find('\n', first + 1);
  ASSERT_NE(second, std::string::npos) << text;
  EXPECT_EQ(text.substr(0, first), "keychain: the keychain is locked");
  EXPECT_EQ(text.substr(first + 1, second - first - 1).rfind("purge " + p_.stateDir + ": ", 0), 0u) << text;
  EXPECT_EQ(text.substr(second + 1).rfind("purge " + p_.binDir + ": ", 0), 0u) << text;
  EXPECT_EQ(text.find('\n', second + 1), std::string::npos) << text;
  // The folders between are removed; the last gets no time of its own.
  EXPECT_FALSE(fs::Exists(p_.logDir));
  EXPECT_FALSE(fs::Exists(p_.runtimeDir));
  EXPECT_EQ(clock_.Elapsed(), 2s);
  // The service's failure is only logged.
  EXPECT_EQ(logged_, std::vector<std::string>{"uninstall: service: service: unsupported operating system"});
}

TEST_F(PurgeTest, AFolderFreedBeforeTheDeadlineIsRemovedSoonAfter) {
  Locked state(p_.stateDir + "/locked");
  if (!state.Holds()) GTEST_SKIP() << "cannot keep a folder from removal here";
  opts_.deadline = 15s;
  clock_.onSleep = [&state](std::chrono::nanoseconds now) {
    if (now == 300ms) state.Unlock();
  };
  Status st = Run(nullptr);

  // Tried again in short steps, not once at the deadline.
  EXPECT_TRUE(st) << st.error().Message();
  EXPECT_EQ(clock_.Elapsed(), 300ms);
  for (const auto& d : {p_.stateDir, p_.logDir, p_.runtimeDir, p_.binDir}) EXPECT_FALSE(fs::Exists(d)) << d;
}

// A daemon asked to stop writes its last log lines while its folders are
// emptied: a folder that gained a file as it was emptied is tried again
// and goes at the next try.
TEST_F(PurgeTest, AFolderThatGainedAFileWhileEmptiedIsTriedAgain) {
  opts_.deadline = 15s;
  std::vector<std::string> tries;
  opts_.removeAll = [&](const std::string& dir) -> Status {
    tries.push_back(dir);
    if (dir == p_.logDir && tries.size() == 2) {
      // Emptied, then a late line lands before the folder itself goes.
      EXPECT_TRUE(fs::RemoveAll(dir + "/file"));
      std::ofstream(dir + "/agentd.log") << "a last line\n";
      return fs::Remove(dir);
    }
    return fs::RemoveAll(dir);
  };

  Status st = Run(nullptr);

  EXPECT_TRUE(st) << st.error().Message();
  EXPECT_EQ(tries, (std::vector<std::string>{p_.stateDir, p_.logDir, p_.logDir, p_.runtimeDir, p_.binDir}));
  EXPECT_EQ(clock_.Elapsed(), 50ms);
  for (const auto& d : {p_.stateDir, p_.logDir, p_.runtimeDir, p_.binDir}) EXPECT_FALSE(fs::Exists(d)) << d;
}

TEST_F(PurgeTest, AnyOtherFailureIsNotTriedAgain) {
  // A path that is no folder's name fails at once and for good.
  p_.logDir = p_.logDir + "/.";
  opts_.deadline = 15s;

  Status st = Run(nullptr);

  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message().rfind("purge " + p_.logDir + ": ", 0), 0u) << st.error().Message();
  EXPECT_EQ(st.error().Message().find('\n'), std::string::npos) << st.error().Message();
  EXPECT_EQ(clock_.Elapsed(), 0s);
  for (const auto& d : {p_.stateDir, p_.runtimeDir, p_.binDir}) EXPECT_FALSE(fs::Exists(d)) << d;
}

}  // namespace
}  // namespace hv::agentd::cmd
