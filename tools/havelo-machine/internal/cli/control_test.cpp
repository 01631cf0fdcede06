#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json/build.h"
#include "base/json/json.h"
#include "base/proc/proc.h"
#include "testing/support/kept_child.h"
#include "tools/havelo-machine/internal/cli/cli.h"
#include "tools/havelo-machine/internal/cli/cmd_fixture.h"
#include "tools/havelo-machine/internal/cli/fake_agent.h"
#include "tools/havelo-machine/internal/localctl/localctl.h"
#include "tools/havelo-machine/internal/policy/policy.h"

namespace hv::machine::cli {
namespace {

using testutil::AgentStatus;
using testutil::FakeAgent;
using testutil::MachineFixture;
using testutil::RunProgram;

class ControlTest : public MachineFixture {
 protected:
  void SetUp() override {
    MachineFixture::SetUp();
    machines_ = Enrolled(2);
    member_ = *Home().Member(machines_[1].orgId);
  }

  json::Value StatusJSON(int wantStatus = 0) {
    auto r = Run({"status", "--json"});
    EXPECT_EQ(r.status, wantStatus) << r.err;
    auto v = json::Parse(r.out);
    EXPECT_TRUE(v.has_value()) << r.out;
    return v ? *v : json::Value();
  }

  static const json::Value& At(const json::Value& v, std::initializer_list<std::string_view> path) {
    const json::Value* cur = &v;
    static const json::Value kNull{};
    for (std::string_view key : path) {
      if (cur == nullptr || !cur->IsObject()) return kNull;
      cur = cur->Find(key);
    }
    return cur ? *cur : kNull;
  }

  std::vector<hv::testing::MachineInfo> machines_;
  std::optional<state::Home> member_;
};

TEST_F(ControlTest, StatusOfTwoRunningAgents) {
  FakeAgent a(Home(), AgentStatus(true));
  FakeAgent b(*member_, AgentStatus(true, "QaTablet"));
  json::Value s = StatusJSON();
  const json::Value* list = s.Find("machines");
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->Items().size(), 2u);
  EXPECT_TRUE(At(s, {"online"}).AsBool());
  EXPECT_TRUE(At(s, {"running"}).AsBool());
  EXPECT_EQ(At(list->Items()[0], {"machineId"}).Text(), machines_[0].id);
  EXPECT_EQ(At(list->Items()[1], {"orgId"}).Text(), machines_[1].orgId);
  EXPECT_EQ(At(list->Items()[1], {"tier"}).Text(), "QaTablet");
  for (const auto& m : list->Items()) {
    EXPECT_TRUE(At(m, {"running"}).AsBool());
    EXPECT_EQ(At(m, {"service"}).Text(), "not installed");
    EXPECT_TRUE(At(m, {"lease"}).IsNull());
    EXPECT_TRUE(At(m, {"labels"}).IsNull());
    EXPECT_EQ(At(m, {"agentVersion"}).Text(), "0.2.47");
    EXPECT_FALSE(At(m, {"pausedByServer"}).AsBool());  // from the agent
  }

  // One agent offline: the whole computer is not online, still running.
  FakeAgent c(*member_, AgentStatus(false));
  s = StatusJSON();
  EXPECT_FALSE(At(s, {"online"}).AsBool());
  EXPECT_TRUE(At(s, {"running"}).AsBool());
  EXPECT_EQ(At(s, {"machines"}).Items()[1].Find("lastError")->Text(), "poll: connection refused");

  // The text form: the tier sentence, then the indented object.
  auto text = Run({"status"});
  EXPECT_EQ(text.out.rfind("Tier Standard.\n{\n  \"agentVersion\": \"0.2.47\",\n", 0), 0u) << text.out;
}

// The desktop daemon asks for this every few seconds: asking the agents on
// loopback maps neither the HTTPS stack nor libcrypto (the loader's trace
// of the libraries it maps names libc and neither of them).
TEST_F(ControlTest, StatusStartsLight) {
  FakeAgent a(Home(), AgentStatus(true));
  FakeAgent b(*member_, AgentStatus(true));
  auto r = Run({"status", "--json"}, "", {"LD_DEBUG=libs"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto v = json::Parse(r.out);
  ASSERT_TRUE(v.has_value()) << r.out;
  EXPECT_TRUE(At(*v, {"running"}).AsBool()) << r.out;
  EXPECT_NE(r.err.find("libc.so"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("libcurl"), std::string::npos);
  EXPECT_EQ(r.err.find("libcrypto"), std::string::npos);
}

TEST_F(ControlTest, StatusFromFilesWhenAgentsStopped) {
  FakeAgent a(Home(), AgentStatus(true));
  a.Stop();
  ASSERT_TRUE(Home().SetPaused(true, "lunch").has_value());
  ASSERT_TRUE(fs::WriteFileAtomic(Home().Path("policy.json"), "{not json", 0600).has_value());
  json::Value s = StatusJSON();
  EXPECT_FALSE(At(s, {"online"}).AsBool());
  EXPECT_FALSE(At(s, {"running"}).AsBool());
  for (const auto& m : At(s, {"machines"}).Items()) {
    EXPECT_FALSE(At(m, {"running"}).AsBool());
    EXPECT_FALSE(At(m, {"online"}).AsBool());
    EXPECT_TRUE(At(m, {"paused"}).AsBool());
    EXPECT_TRUE(At(m, {"pausedLocally"}).AsBool());
    EXPECT_EQ(At(m, {"tier"}).Text(), "");
    EXPECT_EQ(At(m, {"policyError"}).Text().rfind("policy.json: ", 0), 0u);
    EXPECT_EQ(At(m, {"name"}).Text(), "lab");
    EXPECT_EQ(At(m, {"url"}).Text(), svc_->URL());
  }
  // No tier, no sentence: the text output opens with the object.
  EXPECT_EQ(Run({"status"}).out.rfind("{\n", 0), 0u);

  // A configured full-control window shows from the file.
  policy::Policy p = policy::Default(true);
  p.fullControlSince = "2020-01-01T00:00:00Z";
  p.fullControlUntil = "2020-01-01T04:00:00Z";
  ASSERT_TRUE(p.Save(Home().Path("policy.json")).has_value());
  s = StatusJSON();
  EXPECT_EQ(At(s, {"fullControlUntil"}).Text(), "2020-01-01T04:00:00Z");
  EXPECT_FALSE(At(s, {"fullControlInactive"}).Text().empty());
}

TEST_F(ControlTest, StatusNotPaired) {
  testsupport::TempDir other("hv-empty");
  auto text = RunProgram({"status"}, {"HAVELO_MACHINE_HOME=" + other.Path()});
  EXPECT_EQ(text.status, 0);
  EXPECT_EQ(text.out, "Not paired.\n");
  auto j = RunProgram({"status", "--json"}, {"HAVELO_MACHINE_HOME=" + other.Path()});
  EXPECT_EQ(j.out, "{\"paired\":false}\n");
}

TEST_F(ControlTest, PauseAndResumeTellEveryAgent) {
  FakeAgent a(Home(), AgentStatus(true));
  FakeAgent b(*member_, AgentStatus(true));
  auto p = Run({"pause", "--reason", "lunch"});
  ASSERT_EQ(p.status, 0) << p.err;
  EXPECT_EQ(p.out, "Paused: every command is refused until `havelo-machine resume`.\n");
  EXPECT_TRUE(fs::ReadFile(Home().Path("paused")).value_or("").find("lunch") != std::string::npos);
  EXPECT_EQ(a.Calls(), std::vector<std::string>{"pause:lunch"});
  EXPECT_EQ(b.Calls(), std::vector<std::string>{"pause:lunch"});

  auto r = Run({"resume", "--json"});
  EXPECT_EQ(r.out, "{\"ok\":true,\"paused\":false}\n");
  EXPECT_FALSE(Home().Paused());
  EXPECT_EQ(b.Calls().back(), "resume");

  // One agent refusing: every agent is still told, the marker stays, the
  // first failure is reported.
  a.Fail(true);
  auto failed = Run({"pause", "--json"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.out,
            R"({"error":{"code":"failed","message":"remote helper control failed: local control: http 500: busy"}})" "\n");
  EXPECT_EQ(b.Calls().back(), "pause:paused from the command line");
  EXPECT_TRUE(Home().Paused());

  // A stopped agent's control.json names a closed port.
  a.Stop();
  auto stopped = Run({"resume"});
  EXPECT_EQ(stopped.status, 1);
  EXPECT_EQ(stopped.err, "havelo-machine: remote helper control failed: the havelo-machine agent is not running\n");
  EXPECT_EQ(b.Calls().back(), "resume");

  EXPECT_EQ(Run({"pause", "--bogus"}).status, 2);
}

// The identity of a process of ours that has ended.
proc::Identity EndedProcess() {
  proc::Spec spec;
  spec.program = "/bin/cat";
  spec.stdIn = proc::Stream::Pipe();
  auto cat = proc::Start(spec);
  EXPECT_TRUE(cat.has_value());
  if (!cat) return {};
  auto id = proc::IdentityOf(cat->Pid());
  EXPECT_TRUE(id.has_value());
  cat->StdIn().Close();
  EXPECT_TRUE(cat->Wait().has_value());
  return id.value_or(proc::Identity{});
}

// A listener of another user's on a port of the system's choosing, in a
// child process of that user. Root only.
class OtherUsersListener {
 public:
  static constexpr int kFd = 200;  // where the child keeps it

  OtherUsersListener()
      : child_(
            [] {
              const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
              sockaddr_in sa{};
              sa.sin_family = AF_INET;
              sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
              return fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
                     ::listen(fd, 16) == 0 && ::dup2(fd, kFd) == kFd;
            },
            65534) {
    if (!child_.Made()) return;
    // Our own descriptor of the child's listener: root may take it.
    fs::Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, child_.Pid(), 0)));
    if (pidfd) fd_ = fs::Fd(static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd.Get(), kFd, 0)));
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (fd_ && ::getsockname(fd_.Get(), reinterpret_cast<sockaddr*>(&sa), &len) == 0)
      port_ = ntohs(sa.sin_port);
  }

  int Port() const { return port_; }
  // Whether a connection waits to be accepted.
  bool Called() const {
    pollfd p{fd_.Get(), POLLIN, 0};
    return ::poll(&p, 1, 0) != 0;
  }

 private:
  testsupport::KeptChild child_;
  fs::Fd fd_;
  int port_ = 0;
};

// A control.json whose agent has stopped is never called, whoever has its
// process's id, the run lock or the port since. Here the port is still
// served, by an agent of this process, which also holds the run lock.
TEST_F(ControlTest, AStoppedAgentsFileReachesNobody) {
  const bool root = ::geteuid() == 0;
  auto self = proc::IdentityOf(::getpid());
  ASSERT_TRUE(self.has_value()) << self.error().Message();
  const proc::Identity ended = EndedProcess();
  std::optional<OtherUsersListener> other;
  if (root) {
    other.emplace();
    ASSERT_NE(other->Port(), 0);
  }
  const struct {
    const char* name;
    proc::Identity writer;  // what the file names
    bool otherUsersPort;    // the file names the port another user listens on
  } cases[] = {
      {"its process has ended", ended, false},
      {"its process's id is this process's now", {self->pid, self->start - 1, self->boot}, false},
      {"it is an earlier boot's", {self->pid, self->start, "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"}, false},
      {"an earlier version wrote it, naming the process by id alone", {self->pid, 0, ""}, false},
      {"its process has ended and another user listens on its port", ended, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.otherUsersPort && !root) continue;  // needs root: another user listens
    FakeAgent a(Home(), AgentStatus(true));
    auto info = localctl::ReadInfo(Home().Path("control.json"));
    ASSERT_TRUE(info.has_value());
    info->pid = c.writer.pid;
    info->start = c.writer.start;
    info->boot = c.writer.boot;
    if (c.otherUsersPort) info->addr = "127.0.0.1:" + std::to_string(other->Port());
    ASSERT_TRUE(localctl::WriteInfo(Home().Path("control.json"), *info).has_value());
    json::Value s = StatusJSON();
    EXPECT_FALSE(At(s, {"running"}).AsBool());
    ASSERT_FALSE(At(s, {"machines"}).Items().empty());
    EXPECT_FALSE(At(s, {"machines"}).Items()[0].Find("running")->AsBool());
    for (std::string word : {"pause", "resume", "quiesce", "stop-commands"}) {
      auto r = Run({word});
      EXPECT_EQ(r.status, 1) << word;
      EXPECT_EQ(r.err, "havelo-machine: remote helper control failed: the havelo-machine agent is not running\n")
          << word;
    }
    EXPECT_EQ(a.Calls(), std::vector<std::string>{});
    if (c.otherUsersPort) EXPECT_FALSE(other->Called());
  }
}

// A running agent is reached whoever owns the lock file of its folder: one
// that another user's earlier run left keeps that owner.
TEST_F(ControlTest, ARunningAgentIsReachedWhoeverOwnsItsLockFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the lock file becomes another user's";
  FakeAgent a(Home(), AgentStatus(true));
  ASSERT_EQ(::chown(Home().RunLockPath().c_str(), 65534, 65534), 0);
  json::Value s = StatusJSON();
  EXPECT_TRUE(At(s, {"machines"}).Items()[0].Find("running")->AsBool());
  auto r = Run({"pause", "--json", "--reason", "lunch"});
  EXPECT_EQ(r.out, "{\"ok\":true,\"paused\":true}\n") << r.err;
  EXPECT_EQ(a.Calls(), std::vector<std::string>{"pause:lunch"});
}

// An agent process that its own user cannot inspect (undumpable, as a
// setuid or file-capability install or prctl makes it: its /proc files but
// stat become root's) reads as running to that user, and the person's
// controls reach it. The process here shares this process's hold of the
// run lock; the port is served by this process.
TEST_F(ControlTest, AnAgentItsOwnUserCannotInspectIsReached) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the agent and the asker become another user";
  constexpr uid_t kNobody = 65534;
  FakeAgent a(Home(), AgentStatus(true));
  testsupport::KeptChild agent([] { return ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0; }, kNobody);
  ASSERT_TRUE(agent.Made());
  auto id = proc::IdentityOf(agent.Pid());
  ASSERT_TRUE(id.has_value()) << id.error().Message();
  auto info = localctl::ReadInfo(Home().Path("control.json"));
  ASSERT_TRUE(info.has_value());
  info->pid = id->pid;
  info->start = id->start;
  ASSERT_TRUE(localctl::WriteInfo(Home().Path("control.json"), *info).has_value());
  // The whole installation is that user's.
  for (const std::string& dir : {tmp_.Path(), bin_}) ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  ASSERT_EQ(::chown(dir_.c_str(), kNobody, kNobody), 0);
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir_)) {
    ASSERT_EQ(::lchown(e.path().c_str(), kNobody, kNobody), 0) << e.path();
  }
  auto asNobody = [&](std::vector<std::string> args) {
    proc::Spec spec;
    spec.program = "/usr/bin/setpriv";
    spec.argv = {spec.program, "--reuid=65534", "--regid=65534", "--clear-groups", HV_HAVELO_MACHINE};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.env = Env();
    auto r = proc::Run(rt::WithTimeout(rt::Background(), std::chrono::seconds(60)).first, spec, "");
    return r ? r->stdOut + r->stdErr : r.error().Message();
  };
  struct ::stat fds {};
  ASSERT_EQ(::stat(("/proc/" + std::to_string(agent.Pid()) + "/fd").c_str(), &fds), 0);
  ASSERT_EQ(fds.st_uid, 0u) << "its user may read its descriptors";

  auto s = json::Parse(asNobody({"status", "--json"}));
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE(At(*s, {"machines"}).Items()[0].Find("running")->AsBool()) << json::Write(*s);
  EXPECT_EQ(asNobody({"pause", "--json", "--reason", "lunch"}), "{\"ok\":true,\"paused\":true}\n");
  EXPECT_EQ(a.Calls(), std::vector<std::string>{"pause:lunch"});
}

// Once connected, nothing is sent when the file read before is gone or
// another's by then: the agent removes it before it lets go of its port,
// so the port may be anyone's. The file changes here after it was read
// and found live, so only the check made once connected can refuse.
TEST_F(ControlTest, NothingIsSentWhenTheFileChangedMeanwhile) {
  const struct {
    const char* name;
    bool replace;  // another run's file in its place; else none
  } cases[] = {{"the file is gone", false}, {"another run's file is in its place", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAgent a(Home(), AgentStatus(true));
    auto ctl = ReadCtl(Home());
    ASSERT_TRUE(ctl.has_value());
    ASSERT_TRUE(ctl->live);
    if (c.replace) {
      localctl::Info next = ctl->info;
      next.secret = std::string(64, 'b');
      ASSERT_TRUE(localctl::WriteInfo(ctl->file, next).has_value());
    } else {
      ASSERT_TRUE(fs::Remove(ctl->file).has_value());
    }
    auto called = CallCtl(*ctl, "POST", "/v1/pause", json::Obj({{"reason", json::Str("lunch")}}));
    ASSERT_FALSE(called.has_value());
    EXPECT_TRUE(IsExactly(called.error(), localctl::ErrNotRunning)) << called.error().Message();
    EXPECT_EQ(a.Calls(), std::vector<std::string>{});
  }
}

TEST_F(ControlTest, QuiesceAndStopCommands) {
  auto none = Run({"quiesce", "--json"});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, "{\"ok\":true,\"quiesced\":true,\"running\":false}\n");
  EXPECT_EQ(Run({"stop-commands"}).out, "The agent is not running; nothing to stop.\n");

  FakeAgent b(*member_, AgentStatus(true));
  EXPECT_EQ(Run({"quiesce"}).out, "Stopped the programs started remotely on this computer.\n");
  EXPECT_EQ(Run({"stop-commands", "--json"}).out, "{\"ok\":true,\"running\":true,\"stopped\":true}\n");
  EXPECT_EQ(Run({"stop-commands"}).out,
            "Stopped the commands running remotely on this computer (including open terminals); programs it "
            "launched stay open.\n");
  EXPECT_EQ(b.Calls(), (std::vector<std::string>{"quiesce", "stop-commands", "stop-commands"}));

  // A home whose configuration is gone still reaches its own agent.
  testsupport::TempDir bare("hv-bare");
  auto home = state::Open(bare.Path(), state::Environment(Plain(), -1));
  ASSERT_TRUE(home.has_value());
  FakeAgent lone(*home, AgentStatus(true));
  auto r = RunProgram({"quiesce", "--json"}, {"HAVELO_MACHINE_HOME=" + bare.Path()});
  EXPECT_EQ(r.out, "{\"ok\":true,\"quiesced\":true,\"running\":true}\n");
}

TEST_F(ControlTest, ReleaseAddsUpEveryOrganization) {
  svc_->SetLeases(machines_[0].id, hv::testing::LeasesMode::Explicit, {{.id = "l1"}, {.id = "l2"}});
  svc_->SetLeases(machines_[1].id, hv::testing::LeasesMode::Explicit, {{.id = "l3"}});
  auto r = Run({"release"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Ended 3 lease(s): nobody controls this computer now.\n");
  EXPECT_EQ(svc_->Requests("leases/end").size(), 2u);
  EXPECT_EQ(Run({"release", "--json"}).out, "{\"ended\":0,\"ok\":true}\n");

  // A token the service no longer takes: unauthorized, after the other
  // organization was asked.
  ASSERT_TRUE(Home().SaveToken("hvmt_wrong").has_value());
  auto refused = Run({"release", "--json"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.out.find(R"("code":"unauthorized")"), std::string::npos) << refused.out;
  EXPECT_EQ(svc_->Requests("leases/end").size(), 6u);

  // 410 is no revocation of this program's own.
  svc_->Revoke(machines_[1].id);
  ASSERT_TRUE(Home().SaveToken(machines_[0].token).has_value());
  auto gone = Run({"release", "--json"});
  EXPECT_EQ(gone.status, 1);
  EXPECT_NE(gone.out.find(R"("code":"failed")"), std::string::npos) << gone.out;

  testsupport::TempDir other("hv-empty");
  EXPECT_EQ(RunProgram({"release"}, {"HAVELO_MACHINE_HOME=" + other.Path()}).status, 3);
}

}  // namespace
}  // namespace hv::machine::cli
