#include "wire/runlock/runlock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "base/fs/fs.h"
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

// The holder is certain only once it has written its id; a free lock or
// a missing file has none.
TEST(RunLock, FindHolderNamesTheProcessHoldingTheLock) {
  testsupport::TempDir dir("hv-runlock");
  const std::string path = dir.Join(std::string(kFileName));
  auto none = FindHolder(path);
  ASSERT_TRUE(none.has_value()) << none.error().Message();
  EXPECT_FALSE(none->has_value()) << "a missing file";

  auto lock = fs::FileLock::Acquire(path);
  ASSERT_TRUE(lock.has_value()) << lock.error().Message();
  auto unwritten = FindHolder(path);
  ASSERT_TRUE(unwritten.has_value() && unwritten->has_value());
  EXPECT_EQ((*unwritten)->pid, ::getpid());
  EXPECT_FALSE((*unwritten)->certain);

  ASSERT_TRUE(WriteHolder(lock->Fd(), ::getpid()));
  auto written = FindHolder(path);
  ASSERT_TRUE(written.has_value() && written->has_value());
  EXPECT_EQ((*written)->pid, ::getpid());
  EXPECT_TRUE((*written)->certain);

  // A file naming a process that does not hold it proves nothing.
  ASSERT_TRUE(WriteHolder(lock->Fd(), ::getpid() + 1));
  auto other = FindHolder(path);
  ASSERT_TRUE(other.has_value() && other->has_value());
  EXPECT_EQ((*other)->pid, ::getpid());
  EXPECT_FALSE((*other)->certain);

  lock->Unlock();
  auto freed = FindHolder(path);
  ASSERT_TRUE(freed.has_value());
  EXPECT_FALSE(freed->has_value()) << "released";
}

}  // namespace
}  // namespace hv::wire::runlock
