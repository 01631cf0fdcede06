#include "wire/runlock/runlock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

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

}  // namespace
}  // namespace hv::wire::runlock
