// The person's pause and resume with state.json on a full disk, as root:
// the daemon's state folder lies on a small tmpfs of the test's own, filled
// to the brim.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apps/desktop/agent/internal/host/host_fixture.h"
#include "apps/desktop/agent/internal/host/state.h"
#include "testing/support/small_tmpfs.h"

namespace hv::agentd::host {
namespace {

using namespace hosttest;  // NOLINT(google-build-using-namespace)

class FullDiskTest : public HostTest {
 protected:
  void SetUp() override {
    if (disk_.Path().empty()) GTEST_SKIP() << disk_.Why();
    cfg_.paths.stateDir = disk_.Join("state");
    ASSERT_TRUE(fs::MkdirPrivate(cfg_.paths.stateDir));
    // No agent program: the methods answer from the host's own state.
    cfg_.agentBinary = dir_.Join("no-havelo-machine");
  }

  Result<json::Value> Call(Host& h, const std::string& method) {
    ipc::Peer peer;
    peer.role = ipc::Role::Owner;
    return h.Dispatch().Handle(rt::Background(), peer, method, "");
  }
  // The log lines that begin with `prefix`.
  std::vector<std::string> LogsFrom(const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& l : Logs()) {
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    }
    return out;
  }

  testsupport::SmallTmpfs disk_;
};

// The pause holds in memory and the method answers as usual, but a save
// that failed is no longer silent: one log line for each, with its error.
TEST_F(FullDiskTest, PauseAndResumeLogEachStateFileTheyCouldNotSave) {
  const std::string couldNotSave = "host: state.json could not be saved: ";
  std::ofstream(cfg_.paths.StateFile()) << R"({"enabled": true})";
  auto h = Make();
  ASSERT_TRUE(h);
  ASSERT_TRUE(disk_.Fill());

  for (const std::string method : {"pause", "resume"}) {
    SCOPED_TRACE(method);
    auto r = Call(*h, method);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(json::Decode<StatusSnapshot>(json::Encode(*r))->paused, method == "pause");
    std::vector<std::string> lines = LogsFrom(couldNotSave);
    ASSERT_EQ(lines.size(), method == "pause" ? 1u : 2u) << ::testing::PrintToString(Logs());
    const std::string tail = ": no space left on device";
    ASSERT_GE(lines.back().size(), tail.size());
    EXPECT_EQ(lines.back().substr(lines.back().size() - tail.size()), tail);
  }
  EXPECT_FALSE(LoadState(cfg_.paths.StateFile()).st.paused);

  // With the space back the save goes through, without a line.
  ASSERT_TRUE(disk_.Free());
  ASSERT_TRUE(Call(*h, "pause"));
  EXPECT_EQ(LogsFrom(couldNotSave).size(), 2u);
  EXPECT_TRUE(LoadState(cfg_.paths.StateFile()).st.paused);
}

}  // namespace
}  // namespace hv::agentd::host
