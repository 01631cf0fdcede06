// The cost of starting a child and reaping it, the floor under every
// platform program we run.
#include <benchmark/benchmark.h>

#include "base/proc/proc.h"
#include "base/rt/context.h"

namespace {

void BM_StartWaitTrue(benchmark::State& state) {
  hv::proc::Spec spec;
  spec.program = "/bin/true";
  for (auto _ : state) {
    auto p = hv::proc::Start(spec);
    if (!p) {
      state.SkipWithError(p.error().Message().c_str());
      break;
    }
    auto st = p->Wait();
    benchmark::DoNotOptimize(st);
  }
}
BENCHMARK(BM_StartWaitTrue)->Unit(benchmark::kMicrosecond);

void BM_RunTrue(benchmark::State& state) {
  hv::proc::Spec spec;
  spec.program = "/bin/true";
  auto ctx = hv::rt::Background();
  for (auto _ : state) {
    auto r = hv::proc::Run(ctx, spec, {});
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_RunTrue)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
