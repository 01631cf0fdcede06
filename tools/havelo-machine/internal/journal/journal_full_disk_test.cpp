// The journal on a file system that is full, as root: a small tmpfs of the
// test's own, filled to the brim.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/fs/fs.h"
#include "testing/support/small_tmpfs.h"
#include "tools/havelo-machine/internal/journal/journal.h"

namespace hv::machine::journal {
namespace {

protocol::Command Cmd(std::string id, int64_t seq) {
  protocol::Command c;
  c.id = std::move(id);
  c.seq = seq;
  c.kind = "exec";
  return c;
}

// A start on a full disk fails at the rewrite; the journal stays as it was
// and nothing is left beside it, so the next start (with the space back)
// reads the same commands.
TEST(JournalFullDiskTest, AnOpenThatCannotRewriteLeavesTheJournalAsItWas) {
  testsupport::SmallTmpfs disk;
  if (disk.Path().empty()) GTEST_SKIP() << disk.Why();
  const std::string legacy = disk.Join("journal.jsonl");
  const std::string scoped = legacy + ".5d41402abc4b2a76b9719d911017c592";
  const std::string a = "00000000-0000-4000-8000-000000000001", b = "00000000-0000-4000-8000-000000000002";
  {
    auto j = OpenMachineJournal(legacy, scoped);
    ASSERT_TRUE(j) << j.error().Message();
    ASSERT_TRUE((*j)->Start(Cmd(a, 1)));
    ASSERT_TRUE((*j)->Start(Cmd(b, 2)));
    ASSERT_TRUE((*j)->Close());
  }
  const auto before = fs::ReadFile(scoped);
  ASSERT_TRUE(before);
  ASSERT_TRUE(disk.Fill());

  auto full = OpenMachineJournal(legacy, scoped);
  ASSERT_FALSE(full);
  EXPECT_NE(full.error().Message().find("no space left on device"), std::string::npos)
      << full.error().Message();
  EXPECT_EQ(fs::ReadFile(scoped).value_or(""), *before);
  auto names = fs::ReadDirNames(disk.Path());
  ASSERT_TRUE(names);
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{".filler", "journal.jsonl.5d41402abc4b2a76b9719d911017c592"}));

  ASSERT_TRUE(disk.Free());
  auto again = OpenMachineJournal(legacy, scoped);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ((*again)->LastSeq(), 2);
  EXPECT_EQ((*again)->Pending().started.size(), 2u);
}

}  // namespace
}  // namespace hv::machine::journal
