// The person's controls and a real agent, as root: the controls seen from
// views of /proc other than the agent's, an agent in a process-id
// namespace of its own, another user's listener on a killed agent's port,
// and a storage fault as the agent publishes its control.json.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/fs/fd.h"
#include "base/fs/fs.h"
#include "base/fs/path.h"
#include "base/json/json.h"
#include "base/proc/proc.h"
#include "testing/support/mount_namespace.h"
#include "testing/support/other_users_listener.h"
#include "testing/support/syscall_faults.h"
#include "tools/havelo-machine/internal/cli/cmd_fixture.h"
#include "tools/havelo-machine/internal/localctl/localctl.h"

namespace hv::machine::cli {
namespace {

using namespace std::chrono_literals;  // NOLINT(google-build-using-namespace)
using testutil::Eventually;
using testutil::Ran;

constexpr uid_t kStranger = 65534;
constexpr uid_t kPerson = 4242;

// What runs the rest of its arguments in a mount namespace of its own
// whose /proc is mounted anew with `options`.
std::vector<std::string> WithProc(const std::string& options) {
  return testsupport::InMountNamespace(std::string(testsupport::kPrivateMounts) + "mount -t proc -o " +
                                       options + " proc /proc\nexec \"$@\"\n");
}

std::vector<std::string> AsUser(uid_t uid) {
  const std::string id = std::to_string(uid);
  return {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"};
}

std::vector<std::string> Joined(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

int PortOf(const std::string& addr) { return std::atoi(addr.c_str() + addr.find(':') + 1); }

class ControlViewsTest : public testutil::MachineFixture {
 protected:
  void SetUp() override {
    if (auto no = testsupport::WhyNoMountNamespace()) GTEST_SKIP() << *no;
    MachineFixture::SetUp();
    Enrolled(1);
  }

  // What a failed test left running ends with it.
  void TearDown() override {
    for (const proc::PidRef& p : started_) (void)p.Signal(SIGKILL);
  }

  // `havelo-machine run` (or `program run`) behind `prefix`, once its
  // local control is published; nothing when it never was.
  std::optional<proc::Process> StartAgent(const std::vector<std::string>& prefix,
                                          const std::string& program = HV_HAVELO_MACHINE) {
    // What a killed agent left would pass for the new one's.
    EXPECT_TRUE(fs::RemoveIfExists(fs::Join(dir_, "control.json")).has_value());
    proc::Spec spec;
    spec.argv = Joined(prefix, {program, "run"});
    spec.program = spec.argv[0];
    spec.env = Env();
    spec.stdIn = proc::Stream::Null();
    spec.stdOut = proc::Stream::Null();
    spec.stdErr = proc::Stream::Null();
    auto p = proc::Start(spec);
    EXPECT_TRUE(p.has_value()) << p.error().Message();
    if (!p) return std::nullopt;
    if (auto ref = proc::PidRef::Open(p->Pid())) started_.push_back(std::move(*ref));
    if (!WaitForControl([&] { return !p->Poll().has_value(); })) return std::nullopt;
    return std::move(*p);
  }

  // Waits until control.json reads whole, while `alive` says so.
  template <class Alive>
  bool WaitForControl(Alive alive) {
    const bool published = Eventually([&] { return ReadControl().has_value() || !alive(); });
    EXPECT_TRUE(published && alive()) << "the agent never published its local control";
    return published && alive();
  }

  std::optional<localctl::Info> ReadControl() const {
    auto info = localctl::ReadInfo(fs::Join(dir_, "control.json"));
    return info ? std::optional<localctl::Info>(*info) : std::nullopt;
  }

  // havelo-machine `args` behind `prefix`.
  Ran Controls(const std::vector<std::string>& prefix, const std::vector<std::string>& args) const {
    proc::Spec spec;
    spec.argv = Joined(Joined(prefix, {HV_HAVELO_MACHINE}), args);
    spec.program = spec.argv[0];
    spec.env = Env();
    auto r = proc::Run(rt::WithTimeout(rt::Background(), 60s).first, spec, "");
    if (!r) return Ran{-1, "", r.error().Message()};
    return Ran{r->state.ExitCode(), r->stdOut, r->stdErr};
  }

  // What `status --json` behind `prefix` says of the one machine.
  std::string MachineRunning(const std::vector<std::string>& prefix) const {
    Ran r = Controls(prefix, {"status", "--json"});
    auto v = json::Parse(r.out);
    const json::Value* machines = v ? v->Find("machines") : nullptr;
    if (machines == nullptr || machines->Items().empty()) return "no status: " + r.out + r.err;
    const json::Value* running = machines->Items()[0].Find("running");
    return running != nullptr && running->IsBool() && running->AsBool() ? "running" : "not running";
  }

  // The person's words behind `prefix`: what each printed.
  std::vector<std::string> Words(const std::vector<std::string>& prefix) const {
    std::vector<std::string> out;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"pause", "--json", "--reason", "lunch"},
          {"resume", "--json"},
          {"stop-commands", "--json"}}) {
      Ran r = Controls(prefix, args);
      out.push_back(std::to_string(r.status) + " " + r.out);
    }
    return out;
  }

  std::vector<proc::PidRef> started_;

  static std::vector<std::string> Reached() {
    return {"0 {\"ok\":true,\"paused\":true}\n", "0 {\"ok\":true,\"paused\":false}\n",
            "0 {\"ok\":true,\"running\":true,\"stopped\":true}\n"};
  }
  static std::vector<std::string> NotReached() {
    const std::string failed =
        "1 {\"error\":{\"code\":\"failed\",\"message\":\"remote helper control failed: "
        "the havelo-machine agent is not running\"}}\n";
    return {failed, failed, failed};
  }
};

// An agent in a process-id namespace of its own that still shows the
// machine's /proc names itself as that /proc shows it, not by the 1 of
// its namespace, which is another process here. Killed, its port taken
// by another user, its file reaches nobody: that user's listener reads no
// byte, however it holds its connections back.
TEST_F(ControlViewsTest, AKilledAgentsPortAnotherUserTookReadsNothing) {
  for (bool defer : {false, true}) {
    SCOPED_TRACE(defer ? "the listener defers its accepts" : "the listener accepts");
    auto agent = StartAgent({"/usr/bin/unshare", "--pid", "--fork", "--kill-child"});
    ASSERT_TRUE(agent.has_value());
    const localctl::Info info = ReadControl().value_or(localctl::Info{});
    EXPECT_NE(info.pid, 1);
    const std::string cmdline = fs::ReadFile("/proc/" + std::to_string(info.pid) + "/cmdline").value_or("");
    ASSERT_EQ(cmdline.rfind(std::string(HV_HAVELO_MACHINE) + '\0' + "run", 0), 0u) << "names another process";
    // Not asked before it is killed: a connection it served would keep its
    // port from anyone else for a while.
    auto named = proc::PidRef::Open(static_cast<pid_t>(info.pid));
    ASSERT_TRUE(named.has_value()) << named.error().Message();

    ASSERT_TRUE(agent->Signal(SIGKILL).has_value());  // and with it the agent
    ASSERT_TRUE(agent->Wait().has_value());
    ASSERT_TRUE(named->WaitEnded(rt::WithTimeout(rt::Background(), 60s).first).has_value());
    testsupport::OtherUsersListener stranger(kStranger, {.port = PortOf(info.addr), .deferAccept = defer});
    ASSERT_TRUE(stranger.Listening());

    EXPECT_EQ(MachineRunning({}), "not running");
    EXPECT_EQ(Words({}), NotReached());
    EXPECT_EQ(stranger.Received(), "");
  }
}

// A storage fault as the agent starts: the folder's sync fails once
// control.json is in place, and its removal is refused, as on a volume
// remounted read-only after an I/O error. The agent runs on without
// local control, and the port the file names stays its own: nobody else
// can listen there, and the controls end at once.
TEST_F(ControlViewsTest, AStorageFaultAtStartKeepsThePort) {
  const std::string dir = std::filesystem::canonical(dir_).string();
  std::atomic<bool> inPlace{false}, syncFailed{false};
  auto decide = [&](const testsupport::TrappedCall& c) -> testsupport::Verdict {
    auto isControl = [](const std::string& path) { return path.ends_with("/control.json"); };
    switch (c.nr) {
      case SYS_rename:
        if (isControl(c.Text(1))) inPlace = true;
        break;
      case SYS_renameat:
      case SYS_renameat2:
        if (isControl(c.Text(3))) inPlace = true;
        break;
      case SYS_fsync:
      case SYS_fdatasync:
        if (inPlace && !syncFailed && c.FdPath(static_cast<int>(c.args[0])) == dir) {
          syncFailed = true;
          return {EIO};
        }
        break;
      case SYS_unlink:
        if (syncFailed && isControl(c.Text(0))) return {EROFS};
        break;
      case SYS_unlinkat:
        if (syncFailed && isControl(c.Text(1))) return {EROFS};
        break;
      default: break;
    }
    return {};
  };
  const std::string log = fs::Join(tmp_.Path(), "agent.err");
  fs::Fd logFd(::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  testsupport::SyscallFaults agent(
      {HV_HAVELO_MACHINE, "run"}, Env(),
      {SYS_rename, SYS_renameat, SYS_renameat2, SYS_fsync, SYS_fdatasync, SYS_unlink, SYS_unlinkat}, decide,
      -1, logFd.Get());
  ASSERT_TRUE(agent.Started()) << agent.Why();
  ASSERT_TRUE(WaitForControl([&] { return !agent.Wait(0ms).has_value(); }));
  const localctl::Info info = ReadControl().value_or(localctl::Info{});
  const std::string kept = "its port stays taken until this process ends";
  ASSERT_TRUE(Eventually([&] { return fs::ReadFile(log).value_or("").find(kept) != std::string::npos; }))
      << fs::ReadFile(log).value_or("");
  EXPECT_TRUE(syncFailed);

  testsupport::OtherUsersListener stranger(kStranger, {.port = PortOf(info.addr)});
  EXPECT_FALSE(stranger.Listening()) << "another user took the port";
  EXPECT_EQ(MachineRunning({}), "not running");
  EXPECT_EQ(Words({}), NotReached());
  if (stranger.Listening()) {
    EXPECT_EQ(stranger.Received(), "");
  }
  // The file stayed, naming the agent, which runs on.
  EXPECT_EQ(ReadControl(), info);
  EXPECT_FALSE(agent.Wait(0ms).has_value());
}

// A live agent is reached however the reader sees its process: a /proc
// that shows only processes (no boot id), a time namespace that shifts
// start times, a process-id namespace with a /proc of its own; and an
// agent that started where /proc shows only processes, whose file names
// its process by id alone.
TEST_F(ControlViewsTest, ALiveAgentIsReachedHoweverTheReaderSeesIt) {
  const std::vector<std::string> plain;
  const std::vector<std::string> onlyProcesses = WithProc("subset=pid");
  const std::vector<std::string> timeShifted = {"/usr/bin/unshare", "--time", "--boottime", "86400"};
  proc::Spec probe;
  probe.argv = Joined(timeShifted, {"/bin/true"});
  probe.program = probe.argv[0];
  auto timeNamespaces = proc::Run(rt::WithTimeout(rt::Background(), 60s).first, probe, "");
  const bool shiftable = timeNamespaces && timeNamespaces->state.Success();
  const struct {
    const char* name;
    std::vector<std::string> agent, reader;
  } cases[] = {
      {"a reader whose /proc shows only processes", plain, onlyProcesses},
      {"a reader in a time namespace", plain, timeShifted},
      {"a reader in a process-id namespace with its own /proc",
       plain,
       {"/usr/bin/unshare", "--pid", "--fork", "--mount-proc"}},
      {"an agent started where /proc shows only processes", onlyProcesses, plain},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.reader == timeShifted && !shiftable) {
      RecordProperty("left_out", "a reader in a time namespace: time namespaces are refused here");
      std::cout << "left out: " << c.name << ": time namespaces are refused here\n";
      continue;
    }
    auto agent = StartAgent(c.agent);
    ASSERT_TRUE(agent.has_value());
    if (!c.agent.empty()) {
      EXPECT_EQ(ReadControl().value_or(localctl::Info{}).start, 0u);
    }
    EXPECT_EQ(MachineRunning(c.reader), "running");
    EXPECT_EQ(Words(c.reader), Reached());
    ASSERT_TRUE(agent->Signal(SIGTERM).has_value());
    auto ended = agent->WaitFor(60s);
    ASSERT_TRUE(ended.has_value()) << ended.error().Message();
  }
}

// An agent that its own user may neither inspect nor see (it is not
// dumpable, as a set-group-id install makes it, and that user's /proc is
// mounted with hidepid) is reached by that user.
TEST_F(ControlViewsTest, AnAgentItsUserCannotSeeIsReached) {
  // The installation and the state folder are that user's; the program is
  // a set-group-id copy, which the kernel makes undumpable.
  const std::string install = fs::Join(tmp_.Path(), "install");
  ASSERT_TRUE(fs::MkdirPrivate(install).has_value());
  const std::string program = fs::Join(install, "havelo-machine");
  std::error_code ec;
  std::filesystem::copy_file(HV_HAVELO_MACHINE, program, ec);
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_EQ(::chown(program.c_str(), 0, 1234), 0);
  ASSERT_EQ(::chmod(program.c_str(), 02755), 0);
  for (const std::string& d : {tmp_.Path(), bin_, install}) ASSERT_EQ(::chmod(d.c_str(), 0755), 0);
  ASSERT_EQ(::chown(dir_.c_str(), kPerson, kPerson), 0);
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir_)) {
    ASSERT_EQ(::lchown(e.path().c_str(), kPerson, kPerson), 0) << e.path();
  }

  auto agent = StartAgent(AsUser(kPerson), program);
  ASSERT_TRUE(agent.has_value());
  struct ::stat fds {};
  ASSERT_EQ(::stat(("/proc/" + std::to_string(agent->Pid()) + "/fd").c_str(), &fds), 0);
  ASSERT_EQ(fds.st_uid, 0u) << "its user may inspect it";
  const std::vector<std::string> reader = Joined(WithProc("hidepid=invisible"), AsUser(kPerson));
  proc::Spec hidden;
  hidden.argv = Joined(reader, {"/bin/test", "!", "-e", "/proc/" + std::to_string(agent->Pid())});
  hidden.program = hidden.argv[0];
  auto seen = proc::Run(rt::WithTimeout(rt::Background(), 60s).first, hidden, "");
  ASSERT_TRUE(seen.has_value());
  ASSERT_TRUE(seen->state.Success()) << "its user sees it";

  EXPECT_EQ(MachineRunning(reader), "running");
  EXPECT_EQ(Words(reader), Reached());
  ASSERT_TRUE(agent->Signal(SIGTERM).has_value());
  ASSERT_TRUE(agent->WaitFor(60s).has_value());
}

}  // namespace
}  // namespace hv::machine::cli
