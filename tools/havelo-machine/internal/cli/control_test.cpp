#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json/build.h"
#include "base/json/json.h"
#include "base/proc/proc.h"
#include "testing/support/other_users_listener.h"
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

// A file as an earlier version wrote it, naming `writer`: no user, no
// socket, and the process by its id alone when the identity has no start.
localctl::Info Earlier(localctl::Info info, const proc::Identity& writer) {
  info.uid.reset();
  info.socket = 0;
  info.pid = writer.pid;
  info.start = writer.start;
  info.boot = writer.boot;
  return info;
}

// A control.json whose agent has stopped is never called, whoever has its
// process's id, the run lock or the port since. Here its port is served by
// an agent of this process, which also holds the run lock, or by another
// user's listener.
TEST_F(ControlTest, AStoppedAgentsFileReachesNobody) {
  const bool root = ::geteuid() == 0;
  auto self = proc::IdentityOf(::getpid());
  ASSERT_TRUE(self.has_value()) << self.error().Message();
  const proc::Identity ended = EndedProcess();
  localctl::Info closed;  // a file of this version whose agent stopped
  {
    FakeAgent gone(Home(), AgentStatus(true));
    closed = localctl::ReadInfo(Home().Path("control.json")).value_or(localctl::Info{});
  }
  ASSERT_NE(closed.socket, 0u);
  std::optional<testsupport::OtherUsersListener> other;
  if (root) {
    other.emplace(65534);
    ASSERT_NE(other->Port(), 0);
  }
  const struct {
    const char* name;
    bool thisVersion;       // else an earlier version's
    proc::Identity writer;  // what an earlier version's file names
    bool otherUsersPort;    // the file names the port another user listens on
  } cases[] = {
      {"its socket has closed and another run has its port", true, {}, false},
      {"an earlier version's, its process ended", false, ended, false},
      {"an earlier version's, naming its ended process by id alone", false, {ended.pid, 0, ""}, false},
      {"an earlier version's, its process's id this process's now",
       false,
       {self->pid, self->start - 1, self->boot},
       false},
      {"an earlier version's, of an earlier boot",
       false,
       {self->pid, self->start, "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"},
       false},
      {"its socket has closed and another user listens on its port", true, {}, true},
      {"an earlier version's, its process ended, another user listens on its port", false, ended, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.otherUsersPort && !root) continue;  // needs root: another user listens
    FakeAgent a(Home(), AgentStatus(true));
    auto served = localctl::ReadInfo(Home().Path("control.json"));
    ASSERT_TRUE(served.has_value());
    localctl::Info info = c.thisVersion ? closed : Earlier(*served, c.writer);
    info.addr = c.otherUsersPort ? "127.0.0.1:" + std::to_string(other->Port()) : served->addr;
    ASSERT_TRUE(localctl::WriteInfo(Home().Path("control.json"), info).has_value());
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
    if (c.otherUsersPort) {
      EXPECT_EQ(other->Received(), "");
    }
  }
}

// A running agent of an earlier version is reached, whatever its file
// names of its process: here it runs in this process, which also holds
// the run lock, so a second run is refused meanwhile.
TEST_F(ControlTest, ARunningAgentOfAnEarlierVersionIsReached) {
  auto self = proc::IdentityOf(::getpid());
  ASSERT_TRUE(self.has_value()) << self.error().Message();
  const struct {
    const char* name;
    proc::Identity writer;
  } cases[] = {
      {"naming its process by id alone", {self->pid, 0, ""}},
      {"naming its process by id, start and boot", *self},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAgent a(Home(), AgentStatus(true));
    auto served = localctl::ReadInfo(Home().Path("control.json"));
    ASSERT_TRUE(served.has_value());
    ASSERT_TRUE(localctl::WriteInfo(Home().Path("control.json"), Earlier(*served, c.writer)).has_value());
    EXPECT_TRUE(At(StatusJSON(), {"machines"}).Items()[0].Find("running")->AsBool());
    auto r = Run({"pause", "--json", "--reason", "lunch"});
    EXPECT_EQ(r.out, "{\"ok\":true,\"paused\":true}\n") << r.err;
    EXPECT_EQ(a.Calls(), std::vector<std::string>{"pause:lunch"});
    auto second = Run({"run"});
    EXPECT_EQ(second.status, 1);
    EXPECT_TRUE(second.err.ends_with("another havelo-machine is already running for " + dir_ + "\n"))
        << second.err;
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

// Once connected, nothing is sent when the file read before is gone or
// another's by then: the agent removes it before it lets go of its port,
// so the port may be anyone's. The file changes here after it was read,
// so only the check made once connected can refuse.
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
    if (c.replace) {
      localctl::Info next = ctl->target.info;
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
