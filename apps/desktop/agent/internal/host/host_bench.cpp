// The daemon's quiet tick (refresh and snapshot, no event) besides the
// havelo-machine status command it runs every 3 s. The tick runs against a
// stand-in that answers at once, so it counts only the host's own work; the
// command is the real program, and its CPU is the child's. Neither has a
// peer to be slower than: both are printed as figures, CPU per call, each
// taken as the calling thread goes round the processors.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <optional>
#include <thread>
#include <vector>

#include "testing/support/interleaved_bench.h"

#include "apps/desktop/agent/internal/host/host.h"
#include "apps/desktop/agent/internal/machine/machine.h"
#include "base/fs/fs.h"

namespace hv::agentd::host {
namespace {

constexpr const char* kStatus =
    R"({"paired":true,"machineId":"m-1","orgId":"o-1","name":"Mac","labels":["qa"],"online":true,)"
    R"("paused":false,"lastError":"","lease":null,"agentVersion":"0.2.47","capabilities":["screen","input"]})";

double ChildCPUSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_CHILDREN, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

void BM_QuietTick(benchmark::State& state) {
  const std::string dir = *fs::MkdirTemp("", "hv-host-bench-");
  Config cfg;
  cfg.paths = paths::Paths{dir + "/state", dir + "/logs", dir + "/run", dir + "/run/agentd.sock", "", ""};
  cfg.version = "0.2.47";
  cfg.osName = "darwin";
  cfg.agentBinary = "/bin/true";  // present; the stand-in below answers
  cfg.tickEvery = std::chrono::hours(1);
  auto h = *Host::New(cfg);
  h->Machine().Exec = [](const rt::ContextPtr&, std::string_view, const std::string&,
                         const std::vector<std::string>&) { return machine::ExecOutput{kStatus, "", 0, {}}; };
  auto [ctx, cancel] = rt::WithCancel(rt::Background());
  std::thread running([&, c = ctx] { (void)h->Run(c); });
  while (!fs::Exists(cfg.paths.PIDFile())) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  h->Refresh(rt::Background());  // the first one sends its event
  // CPU per tick, the thread going round the processors so that each
  // weighs alike, the first tick on each (cold caches) left out.
  hv::testing::ProcessorRound round(state, hv::testing::Spread::kCallingThread);
  double seconds = 0, ticks = 0;
  for (auto _ : state) {
    bool warming = false;
    if (!round.Next(warming)) {
      state.SkipWithError("the thread could not be moved to another processor");
      break;
    }
    const double start = hv::testing::ThreadCPUSeconds();
    h->Refresh(rt::Background());
    if (warming) continue;
    seconds += hv::testing::ThreadCPUSeconds() - start;
    ticks += 1;
  }
  state.counters["cpu_us"] = benchmark::Counter(ticks > 0 ? seconds * 1e6 / ticks : 0);
  cancel();
  running.join();
  (void)fs::RemoveAll(dir);
}
BENCHMARK(BM_QuietTick);

// The command's CPU per call, the calling thread going round the
// processors so that each child runs on the processor of its turn (a
// child inherits the thread's) and each weighs alike: the geometric mean
// over the processors of each one's median, the first call on each left
// out.
void BM_StatusCommand(benchmark::State& state) {
  const std::string dir = *fs::MkdirTemp("", "hv-host-bench-");
  auto agent = machine::New(HV_HAVELO_MACHINE, dir);
  hv::testing::ProcessorRound round(state, hv::testing::Spread::kCallingThread);
  std::vector<std::vector<double>> perCPU(round.Slots());
  for (auto _ : state) {
    bool warming = false;
    const std::optional<size_t> slot = round.Next(warming);
    if (!slot) {
      state.SkipWithError("the thread could not be moved to another processor");
      break;
    }
    const double before = ChildCPUSeconds();
    auto st = agent->StatusReport(rt::Background());
    const double used = ChildCPUSeconds() - before;
    if (!st) {
      state.SkipWithError(st.error().Message().c_str());
      break;
    }
    if (!warming) perCPU[*slot].push_back(used);
  }
  std::vector<double> medians;
  for (const std::vector<double>& used : perCPU) {
    if (const double m = hv::testing::Median(used); m > 0) medians.push_back(m);
  }
  state.counters["child_cpu_us"] = benchmark::Counter(hv::testing::GeoMean(medians) * 1e6);
  (void)fs::RemoveAll(dir);
}
// 64 calls, eight a processor on an eight-processor machine (the round
// needs four).
BENCHMARK(BM_StatusCommand)->Iterations(64)->UseRealTime();

}  // namespace
}  // namespace hv::agentd::host

int main(int argc, char** argv) {
  return hv::testing::InterleavedBenchMain(
      argc, argv, {},
      {{"us of the calling thread's CPU per quiet tick of the host, the thread taken round the processors",
        "BM_QuietTick", "cpu_us"},
       {"us of havelo-machine's CPU per status command the daemon runs, its start taken round the processors",
        "BM_StatusCommand", "child_cpu_us"}});
}
