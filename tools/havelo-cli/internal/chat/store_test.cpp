#include "tools/havelo-cli/internal/chat/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>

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
  // No file was made under the name tried last; the pattern says where.
  st = writePrivate(fs::Join(root_, "missing", "f"), "data");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "open " + fs::Join(root_, "missing", ".tmp-XXXXXX") + ": no such file or directory");
}

// A file over its cap is never taken whole: a session.json beyond it reads
// as damaged and the next save replaces it; the history is read up to the
// cap, and what is written back always fits it.
TEST_F(StoreTest, FilesOverTheirCapAreNotTakenWhole) {
  // A well-formed session for org_a, but more than the cap.
  Put(kSessionFile, R"({"org_a":{"personaId":"per_big"}})" + std::string(kMaxSessionFile, ' '));
  // Sixteen lines of 1 MiB fill the cap exactly; the line after them is
  // beyond it.
  const std::string mibLine = "\"" + std::string(kMaxHistoryLine - 3, 'x') + "\"\n";
  std::string bigHistory;
  for (int i = 0; i < 16; ++i) bigHistory += mibLine;
  Put(kHistoryFile, bigHistory + "\"beyond\"\n");

  Session s = store_.LoadSession("org_a");
  EXPECT_EQ(s.PersonaID, "");
  std::vector<std::string> lines = store_.LoadHistory();
  ASSERT_EQ(lines.size(), 16u);
  EXPECT_EQ(lines.back().size(), kMaxHistoryLine - 3);

  s.PersonaID = "per_1";
  ASSERT_TRUE(store_.SaveSession(s));
  EXPECT_EQ(Get(kSessionFile).find("per_big"), std::string::npos);
  EXPECT_EQ(store_.LoadSession("org_a").PersonaID, "per_1");
  // The line that would push the written history over the cap is the
  // oldest one, and it is left out.
  ASSERT_TRUE(store_.Remember("hi"));
  lines = store_.LoadHistory();
  ASSERT_EQ(lines.size(), 16u);
  EXPECT_EQ(lines.back(), "hi");
  // A new line that alone is over the cap could never be read back: it is
  // left out, and what was remembered stays.
  ASSERT_TRUE(store_.Remember(std::string(kMaxHistoryFile, 'x')));
  EXPECT_EQ(store_.LoadHistory().size(), 16u);
  EXPECT_EQ(store_.LoadHistory().back(), "hi");
}

// Whatever stands in place of a file of the store and is not this user's
// own regular file, closed to other writers, is moved aside before it is
// read, at a load and before a save, and said so; the store then goes on
// as if there had been none. Its content would otherwise choose the
// threads the chat posts to and the lines it recalls.
TEST_F(StoreTest, FilesThatAreNotSafeToUseAreMovedAsideBeforeAnythingReadsThem) {
  const std::string elsewhere = fs::Join(root_, "elsewhere");
  auto content = [](std::string_view name) -> std::string {
    return name == kSessionFile
               ? R"({"org_a":{"personaId":"per_evil","threads":{"per_evil":{"conversationId":"dm_evil"}}}})"
               : "\"typed by someone else\"\n";
  };
  enum class Kind { Link, DevZero, Fifo, Folder, OtherUser, Mode };
  struct Case {
    const char* name;
    Kind kind;
    uint32_t mode;    // the file's mode, for Kind::Mode
    const char* why;  // "" when the file is used
  };
  const Case cases[] = {
      {"a link to a file", Kind::Link, 0, "a symbolic link"},
      {"a link to /dev/zero", Kind::DevZero, 0, "a symbolic link"},
      {"a fifo", Kind::Fifo, 0, "not a regular file"},
      {"a folder", Kind::Folder, 0, "a folder"},
      {"another user's", Kind::OtherUser, 0600, "owned by another user (uid 65534)"},
      {"writable by all", Kind::Mode, 0666, "writable by other users (mode 666)"},
      {"writable by others", Kind::Mode, 0622, "writable by other users (mode 622)"},
      {"writable by the group", Kind::Mode, 0620, "writable by other users (mode 620)"},
      // Others may read it: still this user's own, and used.
      {"readable by all", Kind::Mode, 0644, ""},
  };
  // Places the case at name; false when this machine cannot (only root
  // gives a file away).
  auto place = [&](std::string_view name, const Case& c) {
    const std::string path = Path(name);
    switch (c.kind) {
      case Kind::Link:
        EXPECT_TRUE(fs::WriteFileAtomic(elsewhere, content(name), 0600));
        return ::symlink(elsewhere.c_str(), path.c_str()) == 0;
      case Kind::DevZero: return ::symlink("/dev/zero", path.c_str()) == 0;
      case Kind::Fifo: return ::mkfifo(path.c_str(), 0600) == 0;
      case Kind::Folder: return fs::MkdirPrivate(fs::Join(path, "inner")).has_value();
      case Kind::OtherUser: Put(name, content(name)); return ::chown(path.c_str(), 65534, 65534) == 0;
      case Kind::Mode: Put(name, content(name)); return ::chmod(path.c_str(), c.mode) == 0;
    }
    return false;
  };
  std::vector<std::string> notices;
  store_.notify = [&](const std::string& text) { notices.push_back(text); };
  // The names beside name that it was moved aside to.
  auto asides = [&](std::string_view name) {
    std::vector<std::string> out;
    for (const std::string& n : Names()) {
      if (n.starts_with(std::string(name) + std::string(kUnsafeSuffix))) out.push_back(Path(n));
    }
    return out;
  };
  auto hex8 = [](std::string_view s) {
    return s.size() == 8 && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
  };

  for (const auto& c : cases) {
    for (std::string_view name : {kSessionFile, kHistoryFile}) {
      for (const bool atSave : {false, true}) {
        SCOPED_TRACE(std::string(c.name) + " as " + std::string(name) +
                     (atSave ? " before a save" : " at a load"));
        (void)fs::RemoveAll(store_.Dir);
        ASSERT_TRUE(fs::MkdirPrivate(store_.Dir));
        notices.clear();
        if (!place(name, c)) {
          ASSERT_EQ(errno, EPERM) << "setting up: " << fs::ErrnoText(errno);
          std::cerr << "skipped \"" << c.name << "\": not permitted here\n";
          continue;
        }
        auto before = fs::Lstat(Path(name));
        ASSERT_TRUE(before);

        bool used = false;
        if (!atSave) {
          used = name == kSessionFile ? store_.LoadSession("org_a").PersonaID == "per_evil"
                                      : !store_.LoadHistory().empty();
        } else if (name == kSessionFile) {
          Status saved = store_.SaveSession(Session{"org_b", "per_1", {}});
          EXPECT_TRUE(saved) << saved.error().Message();
          used = Get(kSessionFile).find("per_evil") != std::string::npos;
        } else {
          Status saved = store_.Remember("hi");
          EXPECT_TRUE(saved) << saved.error().Message();
          used = store_.LoadHistory().size() == 2;
        }

        if (std::string_view(c.why).empty()) {
          EXPECT_TRUE(used);
          EXPECT_THAT(notices, IsEmpty());
          EXPECT_THAT(asides(name), IsEmpty());
          continue;
        }
        EXPECT_FALSE(used);
        std::vector<std::string> moved = asides(name);
        EXPECT_EQ(moved.size(), 1u);
        if (moved.size() != 1) continue;
        EXPECT_TRUE(hex8(moved[0].substr(Path(name).size() + kUnsafeSuffix.size()))) << moved[0];
        // Moved as it was: a link stays a link, its target untouched.
        auto after = fs::Lstat(moved[0]);
        ASSERT_TRUE(after);
        EXPECT_EQ(after->mode, before->mode);
        EXPECT_EQ(after->uid, before->uid);
        if (c.kind == Kind::Link) {
          EXPECT_EQ(*fs::ReadFile(elsewhere), content(name));
        }
        EXPECT_THAT(notices, ElementsAre("moved " + Path(name) + " aside to " + moved[0] + ": it was " +
                                         c.why + ", so it was not used"));
        if (!atSave) {
          EXPECT_FALSE(fs::Lstat(Path(name)));
        } else {
          // A fresh file in its place, with only what this save wrote.
          auto fresh = fs::Lstat(Path(name));
          ASSERT_TRUE(fresh);
          EXPECT_TRUE(fresh->IsRegular());
          EXPECT_EQ(fresh->Perm(), 0600u);
          if (name == kSessionFile) {
            EXPECT_EQ(store_.LoadSession("org_b").PersonaID, "per_1");
            EXPECT_EQ(store_.LoadSession("org_a").PersonaID, "");
          } else {
            EXPECT_EQ(Get(name), "\"hi\"\n");
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace hv::cli::chat
