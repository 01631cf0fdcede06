#include "apps/desktop/agent/internal/state/state.h"

#include <gtest/gtest.h>

#include <string>

#include "apps/desktop/agent/internal/services/fake_services.h"
#include "base/fs/fs.h"
#include "base/json/record.h"
#include "base/rt/clock.h"
#include "testing/support/temp_dir.h"

namespace hv::agentd::state {
namespace {

class StateTest : public ::testing::Test {
 protected:
  std::string File() const { return dir_.Join("state.json"); }
  Persisted OnDisk() const { return LoadState(File()).st; }
  // Every save from now on fails: the file is a folder with a file in it.
  void BreakSaves() {
    ASSERT_TRUE(fs::RemoveAll(File()));
    ASSERT_TRUE(fs::MkdirPrivate(File()));
    ASSERT_TRUE(fs::MkdirPrivate(dir_.Join("state.json/x")));
  }

  testsupport::TempDir dir_{"hv-state"};
  rt::FakeClock clock_;
  services::FakeServices services_{clock_};
};

// A change that cannot be saved: the blocks stay as they were (a block
// the person could not keep is not enforced as if kept), while the
// consent-gate path stays in memory for the reader bound to it.
TEST_F(StateTest, AFailedSaveRollsBackTheBlocksButKeepsTheConsentGatePath) {
  State st(File(), dir_.Path(), services_);
  const BlockList ann = {BlockedPrincipal{"user", "ann", "Ann", {}}};
  ASSERT_TRUE(st.SetBlocks(ann));
  ASSERT_TRUE(st.SetConsentGateFile("/a/gate.json"));
  EXPECT_EQ(json::Encode(OnDisk().blockedPrincipals), json::Encode(ann));
  EXPECT_EQ(OnDisk().consentGateFile, "/a/gate.json");

  BreakSaves();
  EXPECT_FALSE(st.SetBlocks({}));
  EXPECT_EQ(json::Encode(st.Get().blockedPrincipals), json::Encode(ann));
  EXPECT_FALSE(st.SetConsentGateFile("/b/gate.json"));
  EXPECT_EQ(st.Get().consentGateFile, "/b/gate.json");
  EXPECT_TRUE(services_.Logs().empty());
}

// Mutate saves only when asked, what is in memory at the call; a change
// made without a save is kept in memory and written by the next save.
TEST_F(StateTest, MutateWritesWhatIsInMemoryWhenItSaves) {
  State st(File(), dir_.Path(), services_);
  st.Mutate([](Persisted& p, const State::SaveFn&) { p.paused = true; });
  EXPECT_TRUE(st.Paused());
  EXPECT_FALSE(fs::Exists(File()));

  Status saved = hv::New("not called");
  st.Mutate([&saved](Persisted& p, const State::SaveFn& save) {
    p.apiUrl = "https://service.example";
    saved = save();
  });
  ASSERT_TRUE(saved);
  const Persisted disk = OnDisk();
  EXPECT_TRUE(disk.paused);
  EXPECT_EQ(disk.apiUrl, "https://service.example");

  // A second state over the same file starts from what was saved.
  State again(File(), dir_.Path(), services_);
  EXPECT_TRUE(again.Paused());
  EXPECT_EQ(again.Get().apiUrl, "https://service.example");
}

}  // namespace
}  // namespace hv::agentd::state
