// The cost of starting a child and reaping it, the floor under every
// platform program we run, against posix_spawn and waitpid of the same
// program.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "base/proc/proc.h"
#include "base/rt/context.h"
#include "testing/support/interleaved_bench.h"
#include "testing/support/plain_peers.h"

namespace {

constexpr const char* kProgram = "/bin/true";

bool StartWait() {
  hv::proc::Spec spec;
  spec.program = kProgram;
  auto p = hv::proc::Start(spec);
  if (!p) return false;
  auto st = p->Wait();
  return st.has_value() && st->Success();
}

// The child as Start gives it by default: all three streams from and
// into /dev/null, and an empty environment.
bool PosixSpawnWait() {
  return hv::testing::plain::SpawnWait({kProgram}, {.nullStreams = true, .emptyEnv = true}) == 0;
}

// What Start did before it shared our memory with the child, with the
// same streams and environment.
bool ForkExecWait() {
  char* argv[] = {const_cast<char*>(kProgram), nullptr};
  char* env[] = {nullptr};
  pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    if (null < 0) ::_exit(127);
    for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
    if (null > 2) ::close(null);
    ::execve(kProgram, argv, env);
    ::_exit(127);
  }
  if (pid < 0) return false;
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_StartWaitTrue(benchmark::State& state) {
  for (auto _ : state) {
    if (!StartWait()) {
      state.SkipWithError("start failed");
      break;
    }
  }
}
BENCHMARK(BM_StartWaitTrue)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_PosixSpawnTrue(benchmark::State& state) {
  for (auto _ : state) {
    if (!PosixSpawnWait()) {
      state.SkipWithError("posix_spawn failed");
      break;
    }
  }
}
BENCHMARK(BM_PosixSpawnTrue)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same comparisons step by step: a start takes long enough that the
// machine's load changes between repetitions; alternating within one loop
// puts each pair under the same load.
void BM_StartOverPosixSpawn(benchmark::State& state) {
  hv::testing::AlternatePair(state, StartWait, PosixSpawnWait);
}
BENCHMARK(BM_StartOverPosixSpawn)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_StartOverForkExec(benchmark::State& state) {
  hv::testing::AlternatePair(state, StartWait, ForkExecWait);
}
BENCHMARK(BM_StartOverForkExec)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_RunTrue(benchmark::State& state) {
  hv::proc::Spec spec;
  spec.program = kProgram;
  auto ctx = hv::rt::Background();
  for (auto _ : state) {
    auto r = hv::proc::Run(ctx, spec, {});
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_RunTrue)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // The ratios are the paired benchmarks' own: on a loaded machine the
  // medians of whole repetitions of process starts drift apart.
  return hv::testing::InterleavedBenchMain(
      argc, argv,
      {{"proc::Start and Wait of /bin/true", "posix_spawn and waitpid of the same", "BM_StartOverPosixSpawn"},
       {"proc::Start and Wait of /bin/true", "fork, execve and waitpid of the same",
        "BM_StartOverForkExec"}});
}
