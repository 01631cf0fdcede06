// The controls where /proc cannot be read, as root: they run in a mount
// namespace of their own whose /proc is an empty file system.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json/build.h"
#include "base/proc/proc.h"
#include "testing/support/mount_namespace.h"
#include "testing/support/refuse_sockdiag.h"
#include "tools/havelo-machine/internal/cli/cli.h"
#include "tools/havelo-machine/internal/cli/cmd_fixture.h"
#include "tools/havelo-machine/internal/cli/fake_agent.h"
#include "tools/havelo-machine/internal/localctl/localctl.h"

namespace hv::machine::cli {
namespace {

using testutil::AgentStatus;
using testutil::FakeAgent;

using ControlNoProcTest = testutil::MachineFixture;

// Runs `f` on a thread of its own, in a private mount namespace whose
// /proc is an empty tmpfs; the programs it starts inherit it. Why it could
// not, or "".
std::string WithoutProc(const std::function<void()>& f) {
  if (auto no = testsupport::WhyNoMountNamespace()) return *no;
  std::string why;
  std::thread t([&] {
    // Private first: a mount below a shared one would reach the machine's
    // namespace.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("none", "/proc", "tmpfs", MS_NOSUID | MS_NODEV, "size=64k") != 0) {
      why = std::string("an empty /proc: ") + std::strerror(errno);
      return;
    }
    f();
  });
  t.join();
  return why;
}

// Without /proc an agent is still told by its socket, and where the
// socket cannot be asked either (a sandbox that refuses the netlink
// family), nothing tells it from a stopped one: it counts as running, and
// the person's pause reaches it, also when the agent itself had no /proc
// to name its process by more than its id. In this process: the
// sanitizers of a program started there need /proc.
TEST_F(ControlNoProcTest, TheAgentIsReached) {
  Enrolled(1);
  const struct {
    const char* name;
    bool agentWithoutProc;  // the agent starts where /proc is empty too
    bool refuseSockDiag;    // the controls cannot ask the kernel about sockets
  } cases[] = {{"the file names the agent's process in full", false, false},
               {"the file names the agent's process by id alone", true, false},
               {"nothing can ask the agent's socket", false, true},
               {"nothing can ask the agent's socket, nor tell its process", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<FakeAgent> a;
    if (!c.agentWithoutProc) a.emplace(Home(), AgentStatus(true));
    Result<bool> held = false;
    Result<bool> answered = false;
    std::optional<localctl::Info> info;
    std::vector<std::string> calls;
    bool refused = false;
    const std::string why = WithoutProc([&] {
      if (c.agentWithoutProc) a.emplace(Home(), AgentStatus(true));
      info = localctl::ReadInfo(Home().Path("control.json")).value_or(localctl::Info{});
      held = proc::HoldsFlock(::getpid(), Home().RunLockPath());
      // This thread's alone, and it ends with the thread.
      refused = c.refuseSockDiag && testsupport::RefuseSockDiag();
      answered = ControlMembers(Home(), "/v1/pause", json::Obj({{"reason", json::Str("lunch")}}), true);
      calls = a->Calls();
      a.reset();  // its threads are this namespace's
    });
    if (!why.empty()) GTEST_SKIP() << why;
    EXPECT_EQ(refused, c.refuseSockDiag);
    EXPECT_EQ(info->start == 0, c.agentWithoutProc);
    EXPECT_NE(info->socket, 0u);
    EXPECT_FALSE(held.has_value()) << "told without /proc";
    ASSERT_TRUE(answered.has_value()) << answered.error().Message();
    EXPECT_TRUE(*answered);
    EXPECT_EQ(calls, std::vector<std::string>{"pause:lunch"});
  }
}

}  // namespace
}  // namespace hv::machine::cli
