#include "tools/havelo-cli/internal/chat/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/fs/fs.h"
#include "base/fs/path.h"

namespace hv::cli::chat {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = fs::MkdirTemp("", "chat-store-");
    ASSERT_TRUE(dir.has_value());
    root_ = *dir;
    store_.Dir = fs::Join(root_, "state", "havelo");
  }
  void TearDown() override { (void)fs::RemoveAll(root_); }

  std::string Path(std::string_view name) const { return fs::Join(store_.Dir, name); }
  void Put(std::string_view name, std::string_view data) {
    ASSERT_TRUE(fs::MkdirPrivate(store_.Dir).has_value());
    ASSERT_TRUE(fs::WriteFileAtomic(Path(name), data, 0600).has_value());
  }
  std::string Get(std::string_view name) const {
    auto data = fs::ReadFile(Path(name));
    return data ? *data : "<" + data.error().Message() + ">";
  }
  uint32_t Perm(const std::string& path) const {
    auto info = fs::Stat(path);
    return info ? info->Perm() : 0;
  }
  std::vector<std::string> Names() const {
    return fs::ReadDirNames(store_.Dir).value_or(std::vector<std::string>{});
  }

  std::string root_;
  Store store_;
};

TEST_F(StoreTest, WithoutAFolderNothingIsKept) {
  Store off;
  Session s = off.LoadSession("org_a");
  EXPECT_EQ(s.OrgID, "org_a");
  EXPECT_THAT(s.Threads, IsEmpty());
  s.PersonaID = "per_1";
  EXPECT_TRUE(off.SaveSession(s).has_value());
  EXPECT_TRUE(off.Remember("hello").has_value());
  EXPECT_THAT(off.LoadHistory(), IsEmpty());
  EXPECT_EQ(off.LoadSession("org_a").PersonaID, "");
}

TEST_F(StoreTest, SessionsOfOtherOrganizationsSurviveASave) {
  Put(kSessionFile,
      R"({"org_z":{"orgId":"org_z","personaId":"per_z","threads":{"per_z":{"conversationId":"c_z","lastSeq":9}},"extra":1},
                        "org_null":null})");
  Session fresh = store_.LoadSession("org_a");
  EXPECT_EQ(fresh.OrgID, "org_a");
  EXPECT_EQ(fresh.PersonaID, "");
  fresh.PersonaID = "per_b";
  fresh.Threads["per_b"] = Thread{"c_b", 42};
  fresh.Threads["per_a"] = Thread{"c_a", 0};
  ASSERT_TRUE(store_.SaveSession(fresh).has_value());
  EXPECT_EQ(Get(kSessionFile),
            "{\n"
            "  \"org_a\": {\n"
            "    \"orgId\": \"org_a\",\n"
            "    \"personaId\": \"per_b\",\n"
            "    \"threads\": {\n"
            "      \"per_a\": {\n"
            "        \"conversationId\": \"c_a\",\n"
            "        \"lastSeq\": 0\n"
            "      },\n"
            "      \"per_b\": {\n"
            "        \"conversationId\": \"c_b\",\n"
            "        \"lastSeq\": 42\n"
            "      }\n"
            "    }\n"
            "  },\n"
            "  \"org_null\": null,\n"
            "  \"org_z\": {\n"
            "    \"orgId\": \"org_z\",\n"
            "    \"personaId\": \"per_z\",\n"
            "    \"threads\": {\n"
            "      \"per_z\": {\n"
            "        \"conversationId\": \"c_z\",\n"
            "        \"lastSeq\": 9\n"
            "      }\n"
            "    }\n"
            "  }\n"
            "}");
  Session z = store_.LoadSession("org_z");
  EXPECT_EQ(z.Threads.at("per_z").LastSeq, 9);
}

TEST_F(StoreTest, ReadingRepairsAnEntryAndADamagedFileGivesAFreshSession) {
  // Field names in any case; the key decides the organization; no threads reads as none.
  Put(kSessionFile, R"({"org_a":{"ORGID":"org_other","PersonaId":"per_1"}})");
  Session s = store_.LoadSession("org_a");
  EXPECT_EQ(s.OrgID, "org_a");
  EXPECT_EQ(s.PersonaID, "per_1");
  EXPECT_THAT(s.Threads, IsEmpty());
  ASSERT_TRUE(store_.SaveSession(s).has_value());
  EXPECT_THAT(Get(kSessionFile), ::testing::StartsWith("{\n  \"org_a\": {\n    \"orgId\": \"org_a\","));

  Put(kSessionFile, "{\"org_a\": {\"personaId\": ");
  Session damaged = store_.LoadSession("org_a");
  EXPECT_EQ(damaged.PersonaID, "");
  damaged.PersonaID = "per_2";
  ASSERT_TRUE(store_.SaveSession(damaged).has_value());
  EXPECT_EQ(store_.LoadSession("org_a").PersonaID, "per_2");
  EXPECT_EQ(Get(kSessionFile).find("org_other"), std::string::npos);
}

TEST_F(StoreTest, HistoryKeepsTheLast500Lines) {
  std::string text;
  for (int i = 1; i <= 600; ++i) text += "\"line " + std::to_string(i) + "\"\n";
  Put(kHistoryFile, text);
  auto lines = store_.LoadHistory();
  ASSERT_EQ(lines.size(), 500u);
  EXPECT_EQ(lines.front(), "line 101");
  EXPECT_EQ(lines.back(), "line 600");

  ASSERT_TRUE(store_.Remember("  next one  ").has_value());
  lines = store_.LoadHistory();
  ASSERT_EQ(lines.size(), 500u);
  EXPECT_EQ(lines.front(), "line 102");
  EXPECT_EQ(lines.back(), "  next one  ");
  std::string written = Get(kHistoryFile);
  EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 500);
  EXPECT_TRUE(written.ends_with("\"  next one  \"\n"));
}

TEST_F(StoreTest, HistoryReadingSkipsBadLinesAndStopsAtAnOverlongOne) {
  Put(kHistoryFile,
      "\"a\"\r\nnot json\n42\n\"b\\u00e9\"\n\"" + std::string(2 << 20, 'x') + "\"\n\"after\"\n");
  EXPECT_THAT(store_.LoadHistory(), ElementsAre("a", "b\xC3\xA9"));

  // 1 MiB with its newline is still a line; one byte more ends the reading.
  auto line = [](size_t bytes) { return "\"" + std::string(bytes - 2, 'x') + "\"\n"; };
  Put(kHistoryFile, line(kMaxHistoryLine - 1) + line(kMaxHistoryLine) + "\"after\"\n");
  auto lines = store_.LoadHistory();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].size(), kMaxHistoryLine - 3);
}

TEST_F(StoreTest, LoginLinesAreNeverRemembered) {
  struct Case {
    std::string line;
    bool kept;
  };
  const Case cases[] = {
      {"/login", false}, {"/LOGIN", false}, {"/login extra", false}, {"  /login  ", false}, {"   ", false},
      {"", false},       {"//login", true}, {"/logout", true},       {"/persona 2", true},  {"hello", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Rememberable(c.line), c.kept) << c.line;
    ASSERT_TRUE(store_.Remember(c.line).has_value());
  }
  EXPECT_THAT(store_.LoadHistory(), ElementsAre("//login", "/logout", "/persona 2", "hello"));
}

TEST_F(StoreTest, WritesArePrivateAndLeaveNoTemporaryFile) {
  ASSERT_TRUE(fs::MkdirPrivate(store_.Dir).has_value());
  ASSERT_EQ(::chmod(store_.Dir.c_str(), 0755), 0);
  ASSERT_TRUE(store_.Remember("hi").has_value());
  EXPECT_EQ(Perm(store_.Dir), 0700u);
  ASSERT_EQ(::chmod(store_.Dir.c_str(), 0755), 0);
  ASSERT_TRUE(store_.SaveSession(Session{"org_a", "", {}}).has_value());
  EXPECT_EQ(Perm(store_.Dir), 0700u);
  EXPECT_EQ(Perm(Path(kHistoryFile)), 0600u);
  EXPECT_EQ(Perm(Path(kSessionFile)), 0600u);
  EXPECT_THAT(Names(), ElementsAre(std::string(kHistoryFile), std::string(kSessionFile)));

  // A failed rename (the target is a folder) leaves the target and nothing else.
  ASSERT_TRUE(fs::MkdirPrivate(Path("taken/inner")).has_value());
  auto st = writePrivate(Path("taken"), "data");
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().Message(), ::testing::StartsWith("rename "));
  EXPECT_THAT(Names(), ElementsAre(std::string(kHistoryFile), std::string(kSessionFile), "taken"));
  EXPECT_FALSE(writePrivate(fs::Join(root_, "missing", "f"), "data").has_value());
}

// What stands in place of a file of the store is read only when it is a
// regular file within its cap: nothing waits on a fifo, reads a device
// through a link, or takes a huge file whole. A save then replaces what
// stood there; a folder in the way fails the save and is left as it was.
TEST_F(StoreTest, HostileFilesInTheStoreAreNeitherFollowedNorWaitedOn) {
  enum class Kind { Fifo, DevZero, Folder, OverCap };
  // A well-formed session for org_a, but more than the cap.
  const std::string bigSession = R"({"org_a":{"personaId":"per_big"}})" + std::string(kMaxSessionFile, ' ');
  // Sixteen lines of 1 MiB fill the cap exactly; the line after them is
  // beyond it.
  const std::string mibLine = "\"" + std::string(kMaxHistoryLine - 3, 'x') + "\"\n";
  std::string bigHistory;
  for (int i = 0; i < 16; ++i) bigHistory += mibLine;
  bigHistory += "\"beyond\"\n";

  auto place = [&](std::string_view name, Kind kind) {
    const std::string path = Path(name);
    switch (kind) {
      case Kind::Fifo: ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); break;
      case Kind::DevZero: ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0); break;
      case Kind::Folder: ASSERT_TRUE(fs::MkdirPrivate(path)); break;
      case Kind::OverCap: Put(name, name == kSessionFile ? bigSession : bigHistory); break;
    }
  };
  const std::string isDir = "rename " + Path(kSessionFile) + ": is a directory";
  const std::string historyIsDir = "rename " + Path(kHistoryFile) + ": is a directory";
  struct Case {
    const char* name;
    Kind kind;
    bool saveFails;       // SaveSession and Remember fail with the rename
    size_t historyLines;  // what LoadHistory gives
    size_t historyAfter;  // and after Remember, "hi" last
  };
  const Case cases[] = {
      // The line that would push the written history over the cap is the
      // oldest one, and it is left out.
      {"over the cap", Kind::OverCap, false, 16, 16},
      {"a folder", Kind::Folder, true, 0, 0},
      {"a link to /dev/zero", Kind::DevZero, false, 0, 1},
      {"a fifo", Kind::Fifo, false, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)fs::RemoveAll(store_.Dir);
    ASSERT_TRUE(fs::MkdirPrivate(store_.Dir));
    place(kSessionFile, c.kind);
    place(kHistoryFile, c.kind);

    Session s = store_.LoadSession("org_a");
    EXPECT_EQ(s.PersonaID, "");
    std::vector<std::string> lines = store_.LoadHistory();
    ASSERT_EQ(lines.size(), c.historyLines);
    if (!lines.empty()) {
      EXPECT_EQ(lines.back().size(), kMaxHistoryLine - 3);
    }

    s.PersonaID = "per_1";
    auto saved = store_.SaveSession(s);
    auto remembered = store_.Remember("hi");
    if (!c.saveFails) {
      EXPECT_TRUE(saved) << saved.error().Message();
      EXPECT_TRUE(remembered) << remembered.error().Message();
      // Regular files now, with what this run keeps.
      EXPECT_TRUE(fs::Lstat(Path(kSessionFile))->IsRegular());
      EXPECT_EQ(Get(kSessionFile).find("per_big"), std::string::npos);
      EXPECT_EQ(store_.LoadSession("org_a").PersonaID, "per_1");
      lines = store_.LoadHistory();
      ASSERT_EQ(lines.size(), c.historyAfter);
      EXPECT_EQ(lines.back(), "hi");
    } else {
      ASSERT_FALSE(saved);
      EXPECT_EQ(saved.error().Message(), isDir);
      ASSERT_FALSE(remembered);
      EXPECT_EQ(remembered.error().Message(), historyIsDir);
      EXPECT_TRUE(fs::Lstat(Path(kSessionFile))->IsDir());
      EXPECT_THAT(Names(), ElementsAre(std::string(kHistoryFile), std::string(kSessionFile)));
    }
  }
  // A new line that alone is over the cap could never be read back: it is
  // left out, and what was remembered stays.
  ASSERT_TRUE(store_.Remember(std::string(kMaxHistoryFile, 'x')));
  EXPECT_THAT(store_.LoadHistory(), ElementsAre("hi"));
}

}  // namespace
}  // namespace hv::cli::chat
