// String on a typical daemon log line with a handful of registered secrets,
// against one plain copy of the same line.
#include <benchmark/benchmark.h>

#include <string>

#include "apps/desktop/agent/internal/redact/redact.h"

namespace {

const std::string kLine =
    "2026-12-14T14:03:11Z host: ipc: peer pid=48213 uid=501 role=owner method=status.get "
    "took=3ms subscribers=2 agent=running lease=none paused=false organization=acme-qa "
    "version=0.2.47 result=ok";

// The daemon's usual registered values: two IPC tokens, an enrolment
// secret, a storage key and one more token.
const hv::agentd::redact::Redactor& Loaded() {
  static hv::agentd::redact::Redactor r;
  static const bool loaded = [] {
    r.Add(std::string(64, 'a'));
    r.Add(std::string(64, 'b'));
    r.Add("hvmx_" + std::string(43, 'c'));
    r.Add(std::string(64, 'd'));
    r.Add(std::string(32, 'e'));
    return true;
  }();
  (void)loaded;
  return r;
}

void BM_Copy(benchmark::State& state) {
  for (auto _ : state) {
    std::string copy(kLine);
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_Copy);

void BM_String(benchmark::State& state) {
  auto& r = Loaded();
  for (auto _ : state) benchmark::DoNotOptimize(r.String(kLine));
}
BENCHMARK(BM_String);

// The same line carrying one registered token and one pattern match.
void BM_StringWithSecrets(benchmark::State& state) {
  auto& r = Loaded();
  const std::string line = kLine.substr(0, 120) + " token=" + std::string(64, 'a') + " password=hunter2";
  for (auto _ : state) benchmark::DoNotOptimize(r.String(line));
}
BENCHMARK(BM_StringWithSecrets);

}  // namespace

BENCHMARK_MAIN();
