// The chat's files, as root, where none can be private: a state folder of
// another user's, and a thread whose new files show as another user's, as
// on a mount that forces one owner on every file. Each run is an engine
// of its own, as each start of the client is.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/fs/fs.h"
#include "base/fs/path.h"
#include "testing/fake-client-api/fake_client_api.h"
#include "tools/havelo-cli/internal/chat/engine.h"
#include "tools/havelo-cli/internal/chat/store.h"

namespace hv::cli::chat {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

constexpr uid_t kOther = 65534;
constexpr std::string_view kOrg = "org_test";

// Runs f on a thread of its own whose new files show as kOther's: its
// file-system uid is kOther, and it takes back root's right to write in
// any folder, which that change drops. Why it could not, or "".
std::string OnThreadOfAnotherOwner(const std::function<void()>& f) {
  std::string why;
  std::thread t([&] {
    ::setfsuid(kOther);
    // An invalid uid changes nothing and answers the current one.
    if (::setfsuid(static_cast<uid_t>(-1)) != static_cast<int>(kOther)) {
      why = "setfsuid was refused";
      return;
    }
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct caps[_LINUX_CAPABILITY_U32S_3]{};
    if (::syscall(SYS_capget, &header, caps) != 0) {
      why = "capget: " + fs::ErrnoText(errno);
      return;
    }
    caps[0].effective |= 1u << CAP_DAC_OVERRIDE;
    if (::syscall(SYS_capset, &header, caps) != 0) {
      why = "capset: " + fs::ErrnoText(errno);
      return;
    }
    f();
  });
  t.join();
  return why;
}

class StoreRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    ASSERT_TRUE(api_.Start());
    auto root = fs::MkdirTemp("", "chat-store-root-");
    ASSERT_TRUE(root);
    root_ = *root;
    dir_ = fs::Join(root_, "state");
    ASSERT_TRUE(fs::MkdirPrivate(dir_));
  }
  void TearDown() override {
    if (!root_.empty()) (void)fs::RemoveAll(root_);
  }

  std::string Path(std::string_view name) const { return fs::Join(dir_, name); }
  std::vector<std::string> Names() const {
    return fs::ReadDirNames(dir_).value_or(std::vector<std::string>{});
  }
  // The one name that name was set aside to and that was not among
  // before, as a path; "" when not one.
  std::string AsideOf(std::string_view name, const std::vector<std::string>& before = {}) const {
    std::vector<std::string> found;
    for (const std::string& n : Names()) {
      if (n.starts_with(std::string(name) + std::string(kUnsafeSuffix)) &&
          std::find(before.begin(), before.end(), n) == before.end()) {
        found.push_back(Path(n));
      }
    }
    return found.size() == 1 ? found[0] : "";
  }
  std::string MovedAside(std::string_view name, const std::vector<std::string>& before = {}) const {
    return "moved " + Path(name) + " aside to " + AsideOf(name, before) +
           ": it was owned by another user (uid 65534), so it was not used";
  }
  // A file of the chat left by an earlier run, owned as given.
  void Leave(std::string_view name, std::string_view data, uid_t owner) {
    ASSERT_TRUE(fs::WriteFileAtomic(Path(name), data, 0600));
    ASSERT_EQ(::chown(Path(name).c_str(), owner, owner), 0) << fs::ErrnoText(errno);
  }

  // What one run of the chat screen shows of its files: the history's
  // notices at start and every notice of `polls` polls, in order, and
  // what remembering a line answered (silent on the screen).
  struct Shown {
    std::vector<std::string> notices;
    std::string remembered;
  };
  Shown Run(int polls = 3) {
    Shown shown;
    auto client = std::make_shared<api::Client>(api_.URL(), "test-key");
    client->Sleep = [](std::chrono::nanoseconds) {};
    EngineOptions o;
    o.API = client;
    o.OrgID = std::string(kOrg);
    o.Store.Dir = dir_;
    o.SelfUserID = "usr_test";
    Engine e(std::move(o));
    Status init = e.Init(rt::Background(), "");
    EXPECT_TRUE(init) << init.error().Message();
    // The screen's copy of the store, as it keeps one for the history.
    Store history = e.Store;
    history.notify = [&](const std::string& text) { shown.notices.push_back(text); };
    (void)history.LoadHistory();
    for (int i = 0; i < polls; ++i) {
      auto events = e.Poll(rt::Background());
      EXPECT_TRUE(events) << events.error().Message();
      if (!events) break;
      for (const Event& ev : *events) {
        if (ev.Kind == EventNotice) shown.notices.push_back(ev.Text);
      }
      Status st = history.Remember("line " + std::to_string(i));
      shown.remembered = st ? "ok" : st.error().Message();
    }
    return shown;
  }

  hv::testing::FakeClientAPI api_{{}};
  std::string root_;
  std::string dir_;
};

// A folder that shows another owner however it is narrowed holds no file
// private to this user: every run says once that the session could not be
// saved, as the folder is another user's, and leaves nothing there. The
// files of an earlier run, which show the folder's owner as such a mount
// does, are set aside once. On a folder of this user's own, a file another
// user put there is set aside as ever, and the session is kept.
TEST_F(StoreRootTest, AFolderOfAnotherOwnerKeepsNothingAndSaysSoOncePerRun) {
  Leave(kSessionFile, R"({"org_test":{"personaId":"per_vantor"}})", kOther);
  Leave(kHistoryFile, "\"earlier\"\n", kOther);
  ASSERT_EQ(::chown(dir_.c_str(), kOther, kOther), 0) << fs::ErrnoText(errno);
  const std::string kept = dir_ + " belongs to uid 65534, not to this user";
  const std::string cannot = "session could not be saved: " + kept;

  Shown first = Run();
  EXPECT_THAT(first.notices, ElementsAre(MovedAside(kHistoryFile), MovedAside(kSessionFile), cannot));
  EXPECT_EQ(first.remembered, kept);
  const std::vector<std::string> asides = Names();
  EXPECT_EQ(asides.size(), 2u);
  for (int run = 2; run <= 4; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    Shown again = Run();
    EXPECT_THAT(again.notices, ElementsAre(cannot));
    EXPECT_EQ(again.remembered, kept);
    EXPECT_THAT(Names(), ElementsAreArray(asides));
  }
  // Once a run has found it out, its loads neither read nor move what
  // another process puts there.
  Store marked{dir_};
  Status saved = marked.SaveSession(Session{std::string(kOrg), "per_vantor", {}});
  EXPECT_EQ(saved ? "ok" : saved.error().Message(), kept);
  Leave(kSessionFile, R"({"org_test":{"personaId":"per_other"}})", kOther);
  EXPECT_EQ(marked.LoadSession(kOrg).PersonaID, "");
  EXPECT_THAT(Names(), ::testing::Contains(std::string(kSessionFile)));

  ASSERT_EQ(::chown(dir_.c_str(), 0, 0), 0) << fs::ErrnoText(errno);
  Leave(kSessionFile, R"({"org_test":{"personaId":"per_planted"}})", kOther);
  Shown own = Run();
  EXPECT_THAT(own.notices, ElementsAre(MovedAside(kSessionFile, asides)));
  EXPECT_EQ(own.remembered, "ok");
  EXPECT_EQ(Names().size(), asides.size() + 3);  // one more aside, and both files
  auto session = fs::Lstat(Path(kSessionFile));
  ASSERT_TRUE(session);
  EXPECT_EQ(session->uid, 0u);
  EXPECT_EQ(session->Perm(), 0600u);
}

// Where each file made in the folder shows another owner, though the folder
// itself looks private, no such file is renamed into place, so none is set
// aside at the next look: runs of several saves each say once that the
// session could not be saved, and the folder ends with nothing in it but
// the earlier run's file, set aside once.
TEST_F(StoreRootTest, FilesThatShowAnotherOwnerAreNeverRenamedIntoPlace) {
  Leave(kSessionFile, R"({"org_test":{"personaId":"per_vantor"}})", kOther);
  const std::string kept = dir_ + " does not keep file owners or modes";
  const std::string cannot = "session could not be saved: " + kept;

  std::vector<Shown> runs;
  std::string why = OnThreadOfAnotherOwner([&] {
    for (int run = 1; run <= 4; ++run) runs.push_back(Run());
  });
  if (!why.empty()) GTEST_SKIP() << "cannot make files show another owner here: " << why;

  ASSERT_EQ(runs.size(), 4u);
  for (size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE("run " + std::to_string(i + 1));
    if (i == 0) {
      EXPECT_THAT(runs[i].notices, ElementsAre(MovedAside(kSessionFile), cannot));
    } else {
      EXPECT_THAT(runs[i].notices, ElementsAre(cannot));
    }
    EXPECT_EQ(runs[i].remembered, kept);
  }
  EXPECT_THAT(Names(), ElementsAre(fs::Base(AsideOf(kSessionFile))));
  EXPECT_THAT(fs::ReadDirNames(root_).value_or(std::vector<std::string>{}), ElementsAre("state"));
}

}  // namespace
}  // namespace hv::cli::chat
