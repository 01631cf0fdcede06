#include "tools/havelo-machine/internal/browserfiles/browserfiles.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/crypto/crypto.h"
#include "base/fs/fd.h"
#include "base/fs/fs.h"
#include "base/fs/path.h"
#include "base/json/build.h"
#include "base/json/json.h"
#include "testing/support/temp_dir.h"

namespace hv::machine::browserfiles {
namespace {

// The request writer may find the reader gone; it gets EPIPE, not a signal.
const bool kSigpipeIgnored = [] {
  ::signal(SIGPIPE, SIG_IGN);
  return true;
}();

class BrowserFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.Path().empty());
    base_ = *fs::RealPath(tmp_.Path());
    root_ = base_ + "/root";
    ASSERT_EQ(::mkdir(root_.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((base_ + "/outside").c_str(), 0755), 0);
    Put("/outside/secret.txt", "secret");
  }

  void Put(const std::string& rel, const std::string& data) {
    ASSERT_TRUE(fs::WriteFileAtomic(base_ + rel, data, 0644).has_value()) << rel;
  }
  void Link(const std::string& target, const std::string& rel) {
    ASSERT_EQ(::symlink(target.c_str(), (base_ + rel).c_str()), 0) << rel;
  }
  // The answer as JSON text, or the error's text.
  std::string Ask(const std::string& action, const std::string& path, const std::string& b64 = "") {
    auto answer = Apply(Request{root_, action, path, b64});
    return answer ? json::Write(*answer) : answer.error().Message();
  }

  // Runs the command on `input` through a pipe; returns what it wrote, or
  // the error's text when it failed.
  std::string RunOn(const std::string& input) {
    int in[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    std::thread writer([&] {
      (void)fs::WriteAll(in[1], input, "pipe");
      ::close(in[1]);
    });
    fs::Fd out(::memfd_create("answer", MFD_CLOEXEC));
    Status st = browserfiles::Run(in[0], out.Get());
    ::close(in[0]);  // a writer still blocked on what was not read fails
    writer.join();
    std::string written(1 << 20, '\0');
    ssize_t n = ::pread(out.Get(), written.data(), written.size(), 0);
    written.resize(n > 0 ? static_cast<size_t>(n) : 0);
    if (!st) {
      EXPECT_EQ(written, "") << "nothing is written on failure";
      return st.error().Message();
    }
    return written;
  }

  testsupport::TempDir tmp_{"hv-bfiles"};
  std::string base_, root_;
};

TEST_F(BrowserFilesTest, ListReadWrite) {
  Put("/root/a.txt", "hello");
  ASSERT_EQ(::mkdir((root_ + "/sub").c_str(), 0755), 0);
  Link("a.txt", "/root/alias");
  EXPECT_EQ(Ask("list", "sub"), "[]");
  std::string listing = Ask("list", ".");
  for (const char* want : {R"({"name":"a.txt","directory":false,"symlink":false})",
                           R"({"name":"sub","directory":true,"symlink":false})",
                           R"({"name":"alias","directory":false,"symlink":true})"}) {
    EXPECT_NE(listing.find(want), std::string::npos) << listing;
  }
  EXPECT_EQ(Ask("read", "a.txt"), R"({"base64":"aGVsbG8=","size":5})");
  // A link that stays inside the folder is followed.
  EXPECT_EQ(Ask("read", "alias"), R"({"base64":"aGVsbG8=","size":5})");
  EXPECT_EQ(Ask("read", "sub/../a.txt"), R"({"base64":"aGVsbG8=","size":5})");

  EXPECT_EQ(Ask("write", "sub/new.bin", "AAEC/w=="), R"({"size":4,"created":true})");
  EXPECT_EQ(*fs::ReadFile(root_ + "/sub/new.bin"), std::string("\x00\x01\x02\xff", 4));
  EXPECT_EQ(fs::Stat(root_ + "/sub/new.bin")->Perm() & 0700, 0600u);
  EXPECT_EQ(fs::Stat(root_ + "/sub/new.bin")->Perm() & 0077, 0u);
  EXPECT_EQ(Ask("write", "empty", ""), R"({"size":0,"created":true})");
}

// The kernel fails a walk that takes a ".." step (EAGAIN) when anything on
// the system was renamed or mounted since the walk began; a busy machine
// renames all the time. The loop goes on until the bare call has failed so
// a number of times, so the reads beside it met the same race.
TEST_F(BrowserFilesTest, DotDotInsideHoldsWhileFilesAreRenamedElsewhere) {
  ASSERT_NO_FATAL_FAILURE(Put("/root/a.txt", "hello"));
  ASSERT_EQ(::mkdir((root_ + "/sub").c_str(), 0755), 0);
  ASSERT_NO_FATAL_FAILURE(Put("/outside/x", ""));
  fs::Fd root(::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(root);
  std::atomic<bool> stop{false};
  std::thread renamer([&] {
    std::string from = base_ + "/outside/x", to = base_ + "/outside/y";
    while (!stop) {
      (void)::rename(from.c_str(), to.c_str());
      std::swap(from, to);
    }
  });
  const std::string want = R"({"base64":"aGVsbG8=","size":5})";
  int spoiled = 0, refused = 0;
  std::string firstWrong;
  for (int i = 0; i < 2000 && (i < 1000 || spoiled < 5); i++) {
    struct open_how how {};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH;
    long fd = ::syscall(SYS_openat2, root.Get(), "sub/../a.txt", &how, sizeof how);
    if (fd >= 0) ::close(static_cast<int>(fd));
    if (fd < 0 && errno == EAGAIN) spoiled++;
    if (std::string got = Ask("read", "sub/../a.txt"); got != want && refused++ == 0) firstWrong = got;
  }
  stop = true;
  renamer.join();
  EXPECT_EQ(refused, 0) << firstWrong;
  if (spoiled < 5) GTEST_SKIP() << "the renames spoiled only " << spoiled << " bare walks";
}

TEST_F(BrowserFilesTest, Refusals) {
  Put("/root/a.txt", "hello");
  ASSERT_EQ(::mkdir((root_ + "/sub").c_str(), 0755), 0);
  Link(base_ + "/outside/secret.txt", "/root/out");
  Link("../outside/secret.txt", "/root/relout");
  Link(root_ + "/a.txt", "/root/absin");  // absolute, even though it points inside
  ASSERT_EQ(::mkfifo((root_ + "/fifo").c_str(), 0600), 0);
  struct Case {
    const char* action;
    const char* path;
    const char* base64;
  } cases[] = {
      {"read", "out", ""}, {"read", "relout", ""}, {"read", "absin", ""}, {"read", "sub", ""},
      {"read", "fifo", ""}, {"read", "missing", ""}, {"list", "a.txt", ""}, {"list", "missing", ""},
      {"write", "a.txt", "eHg="},          // exists: never replaced
      {"write", "nosuch/x", "eHg="},       // parent must exist
      {"write", "out", "eHg="},            // a link in the final place is not followed
      {"write", "b.txt", "eHg"},           // padding missing
      {"write", "c.txt", "eHl="},          // non-zero bits after the last byte
      {"write", "d.txt", "eH g="},         // not the alphabet
      {"write", "e\\f", "eHg="},          // a backslash is refused, not a plain character
      {"delete", "a.txt", ""}, {"LIST", ".", ""}, {"", ".", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Ask(c.action, c.path, c.base64), "folder_action_refused") << c.action << " " << c.path;
  }
  EXPECT_EQ(*fs::ReadFile(root_ + "/a.txt"), "hello");
  EXPECT_EQ(*fs::ReadFile(base_ + "/outside/secret.txt"), "secret");
  for (const char* name : {"b.txt", "c.txt", "d.txt", "e\\f", "nosuch"}) EXPECT_FALSE(fs::Exists(root_ + "/" + name));
  auto noRoot = Apply(Request{"", "list", ".", ""});
  EXPECT_TRUE(IsExactly(noRoot.error(), ErrFolderActionRefused));
  EXPECT_FALSE(Apply(Request{base_ + "/missing", "list", ".", ""}).has_value());
}

TEST_F(BrowserFilesTest, Limits) {
  // 100 entries list, 101 refuse.
  ASSERT_EQ(::mkdir((root_ + "/many").c_str(), 0755), 0);
  for (int i = 0; i < 100; i++) Put("/root/many/f" + std::to_string(i), "");
  auto hundred = Apply(Request{root_, "list", "many", ""});
  ASSERT_TRUE(hundred.has_value());
  EXPECT_EQ(hundred->Items().size(), 100u);
  Put("/root/many/f100", "");
  EXPECT_EQ(Ask("list", "many"), "folder_action_refused");

  // A file of exactly the limit reads; one byte more refuses, also to write.
  const std::string full(kMaxFileBytes, 'x');
  Put("/root/full", full);
  Put("/root/over", full + "y");
  EXPECT_EQ(Ask("read", "full"), json::Write(json::Obj({{"base64", json::Str(crypto::Base64Encode(full))},
                                                        {"size", json::Value::Int(kMaxFileBytes)}})));
  EXPECT_EQ(Ask("read", "over"), "folder_action_refused");
  EXPECT_EQ(Ask("write", "w-full", crypto::Base64Encode(full)), R"({"size":262144,"created":true})");
  EXPECT_EQ(Ask("write", "w-over", crypto::Base64Encode(full + "y")), "folder_action_refused");
  EXPECT_FALSE(fs::Exists(root_ + "/w-over"));
}

TEST_F(BrowserFilesTest, RunReadsOneRequest) {
  Put("/root/a.txt", "hello");
  const std::string answer = "{\"base64\":\"aGVsbG8=\",\"size\":5}\n";
  struct Case {
    std::string input;
    std::string want;
  } cases[] = {
      {R"({"root":")" + root_ + R"(","action":"read","path":"a.txt"})", answer},
      // Keys in any case; what follows the first value is not read.
      {R"({"ROOT":")" + root_ + R"(","Action":"read","pAth":"a.txt","base64":""} trailing junk)", answer},
      {R"({"root":")" + root_ + R"(","action":"read","path":"a.txt","mode":"0644"})", "folder_action_refused"},
      {R"({"root":")" + root_ + R"(","action":"read","path":"a\u0000.txt"})", "folder_action_refused"},
      {R"({"root":")" + root_ + R"(","action":"read","path":5})", "folder_action_refused"},
      {R"({"root":")" + root_ + R"(","action":"read")", "folder_action_refused"},
      {"", "folder_action_refused"},
      {"null", "folder_action_refused"},
      {"[]", "folder_action_refused"},
  };
  for (const auto& c : cases) EXPECT_EQ(RunOn(c.input), c.want) << c.input;

  // Input is read only up to the limit: a request cut there is refused,
  // one that ends before it is answered whatever follows.
  const std::string big(kMaxFileBytes, 'x');
  const std::string write = R"({"root":")" + root_ + R"(","action":"write","path":"big","base64":")";
  std::string cut = write + crypto::Base64Encode(big + big) + "\"}";
  ASSERT_GT(cut.size(), kMaxRequestBytes);
  EXPECT_EQ(RunOn(cut), "folder_action_refused");
  EXPECT_FALSE(fs::Exists(root_ + "/big"));
  std::string fits = write + crypto::Base64Encode(big) + "\"}";
  fits.resize(kMaxRequestBytes + 100000, ' ');
  EXPECT_EQ(RunOn(fits), "{\"size\":262144,\"created\":true}\n");
}

TEST_F(BrowserFilesTest, RunAnswersWithoutWaitingForTheInputToClose) {
  Put("/root/a.txt", "hello");
  int in[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  const std::string request = R"({"root":")" + root_ + R"(","action":"read","path":"a.txt"})";
  ASSERT_TRUE(fs::WriteAll(in[1], request, "pipe").has_value());
  fs::Fd out(::memfd_create("answer", MFD_CLOEXEC));
  std::atomic<bool> closed{false};
  // Closes the input after a long while, so that a reader which waits for
  // the end still finishes; it must not have needed to.
  std::thread closer([&] {
    for (int i = 0; i < 600; i++) {
      char c;
      if (::pread(out.Get(), &c, 1, 0) == 1) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    closed = true;
    ::close(in[1]);
  });
  ASSERT_TRUE(browserfiles::Run(in[0], out.Get()).has_value());
  closer.join();
  const bool waited = closed.load();
  if (!waited) ::close(in[1]);
  ::close(in[0]);
  EXPECT_FALSE(waited);
}

}  // namespace
}  // namespace hv::machine::browserfiles
