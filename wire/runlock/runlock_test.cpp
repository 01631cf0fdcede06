#include "wire/runlock/runlock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "base/fs/fs.h"
#include "testing/support/kept_child.h"
#include "testing/support/stand_ins.h"
#include "testing/support/temp_dir.h"

namespace hv::wire::runlock {
namespace {

TEST(RunLock, ContentIsTheDecimalIdAndALineFeed) {
  EXPECT_EQ(kFileName, "agent.lock");
  EXPECT_EQ(Content(4242), "4242\n");
  EXPECT_EQ(Content(1), "1\n");
}

TEST(RunLock, OnlyAWholeContentNamesAHolder) {
  const struct {
    std::string_view content;
    std::optional<pid_t> want;
  } cases[] = {
      {"4242\n", 4242},         {"2147483647\n", 2147483647}, {"4242", std::nullopt},  // still being written
      {"42", std::nullopt},     {"", std::nullopt},           {"\n", std::nullopt},
      {"0\n", std::nullopt},    {"-42\n", std::nullopt},      {"+42\n", std::nullopt},
      {" 42\n", std::nullopt},  {"42 \n", std::nullopt},      {"42\n\n", std::nullopt},
      {"42\r\n", std::nullopt}, {"0x2a\n", std::nullopt},     {"2147483648\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseContent(c.content), c.want) << testing::PrintToString(c.content);
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The holder replaces what an earlier, longer holder left, and a reader
// finds it; what is not the holder's own file names nobody.
TEST(RunLock, WrittenByTheHolderReadByOthers) {
  testsupport::TempDir dir("hv-runlock");
  const std::string path = dir.Join(std::string(kFileName));
  std::ofstream(path) << "1234567\n";
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(WriteHolder(fd, 42));
  ::close(fd);
  EXPECT_EQ(Slurp(path), "42\n");
  EXPECT_EQ(ReadHolder(path), 42);

  EXPECT_EQ(ReadHolder(dir.Join("missing")), std::nullopt);
  int n = 0;
  for (const testsupport::StandIn& k : testsupport::StandIns()) {
    const std::string other = dir.Join("stand-in-" + std::to_string(++n));
    ASSERT_TRUE(k.make(other)) << k.name;
    EXPECT_EQ(ReadHolder(other), std::nullopt) << k.name;
  }
  // A link to a good content is not the holder's file either.
  const std::string link = dir.Join("link");
  ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
  EXPECT_EQ(ReadHolder(link), std::nullopt);
}

// What a child makes to open the file at `path`, and take its lock when
// `lock`.
auto Opens(const std::string& path, bool lock) {
  return [path, lock] {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    return fd >= 0 && (!lock || ::flock(fd, LOCK_EX | LOCK_NB) == 0);
  };
}

// The holder is the process the file names, and only while that very
// process holds the lock.
TEST(RunLock, NamedHolderIsTheNamedProcessHoldingTheLock) {
  enum class Names : uint8_t { Named, Nobody, Ended };
  const struct {
    const char* name;
    bool namedOpens;  // the named process has the file open
    bool namedLocks;  // and holds the lock through it
    bool otherLocks;  // another process holds the lock
    Names names;
    bool found;
  } cases[] = {
      {"the named process holds the lock", true, true, false, Names::Named, true},
      {"the named process has the file open but holds no lock", true, false, true, Names::Named, false},
      {"another process holds it", false, false, true, Names::Named, false},
      {"nobody holds it", true, false, false, Names::Named, false},
      {"the file names no process", true, true, false, Names::Nobody, false},
      {"the file names a process that has ended", false, false, true, Names::Ended, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir("hv-runlock");
    const std::string path = dir.Join(std::string(kFileName));
    const std::string elsewhere = dir.Join("elsewhere");
    std::ofstream(path) << "";
    std::ofstream(elsewhere) << "";
    std::optional<testsupport::KeptChild> other;
    if (c.otherLocks) {
      other.emplace(Opens(path, true));
      ASSERT_TRUE(other->Made());
    }
    testsupport::KeptChild named(c.namedOpens ? Opens(path, c.namedLocks) : Opens(elsewhere, false));
    ASSERT_TRUE(named.Made());
    const pid_t pid = named.Pid();
    if (c.names == Names::Ended) named.End();
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    if (c.names == Names::Nobody) {
      ASSERT_EQ(::ftruncate(fd, 0), 0);
    } else {
      ASSERT_TRUE(WriteHolder(fd, pid));
    }
    ::close(fd);

    auto holder = NamedHolder(path);
    ASSERT_TRUE(holder.has_value()) << holder.error().Message();
    EXPECT_EQ(*holder, c.found ? std::optional<pid_t>(pid) : std::nullopt);
  }

  testsupport::TempDir dir("hv-runlock");
  auto missing = NamedHolder(dir.Join("missing"));
  ASSERT_TRUE(missing.has_value()) << missing.error().Message();
  EXPECT_EQ(*missing, std::nullopt);
}

// Locks this process holds on files of its own, some of them released and
// taken again all the time until the object goes away.
class LockChurn {
 public:
  LockChurn(const std::string& dir, int threads, int locksEach) {
    for (int t = 0; t < threads; ++t) {
      std::vector<int> fds;
      for (int i = 0; i < locksEach; ++i) {
        const std::string path = dir + "/churn-" + std::to_string(t) + "-" + std::to_string(i);
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
          failed_ = true;
          if (fd >= 0) ::close(fd);
          break;
        }
        fds.push_back(fd);
      }
      // Nothing churns once a lock could not be taken: the test stops.
      if (failed_) {
        for (int fd : fds) ::close(fd);
        return;
      }
      threads_.emplace_back([this, fds = std::move(fds)] {
        // A tenth of them at a time, the next tenth each turn.
        const size_t step = std::max<size_t>(1, fds.size() / 10);
        for (size_t at = 0; !stop_.load(); at = (at + step) % fds.size()) {
          for (size_t i = at; i < std::min(fds.size(), at + step); ++i) ::flock(fds[i], LOCK_UN);
          for (size_t i = at; i < std::min(fds.size(), at + step); ++i) ::flock(fds[i], LOCK_EX | LOCK_NB);
          ++turns_;
        }
        for (int fd : fds) ::close(fd);
      });
    }
  }
  ~LockChurn() {
    stop_ = true;
    for (std::thread& t : threads_) t.join();
  }
  bool Failed() const { return failed_; }
  // How many turns the threads have made together so far.
  uint64_t Turns() const { return turns_.load(); }

 private:
  bool failed_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> turns_{0};
  std::vector<std::thread> threads_;
};

// Others' locks, however many and however they churn, change no answer:
// asked again and again while thousands of locks of this process come and
// go, the holder is told right every time.
TEST(RunLock, NamedHolderHoldsWhileOthersChurnThousandsOfLocks) {
  constexpr int kThreads = 4;
  constexpr int kLocksEach = 1000;
  constexpr int kAsks = 300;
  // Room for every lock's descriptor.
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  const rlim_t need = kThreads * kLocksEach + 256;
  if (files.rlim_cur < need) {
    if (files.rlim_max < need) GTEST_SKIP() << "the descriptor limit is below " << need;
    rlimit raised = files;
    raised.rlim_cur = need;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
  }
  struct Restore {
    rlimit files;
    ~Restore() { ::setrlimit(RLIMIT_NOFILE, &files); }
  } restore{files};

  testsupport::TempDir dir("hv-runlock");
  const std::string held = dir.Join("held.lock");
  const std::string idle = dir.Join("idle.lock");
  std::ofstream(held) << "";
  std::ofstream(idle) << "";
  testsupport::KeptChild holder(Opens(held, true));
  ASSERT_TRUE(holder.Made());
  testsupport::KeptChild opener(Opens(idle, false));
  ASSERT_TRUE(opener.Made());
  for (const auto& [path, pid] : {std::pair{held, holder.Pid()}, std::pair{idle, opener.Pid()}}) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(WriteHolder(fd, pid));
    ::close(fd);
  }

  LockChurn churn(dir.Path(), kThreads, kLocksEach);
  ASSERT_FALSE(churn.Failed());
  int wrong = 0;
  for (int i = 0; i < kAsks; ++i) {
    // Each ask waits for the churn to have moved on since the last.
    const uint64_t turns = churn.Turns();
    auto h = NamedHolder(held);
    auto f = NamedHolder(idle);
    if (!h || *h != holder.Pid()) ++wrong;
    if (!f || *f != std::nullopt) ++wrong;
    while (churn.Turns() == turns) std::this_thread::yield();
  }
  EXPECT_EQ(wrong, 0) << "of " << 2 * kAsks << " answers";
}

}  // namespace
}  // namespace hv::wire::runlock
