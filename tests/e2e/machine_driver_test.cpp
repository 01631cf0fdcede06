// The daemon's driver and supervisor with the real havelo-machine against
// the service double: identity, pairing with the code on standard input,
// status, then the supervised agent kept up and stopped.
#include <gtest/gtest.h>

#include <thread>

#include "apps/desktop/agent/internal/machine/machine.h"
#include "apps/desktop/agent/internal/machine/supervisor.h"
#include "base/rt/sync.h"
#include "config/settings.h"
#include "testing/fake-service/fake_service.h"
#include "testing/support/temp_dir.h"

namespace hv::agentd::machine {
namespace {

using namespace std::chrono_literals;

template <class Cond>
bool Eventually(Cond cond) {
  auto end = std::chrono::steady_clock::now() + 60s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST(MachineDriver, PairsAndSupervisesTheRealAgent) {
  hv::testing::FakeService svc;
  ASSERT_TRUE(svc.Start());
  testsupport::TempDir dir("hv-driver");
  auto agent = New(HV_HAVELO_MACHINE, dir.Path());
  // As the host does for a plain-http service URL.
  agent->EnvFn = [] { return std::vector<std::string>{"HAVELO_MACHINE_INSECURE_LOOPBACK=1"}; };
  ASSERT_TRUE(agent->SetStorageKey(std::string(32, 'k')));
  const auto ctx = rt::Background();

  auto id = agent->Identity(ctx);
  if (!id) {
    const CLIError* cli = As<CLIError>(id.error());
    ASSERT_NE(cli, nullptr) << id.error().Message();
    if (cli->message.find("not built into this havelo-machine") != std::string::npos) {
      GTEST_SKIP() << "this havelo-machine has no identity command: " << cli->message;
    }
    FAIL() << id.error().Message();
  }
  EXPECT_FALSE(id->publicKey.empty());
  EXPECT_EQ(id->agentVersion, settings::kVersion);
  EXPECT_EQ(id->os, "linux");

  const std::string code = std::string(settings::kPairingCodePrefix) + "e2e-code";
  svc.AddPairingCode(code);
  auto paired = agent->Pair(ctx, svc.URL(), code, "e2e box", {"qa"});
  ASSERT_TRUE(paired) << paired.error().Message();
  ASSERT_EQ(svc.Machines().size(), 1u);
  EXPECT_EQ(paired->machineId, svc.Machines()[0].id);
  EXPECT_EQ(paired->name, "e2e box");

  auto status = agent->StatusReport(ctx);
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_TRUE(status->paired);
  EXPECT_EQ(status->machineId, paired->machineId);

  Supervisor sup;
  sup.agent = agent;
  rt::DropQueue<std::string> lines(100);
  sup.Logf = [&](const std::string& line) { lines.TryPush(line); };
  auto [runCtx, stop] = rt::WithCancel(rt::Background());
  std::thread run([&, c = runCtx] { sup.Run(c); });
  ASSERT_TRUE(Eventually([&] { return sup.StatusReport().running; }));
  // Polling, so past its start-up: the stop below meets its signal handling
  // (a SIGTERM during start-up ends it by the signal).
  ASSERT_TRUE(Eventually([&] {
    for (const auto& r : svc.Requests("next")) {
      if (r.machineId == paired->machineId) return true;
    }
    return false;
  }));
  EXPECT_TRUE(sup.StatusReport().running);
  EXPECT_EQ(lines.Size(), 0u);

  // Stopped for an operation, the agent ends with exit status 0.
  ASSERT_TRUE(sup.WithStopped(ctx, [&]() -> Status {
    EXPECT_FALSE(sup.StatusReport().running);
    return Ok();
  }));
  auto [waitCtx, cancelWait] = rt::WithTimeout(rt::Background(), 60s);
  auto line = lines.Pop(waitCtx);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->rfind("machine: agent exited (code 0, <nil>); restarting in ", 0), 0u) << *line;
  EXPECT_TRUE(Eventually([&] { return sup.StatusReport().running; }));
  stop();
  run.join();
  EXPECT_FALSE(sup.StatusReport().running);
}

}  // namespace
}  // namespace hv::agentd::machine
