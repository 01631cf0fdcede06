// The main of a benchmark program that compares loops. Each loop runs in
// repetitions taken in random order, so that the machine's slow and fast
// moments fall on every loop alike, and each ratio is taken between
// medians: noise cannot push a ratio past its physical ceiling the way two
// loops timed one after the other can.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace hv::testing {

// How many times slower our code is than an outside peer doing the same
// bytes and the same work (plain system calls, the plain library) or than
// a physical floor: time(ours) / time(peer), both the median time of one
// iteration, real time or CPU time for loops that only compute (a loaded
// machine stretches their real time by whatever else it runs). Below 1
// ours is the faster. Printed as "ratio <r>x slower than <peer>: <what>".
struct BenchRatio {
  std::string what;  // what ours does, e.g. "proc::Start and Wait of /bin/true"
  std::string peer;  // what it is slower than, e.g. "posix_spawn and waitpid of /bin/true"
  std::string ours;  // a benchmark's name, e.g. "BM_Sign" or "BM_Parse/2"
  // The peer's benchmark; empty when `ours` runs both sides through
  // AlternatePair, whose "ratio" counter is then the ratio.
  std::string peerBenchmark;
  bool cpuTime = false;
};

// One counter of a benchmark, its median over the repetitions printed as
// a line of its own: a figure with no peer to divide by (CPU per MiB).
struct BenchFigure {
  std::string label;
  std::string benchmark;  // as in BenchRatio
  std::string counter;
};

// For loops whose single steps are long and noisy (a process start on a
// loaded machine): runs `a` and `b` alternately in one loop, the order
// swapped every iteration, and reports the median of the per-pair ratios
// time(a) / time(b) as the counter "ratio", with the median time of each
// in seconds as "a_s" and "b_s". Each returns false on failure.
template <class A, class B>
void AlternatePair(benchmark::State& state, A&& a, B&& b) {
  using Clock = std::chrono::steady_clock;
  std::vector<double> ratios, ta, tb;
  auto timed = [](auto& fn, double& seconds) {
    const auto start = Clock::now();
    const bool ok = fn();
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return ok;
  };
  bool aFirst = true;
  for (auto _ : state) {
    double sa = 0, sb = 0;
    const bool ok = aFirst ? timed(a, sa) && timed(b, sb) : timed(b, sb) && timed(a, sa);
    if (!ok) {
      state.SkipWithError("a step failed");
      break;
    }
    aFirst = !aFirst;
    ta.push_back(sa);
    tb.push_back(sb);
    if (sb > 0) ratios.push_back(sa / sb);
  }
  auto median = [](std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
  };
  state.counters["ratio"] = median(ratios);
  state.counters["a_s"] = median(ta);
  state.counters["b_s"] = median(tb);
}

namespace detail {

// The usual table of aggregates, then one line per ratio.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Colours only on a terminal.
  RatioReporter(std::vector<BenchRatio> ratios, std::vector<BenchFigure> figures)
      : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular),
        ratios_(std::move(ratios)),
        figures_(std::move(figures)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Aggregate || run.aggregate_name != "median" || run.error_occurred) continue;
      const double unit = benchmark::GetTimeUnitMultiplier(run.time_unit);
      // "BM_Parse", or "BM_Parse/2" for a benchmark with arguments.
      std::string name = run.run_name.function_name;
      if (!run.run_name.args.empty()) name += "/" + run.run_name.args;
      medians_[name] = {run.GetAdjustedRealTime() / unit, run.GetAdjustedCPUTime() / unit};
      for (const auto& [counter, value] : run.counters) counters_[name + " " + counter] = value.value;
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const BenchRatio& r : ratios_) {
      if (r.peerBenchmark.empty()) {
        PrintPaired(r);
      } else {
        PrintQuotient(r);
      }
    }
    for (const BenchFigure& f : figures_) {
      auto it = counters_.find(f.benchmark + " " + f.counter);
      if (it == counters_.end()) continue;
      std::printf("figure %.3f  %s (%s median %s)\n", it->second, f.label.c_str(), f.benchmark.c_str(),
                  f.counter.c_str());
    }
  }

 private:
  void PrintQuotient(const BenchRatio& r) const {
    auto num = medians_.find(r.ours), den = medians_.find(r.peerBenchmark);
    if (num == medians_.end() || den == medians_.end()) return;
    const double a = r.cpuTime ? num->second.cpu : num->second.real;
    const double b = r.cpuTime ? den->second.cpu : den->second.real;
    if (b <= 0) return;
    std::printf("ratio %.3fx slower than %s: %s (%s %.3g s / %s %.3g s, median %s time)\n", a / b,
                r.peer.c_str(), r.what.c_str(), r.ours.c_str(), a, r.peerBenchmark.c_str(), b,
                r.cpuTime ? "CPU" : "real");
  }

  void PrintPaired(const BenchRatio& r) const {
    auto ratio = counters_.find(r.ours + " ratio"), a = counters_.find(r.ours + " a_s"),
         b = counters_.find(r.ours + " b_s");
    if (ratio == counters_.end() || a == counters_.end() || b == counters_.end() || ratio->second <= 0)
      return;
    std::printf("ratio %.3fx slower than %s: %s (%s %.3g s against %.3g s, median of steps taken in turn)\n",
                ratio->second, r.peer.c_str(), r.what.c_str(), r.ours.c_str(), a->second, b->second);
  }

  std::vector<BenchRatio> ratios_;
  std::vector<BenchFigure> figures_;
  std::map<std::string, double> counters_;  // "benchmark counter" -> median
  struct Times {
    double real = 0, cpu = 0;
  };
  std::map<std::string, Times> medians_;
};

}  // namespace detail

// Runs the registered benchmarks with `repetitions` randomly interleaved
// repetitions (flags on the command line still win) and prints `ratios`,
// then `figures`.
inline int InterleavedBenchMain(int argc, char** argv, std::vector<BenchRatio> ratios,
                                std::vector<BenchFigure> figures, int repetitions = 12) {
  std::vector<std::string> defaults = {
      "--benchmark_repetitions=" + std::to_string(repetitions),
      "--benchmark_enable_random_interleaving=true",
      "--benchmark_report_aggregates_only=true",
  };
  std::vector<char*> args = {argv[0]};
  for (std::string& d : defaults) args.push_back(d.data());
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  int n = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
  detail::RatioReporter reporter(std::move(ratios), std::move(figures));
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

inline int InterleavedBenchMain(int argc, char** argv, std::vector<BenchRatio> ratios, int repetitions = 12) {
  return InterleavedBenchMain(argc, argv, std::move(ratios), {}, repetitions);
}

}  // namespace hv::testing
