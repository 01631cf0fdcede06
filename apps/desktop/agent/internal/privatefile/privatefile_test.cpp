#include "apps/desktop/agent/internal/privatefile/privatefile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fs/fd.h"
#include "testing/support/temp_dir.h"

namespace hv::agentd::privatefile {
namespace {

TEST(Check, ModesAndKinds) {
  testsupport::TempDir dir;
  struct Case {
    mode_t mode;
    bool pass;
  } cases[] = {
      {0600, true},  {0400, true},  {0700, true},  {0640, false},
      {0604, false}, {0610, false}, {0601, false}, {0666, false},
  };
  for (const auto& c : cases) {
    std::string path = dir.Join("f");
    fs::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd.Valid());
    ASSERT_EQ(::fchmod(fd.Get(), c.mode), 0);
    auto got = Check(fd.Get());
    if (c.pass) {
      EXPECT_TRUE(got.has_value()) << std::oct << c.mode;
    } else {
      ASSERT_FALSE(got.has_value()) << std::oct << c.mode;
      EXPECT_EQ(got.error().Message(), "private_file_refused");
    }
  }

  // A folder is no file, whatever its mode.
  ASSERT_EQ(::chmod(dir.Path().c_str(), 0700), 0);
  fs::Fd folder(::open(dir.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto got = Check(folder.Get());
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(IsExactly(got.error(), ErrRefused));

  // A descriptor that is not open is an error of its own.
  auto closed = Check(-1);
  ASSERT_FALSE(closed.has_value());
  EXPECT_FALSE(IsExactly(closed.error(), ErrRefused));
}

}  // namespace
}  // namespace hv::agentd::privatefile
