// pause on a full disk, as root: the state directory lies on a small tmpfs
// of the test's own, filled to the brim.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json/json.h"
#include "testing/support/small_tmpfs.h"
#include "tools/havelo-machine/internal/cli/cmd_fixture.h"
#include "tools/havelo-machine/internal/cli/fake_agent.h"

namespace hv::machine::cli {
namespace {

using testutil::AgentStatus;
using testutil::FakeAgent;

class ControlFullDiskTest : public testutil::MachineFixture {
 protected:
  void SetUp() override {
    MachineFixture::SetUp();
    if (disk_.Path().empty()) GTEST_SKIP() << disk_.Why();
    dir_ = disk_.Join("state");
    machines_ = Enrolled(2);
  }

  testsupport::SmallTmpfs disk_;
  std::vector<hv::testing::MachineInfo> machines_;
};

// The pause marker cannot be written: every running agent is still told
// (they hold the pause in memory), and the command ends with the marker's
// error, ahead of an agent's.
TEST_F(ControlFullDiskTest, PauseTellsEveryAgentThenFailsWithTheMarkersError) {
  FakeAgent a(Home(), AgentStatus(true));
  FakeAgent b(*Home().Member(machines_[1].orgId), AgentStatus(true));
  a.Fail(true);
  ASSERT_TRUE(disk_.Fill());

  auto r = Run({"pause", "--json", "--reason", "lunch"});
  EXPECT_EQ(r.status, 1) << r.err;
  auto v = json::Parse(r.out);
  ASSERT_TRUE(v) << r.out;
  const json::Value* err = v->Find("error");
  ASSERT_NE(err, nullptr) << r.out;
  EXPECT_EQ(err->Find("code")->Text(), "failed");
  const std::string message(err->Find("message")->Text());
  const std::string want = "write " + dir_ + "/.paused.";
  EXPECT_EQ(message.substr(0, want.size()), want) << message;
  const std::string tail = ": no space left on device";
  ASSERT_GE(message.size(), tail.size());
  EXPECT_EQ(message.substr(message.size() - tail.size()), tail);
  EXPECT_EQ(a.Calls(), std::vector<std::string>{"pause:lunch"});
  EXPECT_EQ(b.Calls(), std::vector<std::string>{"pause:lunch"});
  EXPECT_FALSE(Home().Paused());
}

}  // namespace
}  // namespace hv::machine::cli
