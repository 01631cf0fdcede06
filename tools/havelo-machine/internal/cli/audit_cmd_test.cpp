#include <gtest/gtest.h>
#include <unistd.h>

#include "base/fs/fs.h"
#include "base/fs/path.h"
#include "base/text/text.h"
#include "testing/support/stand_ins.h"
#include "testing/support/temp_dir.h"
#include "tools/havelo-machine/internal/cli/cmd_test_util.h"
#include "tools/havelo-machine/internal/audit/audit.h"

namespace hv::machine::cli {
namespace {

class AuditCmdTest : public ::testing::Test {
 protected:
  testutil::Ran Run(const std::vector<std::string>& args) const {
    return testutil::RunProgram(args, {"HAVELO_MACHINE_HOME=" + dir_});
  }

  // One entry per file: each entry moves the one before it into a
  // rotated file. The files in chain order.
  std::vector<std::string> Chain(const std::vector<std::string>& events) {
    EXPECT_TRUE(fs::MkdirPrivate(dir_).has_value());
    audit::Options opts;
    opts.rotateAt = 1;
    auto log = audit::Log::Open(live_, opts);
    EXPECT_TRUE(log.has_value());
    for (const std::string& event : events) {
      audit::Entry e;
      e.event = event;
      EXPECT_TRUE((*log)->Write(e).has_value());
    }
    EXPECT_TRUE((*log)->Close().has_value());
    std::vector<std::string> files = audit::AuditFiles(dir_);
    EXPECT_EQ(files.size(), events.size());
    return files;
  }

  // Two entries, the first in a rotated file; that file's path.
  std::string TwoFiles() { return Chain({"first", "second"}).front(); }

  testsupport::TempDir tmp_{"hv-audit-cmd"};
  std::string dir_ = fs::Join(tmp_.Path(), "state");
  std::string live_ = fs::Join(dir_, "audit.log");
};

TEST_F(AuditCmdTest, NoFiles) {
  auto text = Run({"audit", "verify"});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out, "Audit log intact: 0 line(s) in 0 file(s).\n");
  EXPECT_EQ(Run({"--json", "audit", "verify"}).out, R"({"files":[],"lines":0,"ok":true})"
                                                    "\n");
  EXPECT_EQ(Run({"audit", "path"}).out, live_ + "\n");
}

TEST_F(AuditCmdTest, IntactAcrossRotation) {
  // Two rotated files: the chain runs through them in name order.
  const std::vector<std::string> files = Chain({"first", "second", "third"});
  ASSERT_EQ(files.size(), 3u);
  ASSERT_EQ(files.back(), live_);
  auto text = Run({"audit", "verify"});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out, "Audit log intact: 3 line(s) in 3 file(s).\n");
  EXPECT_EQ(Run({"--json", "audit", "verify"}).out, R"({"files":[")" + files[0] + R"(",")" + files[1] + R"(",")" +
                                                        live_ + R"("],"lines":3,"ok":true})"
                                                                "\n");
}

TEST_F(AuditCmdTest, RotatedFileThatDoesNotChainIntoTheLiveOne) {
  const std::string rotated = TwoFiles();
  // The rotated line is changed but keeps its own link: that file still
  // reads as a chain, and the live file no longer follows it.
  auto data = fs::ReadFile(rotated);
  ASSERT_TRUE(data.has_value());
  const size_t at = data->find("\"first\"");
  ASSERT_NE(at, std::string::npos);
  data->replace(at, 7, "\"fixed\"");
  ASSERT_TRUE(fs::WriteFileAtomic(rotated, *data, 0600).has_value());

  const std::string reason = "line 1: the chain is broken (a line before it was changed, removed or inserted)";
  auto text = Run({"audit", "verify"});
  EXPECT_EQ(text.status, 6);
  EXPECT_EQ(text.out, "BROKEN: " + live_ + ": " + reason + "\n");
  EXPECT_EQ(text.err, "");
  auto json = Run({"--json", "audit", "verify"});
  EXPECT_EQ(json.status, 6);
  EXPECT_EQ(json.out, R"({"error":")" + reason + R"(","file":")" + live_ + R"(","ok":false})"
                                                                           "\n");
}

// What nobody wrote in the live log's place on purpose: the verification
// reports it instead of waiting on it, following it or calling the log
// intact without it.
TEST_F(AuditCmdTest, AnythingButARegularFileIsReported) {
  struct Case {
    std::string standIn;
    int status;
    std::string out, err;  // "PATH" stands for the live file's path
  } cases[] = {
      {"a fifo", 1, "", "havelo-machine: read PATH: not a regular file\n"},
      {"a link to /dev/zero", 1, "", "havelo-machine: open PATH: refusing to follow a symbolic link\n"},
      {"a link to nothing", 1, "", "havelo-machine: open PATH: refusing to follow a symbolic link\n"},
      {"200 MB", 6, "BROKEN: PATH: a line is longer than 4194304 bytes\n", ""},
      {"a folder", 1, "", "havelo-machine: read PATH: not a regular file\n"},
  };
  const testsupport::StandIn dangling{
      "a link to nothing", [](const std::string& p) { return ::symlink("missing", p.c_str()) == 0; }, ""};
  ASSERT_TRUE(fs::MkdirPrivate(dir_).has_value());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.standIn);
    auto k = c.standIn == dangling.name ? dangling : testsupport::StandInNamed(c.standIn);
    ASSERT_TRUE(k);
    ASSERT_TRUE(k->make(live_));
    auto at = [&](std::string text) {
      if (auto p = text.find("PATH"); p != std::string::npos) text.replace(p, 4, live_);
      return text;
    };
    auto r = Run({"audit", "verify"});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, at(c.out));
    EXPECT_EQ(r.err, at(c.err));
    ASSERT_TRUE(fs::RemoveAll(live_).has_value());
  }
}

TEST_F(AuditCmdTest, SubcommandBeforeTheStateDirectory) {
  // A directory this process cannot open: the word is judged first.
  ASSERT_TRUE(fs::MkdirPrivate(dir_).has_value());
  ASSERT_TRUE(fs::WriteFileAtomic(fs::Join(dir_, "password-storage"), "ready", 0600).has_value());
  for (std::vector<std::string> args : {std::vector<std::string>{"audit"}, {"audit", "check"}}) {
    auto r = Run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "havelo-machine: audit verify|path\n");
  }
  auto locked = Run({"audit", "verify"});
  EXPECT_EQ(locked.status, 1);
  EXPECT_EQ(locked.err, "havelo-machine: unlock password machine storage in Havelo first\n");
}

}  // namespace
}  // namespace hv::machine::cli
