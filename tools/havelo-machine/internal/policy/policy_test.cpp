// The policy file: loading, validation, the file form, atomic saving and
// the capability tests.
#include "tools/havelo-machine/internal/policy/policy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "base/fs/dirs.h"
#include "base/fs/fs.h"
#include "base/fs/path.h"
#include "testing/support/temp_dir.h"

namespace hv::machine::policy {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string Home() {
  auto h = fs::HomeDir();
  return h ? *h : std::string();
}

class PolicyFile : public ::testing::Test {
 protected:
  std::string Write(std::string_view body) {
    EXPECT_TRUE(fs::WriteFileAtomic(path_, body, 0600));
    return path_;
  }
  testsupport::TempDir dir_{"policy"};
  std::string path_ = fs::Join(dir_.Path(), "policy.json");
};

TEST_F(PolicyFile, MissingFileIsTheAttendedDefault) {
  auto p = Load(path_);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_TRUE(p->attended);
  EXPECT_EQ(p->maxFps, 8);
  EXPECT_TRUE(p->capabilities.empty());
  EXPECT_FALSE(p->capabilities.IsNull());
  if (!Home().empty()) {
    EXPECT_THAT(p->fileRoots.Items(), ElementsAre(Home()));
  }
  EXPECT_TRUE(p->allowCommands.empty());
  EXPECT_EQ(p->TierAt(gotime::Time::Date(2025, 6, 1, 0, 0, 0)), "Standard");
}

TEST_F(PolicyFile, EmptyObjectIsUnattendedWithoutCeilingOrRoots) {
  auto p = Load(Write("{}"));
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_FALSE(p->attended);
  EXPECT_EQ(p->maxFps, 0);
  EXPECT_TRUE(p->capabilities.IsNull());
  EXPECT_TRUE(p->fileRoots.IsNull());
  EXPECT_TRUE(p->Allows("admin", std::vector<std::string>{"admin"}));
}

TEST_F(PolicyFile, ReadsKeysInAnyCaseAndIgnoresUnknownOnes) {
  auto p = Load(Write(R"({"MAXFPS": 12, "Attended": true, "TIER": "QaTablet", "futureKey": [1, 2]})"));
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->maxFps, 12);
  EXPECT_TRUE(p->attended);
  EXPECT_EQ(p->tier, "QaTablet");
}

TEST_F(PolicyFile, UndecodableFileNamesTheFile) {
  for (std::string_view body : {R"({"maxFps": "8"})", "{", R"({"capabilities": "screen"})", "[]"}) {
    auto p = Load(Write(body));
    ASSERT_FALSE(p) << body;
    EXPECT_THAT(p.error().Message(), StartsWith("policy.json: ")) << body;
  }
}

TEST_F(PolicyFile, InvalidFileFailsToLoadWithTheValidationText) {
  auto p = Load(Write(R"({"maxFps": 31})"));
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Message(), "policy: maxFps must be 0-30");
}

// Only a regular file of a sane size is read; anything else in its place
// fails at once with the reader's error.
TEST_F(PolicyFile, OtherReadFailuresAreReturned) {
  const std::string good = fs::Join(dir_.Path(), "good.json");
  ASSERT_TRUE(fs::WriteFileAtomic(good, "{}", 0600));
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string want;
  } cases[] = {
      {"a folder", [&] { ASSERT_TRUE(fs::MkdirPrivate(path_)); }, "read " + path_ + ": not a regular file"},
      {"a link to a good file", [&] { ASSERT_EQ(::symlink(good.c_str(), path_.c_str()), 0); },
       "open " + path_ + ": refusing to follow a symbolic link; replace the link with the file itself"},
      {"larger than any policy", [&] { Write("{}" + std::string(kMaxPolicyFile, ' ')); },
       "read " + path_ + ": file exceeds 1048576 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fs::RemoveAll(path_));
    c.arrange();
    auto p = Load(path_);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().Message(), c.want);
  }
}

// Validation stops at the first failing rule, in a fixed order.
TEST(PolicyValidate, Cases) {
  struct Case {
    std::string json;
    std::string want;  // "" passes; a text ending in "*" is a prefix
  };
  const std::vector<Case> cases = {
      {R"({"capabilities": ["screen", "Shell"]})", R"(policy: unknown capability "Shell")"},
      {R"({"capabilities": ["screen", "shell", "devices"]})", ""},
      {R"({"fileRoots": ["~/qa"]})", R"(policy: root "~/qa" is not absolute)"},
      {R"({"fileRoots": ["/"], "readOnlyRoots": ["qa"]})", R"(policy: root "qa" is not absolute)"},
      {R"({"fileRoots": ["/"], "readOnlyRoots": ["/Users/qa"]})", ""},
      {R"({"denyCommands": ["rm -rf", "(unclosed"]})", R"(policy: deny pattern "(unclosed": *)"},
      {R"({"denyCommands": ["\\bsu\\b", "(?i)wipe", "a{2,3}"]})", ""},
      {R"({"allowCommands": ["  "]})", "policy: an empty allow pattern would allow every command"},
      {R"j({"allowCommands": ["a)"]})j", R"j(policy: allow pattern "a)": *)j"},
      {R"({"allowCommands": ["adb"]})", ""},
      {R"({"maxFps": -1})", "policy: maxFps must be 0-30"},
      {R"({"maxFps": 31})", "policy: maxFps must be 0-30"},
      {R"({"maxFps": 0})", ""},
      {R"({"maxFps": 30})", ""},
      {R"({"adbServerPort": -1})", "policy: adbServerPort must be 1-65535 (or absent)"},
      {R"({"adbServerPort": 65536})", "policy: adbServerPort must be 1-65535 (or absent)"},
      {R"({"adbServerPort": 65535})", ""},
      {R"({"tier": "fullcontrol"})",
       "policy: tier FullControl cannot be written; FullControl is the time box fullControlSince/fullControlUntil"},
      {R"({"tier": "Qa Tablet"})", R"(policy: tier "Qa Tablet" is not a plain name)"},
      {R"({"tier": "Tier2"})", R"(policy: tier "Tier2" is not a plain name)"},
      {R"({"tier": "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefg"})",
       R"(policy: tier "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefg" is not a plain name)"},
      {R"({"tier": ""})", ""},
      {R"({"fullControlSince": "2025-06-01T12:00:00Z"})", "policy: fullControlSince and fullControlUntil go together"},
      {R"({"fullControlUntil": "2025-06-01T12:00:00Z"})", "policy: fullControlSince and fullControlUntil go together"},
      {R"({"fullControlSince": "noon", "fullControlUntil": "2025-06-01T12:00:00Z"})",
       R"(policy: fullControlSince: parsing time "noon"*)"},
      {R"({"fullControlSince": "2025-06-01T12:00:00Z", "fullControlUntil": "2025-06-01T12:00:00Z"})",
       "policy: fullControlUntil must be after fullControlSince"},
      {R"({"fullControlSince": "2025-06-01T12:00:00Z", "fullControlUntil": "2025-06-02T12:00:00Z"})", ""},
      {R"({"fullControlSince": "2025-06-01T12:00:00Z", "fullControlUntil": "2025-06-02T12:00:01Z"})",
       "policy: a FullControl time box is at most 24h0m0s"},
      // The offset counts: 14:00+02:00 is 12:00Z, so this box is 24 hours.
      {R"({"fullControlSince": "2025-06-01T14:00:00+02:00", "fullControlUntil": "2025-06-02T12:00:00Z"})", ""},
      // The first failing rule wins.
      {R"({"maxFps": 99, "capabilities": ["nope"], "tier": "x y"})", R"(policy: unknown capability "nope")"},
  };
  for (const Case& c : cases) {
    auto p = json::Decode<Policy>(c.json);
    ASSERT_TRUE(p) << c.json << ": " << p.error().Message();
    Status st = p->Validate();
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.json << ": " << st.error().Message();
    } else if (c.want.back() == '*') {
      ASSERT_FALSE(st) << c.json;
      EXPECT_THAT(st.error().Message(), StartsWith(c.want.substr(0, c.want.size() - 1))) << c.json;
    } else {
      ASSERT_FALSE(st) << c.json;
      EXPECT_EQ(st.error().Message(), c.want) << c.json;
    }
  }
}

TEST(PolicyEncode, FileForm) {
  Policy p;
  p.capabilities = {"screen"};
  p.fileRoots = StringList::Empty();
  p.denyCommands = {"a<b"};
  p.attended = true;
  p.maxFps = 8;
  // Unset lists are null, empty ones [], zero optional fields left out, no
  // trailing newline.
  EXPECT_EQ(p.Encode(), R"({
  "capabilities": [
    "screen"
  ],
  "fileRoots": [],
  "readOnlyRoots": null,
  "denyCommands": [
    "a\u003cb"
  ],
  "attended": true,
  "maxFps": 8
})");

  p.allowCommands = {"adb devices$"};
  p.tier = "QaTablet";
  p.adbServerPort = 5038;
  p.auditLog = true;
  p.fullControlSince = "2025-06-01T12:00:00Z";
  p.fullControlUntil = "2025-06-01T16:00:00Z";
  EXPECT_THAT(p.Encode(), HasSubstr(R"(
  "allowCommands": [
    "adb devices$"
  ],
  "attended": true,
  "maxFps": 8,
  "tier": "QaTablet",
  "adbServerPort": 5038,
  "auditLog": true,
  "fullControlSince": "2025-06-01T12:00:00Z",
  "fullControlUntil": "2025-06-01T16:00:00Z"
})"));
}

TEST_F(PolicyFile, SaveRoundTripsAndIsPrivate) {
  Policy p = Default(false);
  p.readOnlyRoots = StringList();
  p.adbServerPort = 0;
  p.tier = "Lab";
  ASSERT_TRUE(p.Save(path_));
  auto info = fs::Stat(path_);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Perm(), 0600u);
  auto bytes = fs::ReadFile(path_);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->find("adbServerPort"), std::string::npos);
  EXPECT_NE(bytes->back(), '\n');
  auto back = Load(path_);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->Encode(), *bytes);
  EXPECT_TRUE(back->readOnlyRoots.IsNull());
  EXPECT_FALSE(back->capabilities.IsNull());
  auto names = fs::ReadDirNames(dir_.Path());
  ASSERT_TRUE(names);
  EXPECT_THAT(*names, ElementsAre("policy.json"));
}

TEST_F(PolicyFile, SaveRefusesAnInvalidPolicyAndWritesNothing) {
  Write("{\"tier\": \"Old\"}");
  Policy p = Default(true);
  p.maxFps = 31;
  auto st = p.Save(path_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "policy: maxFps must be 0-30");
  EXPECT_EQ(*fs::ReadFile(path_), "{\"tier\": \"Old\"}");
}

// A save whose write fails half-way (here: the file-size limit cuts the
// temporary) must leave the previous policy whole and no stray file.
TEST_F(PolicyFile, SaveThatFailsMidwayKeepsTheOldFile) {
  Policy old = Default(true);
  ASSERT_TRUE(old.Save(path_));
  const std::string before = *fs::ReadFile(path_);
  Policy big = Default(true);
  big.denyCommands = StringList(std::vector<std::string>(200, "dangerous-pattern"));
  ASSERT_GT(big.Encode().size(), 2048u);

  EXPECT_EXIT(
      {
        ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit lim {};
        lim.rlim_cur = lim.rlim_max = 1024;
        ::setrlimit(RLIMIT_FSIZE, &lim);
        _exit(big.Save(path_) ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");

  EXPECT_EQ(*fs::ReadFile(path_), before);
  auto names = fs::ReadDirNames(dir_.Path());
  ASSERT_TRUE(names);
  EXPECT_THAT(*names, ElementsAre("policy.json"));
  EXPECT_TRUE(Load(path_));
}

TEST(PolicyCapabilities, AllowsAndEffective) {
  const std::vector<std::string> offered = {"screen", "shell", "screen"};
  Policy p;
  p.capabilities = {"screen"};
  EXPECT_THAT(p.Effective(offered), ElementsAre("screen", "screen"));
  EXPECT_TRUE(p.Allows("screen", offered));
  EXPECT_FALSE(p.Allows("shell", offered));
  // What the caller cannot serve is never allowed, even by an empty list.
  p.capabilities = StringList::Empty();
  EXPECT_FALSE(p.Allows("files", offered));
  EXPECT_THAT(p.Effective(offered), ElementsAre("screen", "shell", "screen"));
  // Comparisons are exact.
  EXPECT_FALSE(p.Allows("Screen", offered));
  p.capabilities = {"files"};
  EXPECT_TRUE(p.Effective(offered).empty());

  EXPECT_FALSE(p.RestrictsCommands());
  p.allowCommands = {"adb"};
  EXPECT_TRUE(p.RestrictsCommands());
}

}  // namespace
}  // namespace hv::machine::policy
