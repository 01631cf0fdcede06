// selftest with the scripted desktop and accessibility backends, and the
// clipboard round trip over a scripted clipboard.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/fs/fs.h"
#include "base/fs/path.h"
#include "base/json/json.h"
#include "testing/support/temp_dir.h"
#include "tools/havelo-machine/internal/cli/cli.h"
#include "tools/havelo-machine/internal/agent/agent.h"
#include "tools/havelo-machine/internal/desktop/fake.h"
#include "tools/havelo-machine/internal/uitree/fake.h"

namespace hv::machine::cli {
namespace {

struct Out {
  std::string out, err;
  Status status;
};

class SelftestTest : public ::testing::Test {
 public:  // the cases of a table reach the fixture
  agent::Backends Fakes() {
    agent::Backends b;
    b.desktop = [this]() -> Result<std::shared_ptr<desktop::Desktop>> { return desk; };
    b.tree = [this]() -> Result<std::shared_ptr<uitree::Provider>> { return uiTree; };
    return b;
  }

  Out Run(std::vector<std::string> args, const agent::Backends& backends) {
    Out o;
    Invocation inv;
    inv.args = std::move(args);
    inv.io.out = [&o](std::string_view s) { o.out += s; };
    inv.io.err = [&o](std::string_view s) { o.err += s; };
    o.status = Selftest(inv, backends);
    return o;
  }

  uint32_t Mode(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }

  testsupport::TempDir tmp{"hv-selftest"};
  std::shared_ptr<desktop::FakeDesktop> desk = std::make_shared<desktop::FakeDesktop>();
  std::shared_ptr<uitree::FakeProvider> uiTree = std::make_shared<uitree::FakeProvider>();
};

TEST_F(SelftestTest, WritesBothFiles) {
  uiTree->answer.roots.resize(2);
  uiTree->answer.count = 17;
  const std::string dir = tmp.Path();
  auto r = Run({"--out", dir}, Fakes());
  ASSERT_TRUE(r.status.has_value()) << r.status.error().Message();
  const std::string png = fs::Join(dir, "selftest-screenshot.png");
  const std::string tree = fs::Join(dir, "selftest-uitree.json");
  EXPECT_EQ(r.out, "desktop: darwin, 1 display(s), locked=false\n"
                   "screenshot: ok 4x3 -> " + png + "\n"
                   "ui tree: ok ax, 2 application(s), 17 node(s) -> " + tree + "\n");
  EXPECT_EQ(fs::ReadFile(png).value_or("").substr(0, 8), "\x89PNG\r\n\x1a\n");
  json::WriteOptions indented;
  indented.indent = "  ";
  EXPECT_EQ(fs::ReadFile(tree).value_or(""), json::Write(json::ToValue(uiTree->answer), indented));
  EXPECT_EQ(Mode(png), 0600u);
  EXPECT_EQ(Mode(tree), 0600u);
  ASSERT_EQ(uiTree->Asked().size(), 1u);
  EXPECT_EQ(uiTree->Asked()[0].MaxDepth, 6);
  EXPECT_EQ(uiTree->Asked()[0].MaxNodes, 400);
  EXPECT_EQ(uiTree->Asked()[0].Window, "");
  EXPECT_FALSE(uiTree->Asked()[0].FocusedOnly);
  EXPECT_EQ(desk->Closes(), 1);
  EXPECT_EQ(uiTree->Closes(), 1);
}

TEST_F(SelftestTest, FailuresArePrintedAndNeverFail) {
  struct Case {
    const char* name;
    std::function<void(SelftestTest&)> setup;
    std::string out;  // DIR stands for the --out folder
    bool missingOut = false;
  };
  const Case cases[] = {
      {"no displays, locked",
       [](SelftestTest& t) {
         t.desk->failDisplays = hv::New("no display list");
         t.desk->locked = true;
         t.desk->kind = "linux";
       },
       "desktop: linux, 0 display(s), locked=true\nscreenshot: ok 4x3 -> DIR/selftest-screenshot.png\n"
       "ui tree: ok ax, 0 application(s), 0 node(s) -> DIR/selftest-uitree.json\n"},
      {"capture and snapshot fail",
       [](SelftestTest& t) {
         t.desk->fail = hv::New("no screen recording permission");
         t.uiTree->fail = hv::New("accessibility tree unavailable: not trusted");
       },
       // The backend's failure reaches its display list too.
       "desktop: darwin, 0 display(s), locked=false\nscreenshot: FAIL: no screen recording permission\n"
       "ui tree: FAIL: accessibility tree unavailable: not trusted\n"},
      {"--out missing", [](SelftestTest&) {}, "desktop: darwin, 1 display(s), locked=false\n", true},
      {"--out missing, snapshot fails", [](SelftestTest& t) { t.uiTree->fail = hv::New("denied"); },
       "desktop: darwin, 1 display(s), locked=false\nui tree: FAIL: denied\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    desk = std::make_shared<desktop::FakeDesktop>();
    uiTree = std::make_shared<uitree::FakeProvider>();
    c.setup(*this);
    testsupport::TempDir dir{"hv-selftest-out"};
    const std::string out = c.missingOut ? fs::Join(dir.Path(), "missing") : dir.Path();
    auto r = Run({"--out", out}, Fakes());
    EXPECT_TRUE(r.status.has_value());
    std::string want = c.out;
    for (size_t at; (at = want.find("DIR")) != std::string::npos;) want.replace(at, 3, out);
    EXPECT_EQ(r.out, want);
    if (c.missingOut) {
      EXPECT_EQ(fs::ReadDirNames(dir.Path()).value_or(std::vector<std::string>{"?"}).size(), 0u);
    }
  }
}

TEST_F(SelftestTest, WithoutABackendOnThisSystem) {
  const std::string deskErr = desktop::Open().error().Message();
  const std::string treeErr = uitree::Open().error().Message();
  auto r = Run({"--out", tmp.Path()}, agent::Backends{});
  EXPECT_TRUE(r.status.has_value());
  EXPECT_EQ(r.out, "desktop: FAIL: " + deskErr + "\nscreenshot: FAIL: " + deskErr + "\nui tree: FAIL: " + treeErr + "\n");

  auto clip = Run({"--clipboard"}, agent::Backends{});
  ASSERT_FALSE(clip.status.has_value());
  EXPECT_EQ(clip.status.error().Message(), deskErr);
  EXPECT_EQ(clip.out, "");

  auto bad = Run({"--bogus"}, agent::Backends{});
  ASSERT_FALSE(bad.status.has_value());
  ASSERT_NE(As<ExitStatus>(bad.status.error()), nullptr);
  EXPECT_EQ(As<ExitStatus>(bad.status.error())->status, 2);
}

TEST_F(SelftestTest, ClipboardLine) {
  const auto start = std::chrono::steady_clock::now();
  auto r = Run({"--clipboard", "--hold", "300ms"}, Fakes());
  ASSERT_TRUE(r.status.has_value()) << r.status.error().Message();
  // The written text stays served for the hold.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  auto v = json::Parse(r.out);
  ASSERT_TRUE(v.has_value()) << r.out;
  const std::string written = desk->clipboard;
  EXPECT_EQ(written.size(), 32u);
  EXPECT_TRUE(written.starts_with("havelo-selftest-"));
  EXPECT_EQ(r.out, R"({"clipboard":"ok","readExpected":false,"written":")" + written + "\"}\n");
  EXPECT_EQ(desk->Closes(), 1);

  desk->clipboard = "from another program";
  r = Run({"--clipboard", "--expect", "from another program"}, Fakes());
  ASSERT_TRUE(r.status.has_value()) << r.status.error().Message();
  EXPECT_TRUE(r.out.starts_with(R"({"clipboard":"ok","readExpected":true,"written":"havelo-selftest-)")) << r.out;
}

// A clipboard that holds `initial` until the `arrivesAt`-th read, then
// `later`.
struct Scripted {
  std::string initial, later;
  int arrivesAt = 0;  // 0: never
  std::optional<Error> readFails, writeFails, readBackFails;
  bool keeps = true;
  int reads = 0;
  std::string written;

  Clipboard Get() {
    return Clipboard{[this]() -> Result<std::string> {
                       reads++;
                       if (!written.empty()) {
                         if (readBackFails) return *readBackFails;
                         return keeps ? written : std::string("changed");
                       }
                       if (readFails) return *readFails;
                       return arrivesAt > 0 && reads >= arrivesAt ? later : initial;
                     },
                     [this](std::string_view t) -> Status {
                       if (writeFails) return *writeFails;
                       written = t;
                       return Ok();
                     }};
  }
};

TEST(ClipboardRoundTrip, WaitsForTheExpectedText) {
  {
    // Arrives at the fifth read, one second in.
    Scripted s{"old", "X", 5};
    const auto start = std::chrono::steady_clock::now();
    auto got = ClipboardRoundTrip(s.Get(), "X");
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
    EXPECT_EQ(*got, s.written);
    EXPECT_EQ(s.reads, 6);  // five waiting, one back
  }
  {
    // Never: nine reads, then the length in bytes of what it held.
    Scripted s{"\xC3\xA9t\xC3\xA9", "", 0};
    auto got = ClipboardRoundTrip(s.Get(), "X");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(),
              "the clipboard holds 5 character(s) that are not what was written before the test");
    EXPECT_EQ(s.reads, 9);
    EXPECT_EQ(s.written, "");
  }
  {
    // Without an expected text nothing is waited for.
    Scripted s{"anything", "", 0};
    auto got = ClipboardRoundTrip(s.Get(), "");
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(s.reads, 1);
  }
}

TEST(ClipboardRoundTrip, Failures) {
  struct Case {
    const char* name;
    std::function<void(Scripted&)> setup;
    std::string expected, want;
  };
  const Case cases[] = {
      {"read", [](Scripted& s) { s.readFails = hv::New("no pasteboard"); }, "X", "clipboard read: no pasteboard"},
      {"write", [](Scripted& s) { s.writeFails = hv::New("denied"); }, "", "clipboard write: denied"},
      {"read back", [](Scripted& s) { s.readBackFails = hv::New("gone"); }, "", "clipboard read back: gone"},
      {"not kept", [](Scripted& s) { s.keeps = false; }, "", "the clipboard did not keep what the agent wrote"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scripted s;
    c.setup(s);
    auto got = ClipboardRoundTrip(s.Get(), c.expected);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

}  // namespace
}  // namespace hv::machine::cli
