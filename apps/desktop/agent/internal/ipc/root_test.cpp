// As root: the desktop application (a helper program installed as a
// release tree under root-owned folders) connects with the owner token and
// is served as owner only when it was started the ordinary way from the
// pinned file; and a peer of another user is closed at accept.
#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "apps/desktop/agent/internal/ipc/test_support.h"
#include "apps/desktop/agent/internal/ownerid/ownerid.h"
#include "base/fs/path.h"
#include "base/proc/proc.h"

namespace hv::agentd::ipc {
namespace {

using namespace testsupport;

class RootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    char tmpl[] = "/var/lib/hv-ipc-root-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
    app_ = root_ + "/app/havelo";
    ASSERT_EQ(::mkdir((root_ + "/app").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((root_ + "/app/resources").c_str(), 0755), 0);
    ASSERT_TRUE(fs::WriteFileAtomic(root_ + "/app/resources/app.asar", "asar", 0644));
    Install(app_);
    auto v = ownerid::Verifier::New(app_, true);
    ASSERT_TRUE(v) << v.error().Message();
    verifier_ = std::move(*v);
    ServerOptions opts;
    opts.verifyOwner = [this](const net::Conn& c, const Peer& p) { return verifier_->Verify(c.Fd(), p.pid); };
    h_ = std::make_unique<Harness>(opts);
  }
  void TearDown() override {
    h_.reset();
    if (!root_.empty()) (void)fs::RemoveAll(root_);
  }

  // A fresh copy of the helper program at `path` (a new file, mode 0755).
  void Install(const std::string& path) {
    auto bytes = fs::ReadFile(HV_IPC_TEST_PEER);
    ASSERT_TRUE(bytes);
    ASSERT_TRUE(fs::WriteFileAtomic(path, *bytes, 0755));
  }

  struct Run {
    std::optional<proc::Process> p;
    net::Conn out;
    fs::Fd in;
  };
  Run Start(const std::string& program, std::vector<std::string> argv, std::vector<std::string> env = {}) {
    proc::Spec spec;
    spec.program = program;
    spec.argv = std::move(argv);
    spec.env = std::move(env);
    spec.inheritEnv = true;
    spec.stdIn = proc::Stream::Pipe();
    spec.stdOut = proc::Stream::Pipe();
    spec.stdErr = proc::Stream::Inherit(2);
    Run r;
    auto p = proc::Start(spec);
    EXPECT_TRUE(p) << p.error().Message();
    if (!p) return r;
    r.p.emplace(std::move(*p));
    r.out = net::Conn(std::move(r.p->StdOut()));
    r.in = std::move(r.p->StdIn());
    return r;
  }
  std::string Finish(Run& r) {
    auto line = r.out.ReadLine(rt::Background(), 1 << 16, Steady::now() + 60s);
    r.in.Close();
    if (r.p) (void)r.p->WaitFor(30s);
    return line ? *line : "no output: " + line.error().Message();
  }
  // The role the program at `program` gets, started with `extraArgs` and `env`.
  std::string RoleOf(const std::string& program, std::vector<std::string> extraArgs = {},
                     std::vector<std::string> env = {}) {
    std::vector<std::string> argv = {program, "owner", h_->sock, h_->ownerFile, "-"};
    argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
    Run r = Start(program, argv, std::move(env));
    return Finish(r);
  }
  std::string DemotedFor(const std::string& reason) {
    return "proved the owner token but is not the desktop app (ownerid: not the Havelo desktop app: " + reason +
           "): user role only";
  }

  static constexpr std::string_view kOwner = R"({"role":"owner"})";
  static constexpr std::string_view kUser = R"({"role":"user"})";
  std::string root_, app_;
  std::unique_ptr<ownerid::Verifier> verifier_;
  std::unique_ptr<Harness> h_;
};

TEST_F(RootTest, TheApplicationStartedPlainlyIsOwner) {
  EXPECT_EQ(RoleOf(app_), kOwner);
  // The daemon's own command line, from elsewhere, proves the same token.
  EXPECT_EQ(RoleOf(HV_IPC_TEST_PEER), kUser);
  EXPECT_TRUE(h_->AwaitLog(DemotedFor("the process runs a different executable than " + app_)));
}

TEST_F(RootTest, SteeredStartsAreUsers) {
  struct Case {
    std::vector<std::string> args, env;
    std::string reason;
  };
  const Case cases[] = {
      {{}, {"NODE_OPTIONS=--require /tmp/x.js"}, "started with NODE_OPTIONS set"},
      {{}, {"LD_LIBRARY_PATH=/nonexistent"}, "started with LD_LIBRARY_PATH set"},
      {{"--inspect=9229"}, {}, "started with a debugging switch"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RoleOf(app_, c.args, c.env), kUser) << c.reason;
    EXPECT_TRUE(h_->AwaitLog(DemotedFor(c.reason))) << c.reason;
  }
}

TEST_F(RootTest, TracedIsUser) {
  Run r = Start(app_, {app_, "owner", h_->sock, h_->ownerFile, "wait"});
  ASSERT_TRUE(r.p);
  ASSERT_EQ(::ptrace(PTRACE_SEIZE, r.p->Pid(), nullptr, nullptr), 0) << std::strerror(errno);
  ASSERT_TRUE(fs::WriteAll(r.in.Get(), "go\n", "stdin"));
  EXPECT_EQ(Finish(r), kUser);
  EXPECT_TRUE(h_->AwaitLog(DemotedFor("the process is being traced")));
}

TEST_F(RootTest, ACopyOrAReplacedFileIsNotTheApplication) {
  auto elsewhere = *fs::MkdirTemp("", "hv-copy-");
  Install(elsewhere + "/havelo");
  EXPECT_EQ(RoleOf(elsewhere + "/havelo"), kUser);
  (void)fs::RemoveAll(elsewhere);

  // Started from the pinned file, which is then replaced by a new one: the
  // process still runs the old file.
  Run r = Start(app_, {app_, "owner", h_->sock, h_->ownerFile, "wait"});
  ASSERT_TRUE(r.p);
  Install(app_);
  ASSERT_TRUE(fs::WriteAll(r.in.Get(), "go\n", "stdin"));
  EXPECT_EQ(Finish(r), kUser);
  EXPECT_TRUE(h_->AwaitLog(DemotedFor("the process runs a different executable than " + app_)));
}

TEST_F(RootTest, ChangedBeforeStartIsPinnedAgain) {
  // New content in place while the installation still passes: pinned anew.
  fs::Fd fd(::open(app_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  ASSERT_TRUE(fd);
  ASSERT_TRUE(fs::WriteAll(fd.Get(), std::string(1, '\0'), app_));
  fd.Close();
  EXPECT_EQ(RoleOf(app_), kOwner);
}

TEST_F(RootTest, AnotherUserIsClosedAtAccept) {
  // Let another user reach the socket for this test only.
  ASSERT_EQ(::chmod(h_->dir.c_str(), 0711), 0);
  ASSERT_EQ(::chmod(fs::Dir(h_->sock).c_str(), 0711), 0);
  ASSERT_EQ(::chmod(h_->sock.c_str(), 0666), 0);
  Run r = Start("/usr/bin/setpriv",
                {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", app_, "hello", h_->sock});
  EXPECT_EQ(Finish(r), "closed");
  EXPECT_TRUE(h_->AwaitLog("ipc: refused a connection: ipc: peer uid 65534 is not this user (0)"));
}

}  // namespace
}  // namespace hv::agentd::ipc
