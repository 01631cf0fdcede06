// The main of a benchmark program that compares our code with a peer.
// Each comparison runs its two sides in turn, a step of one and then of
// the other (AlternatePair), so that the machine's slow and fast moments
// fall on both alike, and takes the median of the steps' ratios (with the
// steps spread over the processors, the geometric mean of each
// processor's median); its repetitions run in random order among the
// other benchmarks', and the ratio printed is their median: one stalled
// step decides nothing, and noise cannot push a ratio far from where it
// sits.
#pragma once

#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "testing/support/self_counts.h"

namespace hv::testing {

// How many times slower our code is than an outside peer doing the same
// bytes and the same work (plain system calls, the plain library) or than
// a physical floor, from a benchmark that runs both through AlternatePair:
// time(ours) / time(peer), the median over the repetitions of each one's
// ratio as AlternatePair gives it. Below 1 ours is the faster. Printed as
// "ratio <r>x slower than <peer>: <what>", and, when the steps went round
// the processors, with the range of the processors' own ratios.
struct BenchRatio {
  std::string what;       // what ours does, e.g. "proc::Start and Wait of /bin/true"
  std::string peer;       // what it is slower than, e.g. "posix_spawn and waitpid of /bin/true"
  std::string benchmark;  // its name, e.g. "BM_Sign" or "BM_Parse/2"
  bool cpuTime = false;   // as the benchmark's PairOptions::threadCPU says
};

// One counter of a benchmark, its median over the repetitions printed as
// a line of its own: a figure with no peer to divide by (CPU per MiB).
struct BenchFigure {
  std::string label;
  std::string benchmark;  // as in BenchRatio
  std::string counter;
};

// Which threads go round the processors during a benchmark's run, a share
// of its steps on each: on a virtual machine one processor can run a piece
// of code half again as slow as another for minutes on end, and not alike
// for every piece of code, so a thread the scheduler leaves where it
// started would take that processor's time for the code's.
enum class Spread {
  kNone,           // where the scheduler puts them
  kCallingThread,  // the thread that runs the steps, for sides that compute on it; a thread a side
                   // starts inherits the one processor the step runs on
  kEveryThread,    // every thread of the process together on one processor, for sides whose work
                   // passes between threads (a client and its server): all of it at that
                   // processor's speed, each hand-over a switch on it
};

// How AlternatePair times its steps.
struct PairOptions {
  // Real time, or the calling thread's CPU time for sides that only
  // compute on it: a loaded machine stretches their real time by whatever
  // else it runs.
  bool threadCPU = false;
  // Each step calls its side this many times, so that a step of a fast
  // side is long enough to time; 0 picks the count that makes one step of
  // `a` last about `minStep`.
  int perStep = 1;
  std::chrono::nanoseconds minStep{std::chrono::milliseconds(2)};
  // Other than kNone takes threads round the processors (ProcessorRound),
  // and makes the ratio the geometric mean over the processors of each
  // one's median step ratio, every processor weighing alike.
  Spread spread = Spread::kNone;
  // With kEveryThread, threads that load the machine rather than do the
  // work measured (a flood): they run on every processor but the one the
  // step runs on. Thread ids, as gettid gives them.
  std::span<const pid_t> apart = {};
};

// The CPU time the calling thread has used, in seconds.
inline double ThreadCPUSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The processors the calling thread may run on, in order; empty when the
// system does not say.
inline std::vector<int> AllowedCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &set)) cpus.push_back(c);
  }
  return cpus;
}

// Lets the thread `tid` (0 for the calling one) run on `cpus` only; false
// when it may not or has ended.
inline bool RunOn(const std::vector<int>& cpus, pid_t tid = 0) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cpus) CPU_SET(c, &set);
  return ::sched_setaffinity(tid, sizeof set, &set) == 0;
}

namespace detail {

inline double Seconds(bool threadCPU) {
  if (threadCPU) return ThreadCPUSeconds();
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace detail

// The middle value, or the mean of the two middle ones; 0 for none.
inline double Median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  const auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
  std::nth_element(v.begin(), mid, v.end());
  if (v.size() % 2 == 1) return *mid;
  return (*mid + *std::max_element(v.begin(), mid)) / 2;
}

// The geometric mean, so that each value weighs alike whatever its size;
// 0 for none, or when one is 0.
inline double GeoMean(const std::vector<double>& v) {
  if (v.empty()) return 0.0;
  double logs = 0;
  for (double x : v) logs += std::log(x);
  return std::exp(logs / static_cast<double>(v.size()));
}

// Takes threads round the processors the calling thread may run on during
// one run of a benchmark, as `spread` says, the iterations shared out
// evenly. A benchmark keeps its times per processor, by the slot Next
// gives, and weighs every processor alike. Without at least four
// iterations a processor, or with a single processor, the threads stay
// where they are and every iteration has slot 0.
class ProcessorRound {
 public:
  // `apart` as PairOptions says.
  ProcessorRound(const benchmark::State& state, Spread spread, std::span<const pid_t> apart = {})
      : allowed_(spread != Spread::kNone ? AllowedCPUs() : std::vector<int>{}),
        iterations_(allowed_.size() > 1 && state.max_iterations >= static_cast<int64_t>(4 * allowed_.size())
                        ? state.max_iterations
                        : 0),
        every_(spread == Spread::kEveryThread),
        apart_(apart.begin(), apart.end()) {}
  // The threads moved may run where the calling thread could before: with
  // kEveryThread, every thread of the process.
  ~ProcessorRound() {
    if (iterations_ == 0) return;
    RunOn(allowed_);
    if (every_) (void)MoveOthers(allowed_, allowed_);
  }
  ProcessorRound(const ProcessorRound&) = delete;
  ProcessorRound& operator=(const ProcessorRound&) = delete;

  // How many slots the iterations spread over: the processors, or 1.
  size_t Slots() const { return iterations_ > 0 ? allowed_.size() : 1; }
  // The processors visited, 0 when the threads stay.
  size_t Moving() const { return iterations_ > 0 ? allowed_.size() : 0; }
  // Whether every thread of the process goes round, not only the calling
  // one (those apart, to the other processors).
  bool Every() const { return iterations_ > 0 && every_; }
  // How many threads were named apart.
  size_t Apart() const { return apart_.size(); }

  // Called once at the start of every iteration. Moves the threads when a
  // new share begins and says so through `first` (that iteration warms the
  // processor's caches and is not to be timed); the slot of the iteration,
  // or nothing when the threads could not be moved.
  std::optional<size_t> Next(bool& first) {
    first = false;
    if (iterations_ == 0) return size_t{0};
    const int64_t n = static_cast<int64_t>(allowed_.size());
    const size_t want = static_cast<size_t>(std::min(iteration_ * n / iterations_, n - 1));
    if (iteration_++ == 0 || want != slot_) {
      slot_ = want;
      first = true;
      if (!Place(allowed_[slot_])) return std::nullopt;
    }
    return slot_;
  }

 private:
  // The calling thread on `cpu`; with kEveryThread the process's other
  // threads too, those apart on the rest.
  bool Place(int cpu) {
    if (!RunOn({cpu})) return false;
    if (!every_) return true;
    std::vector<int> rest;
    for (int c : allowed_) {
      if (c != cpu) rest.push_back(c);
    }
    return MoveOthers({cpu}, rest);
  }

  // Every thread but the calling one onto `cpus`, those apart onto
  // `others`; false when the threads cannot be listed or one that is
  // still there cannot be moved. A thread starts on the processors of the
  // thread that starts it, so the listing is taken again until it shows
  // none not yet moved, at most eight times: one that is new in the last
  // was started by a thread already moved, and is in place.
  bool MoveOthers(const std::vector<int>& cpus, const std::vector<int>& others) {
    std::vector<pid_t> moved = {::gettid()};
    for (int pass = 0; pass < 8; ++pass) {
      const std::vector<pid_t> tids = testsupport::ThreadIDs();
      if (tids.empty()) return false;
      bool fresh = false;
      for (pid_t tid : tids) {
        if (std::find(moved.begin(), moved.end(), tid) != moved.end()) continue;
        fresh = true;
        moved.push_back(tid);
        const bool apart = std::find(apart_.begin(), apart_.end(), tid) != apart_.end();
        // A thread that ended meanwhile is no failure.
        if (!RunOn(apart ? others : cpus, tid) && errno != ESRCH) return false;
      }
      if (!fresh) break;
    }
    return true;
  }

  const std::vector<int> allowed_;
  const int64_t iterations_;  // 0 when the threads stay
  const bool every_;
  const std::vector<pid_t> apart_;
  int64_t iteration_ = 0;
  size_t slot_ = 0;
};

// Compares two sides step by step, so that both see the same moment of
// the machine: runs `a` (ours) and `b` (the peer) in turn in one loop, the
// order swapped every iteration, and reports the median of the steps'
// ratios time(a) / time(b) as the counter "ratio", with the median time of
// one call of each, in seconds, as "a_s" and "b_s". A call that stalls
// decides one step, never the whole result. Each returns false on failure.
// With `opts.spread` and at least four iterations a processor, the three
// are geometric means over the processors of each one's medians, "cpus"
// counts the processors, "ratio_min" and "ratio_max" are the lowest and
// highest of their ratios (printed as medians over the repetitions, like
// every counter), "together" is 1 when every thread went round, and
// "apart" counts the threads named apart; the threads' affinity is
// restored at the end.
template <class A, class B>
void AlternatePair(benchmark::State& state, A&& a, B&& b, PairOptions opts = {}) {
  int perStep = opts.perStep;
  if (perStep <= 0) {
    // A first call warms what the side touches; the second is timed.
    bool ok = a();
    const double before = detail::Seconds(opts.threadCPU);
    ok = ok && a();
    const double once = detail::Seconds(opts.threadCPU) - before;
    const double want = std::chrono::duration<double>(opts.minStep).count();
    perStep = once <= 0 ? 1000 : static_cast<int>(std::clamp(want / once, 1.0, 1e6));
    ok = ok && b();
    if (!ok) {
      state.SkipWithError("a step failed");
      return;
    }
  }
  auto timed = [&](auto& fn, double& seconds) {
    const double start = detail::Seconds(opts.threadCPU);
    bool ok = true;
    for (int i = 0; i < perStep && ok; i++) ok = fn();
    seconds = (detail::Seconds(opts.threadCPU) - start) / perStep;
    return ok;
  };
  // One set of steps per processor visited.
  struct Steps {
    std::vector<double> ratios, ta, tb;
  };
  ProcessorRound round(state, opts.spread, opts.apart);
  std::vector<Steps> steps(round.Slots());
  bool aFirst = true;
  for (auto _ : state) {
    bool warming = false;
    const std::optional<size_t> slot = round.Next(warming);
    if (!slot) {
      state.SkipWithError("the threads could not be moved to another processor");
      break;
    }
    double sa = 0, sb = 0;
    const bool ok = aFirst ? timed(a, sa) && timed(b, sb) : timed(b, sb) && timed(a, sa);
    if (!ok) {
      state.SkipWithError("a step failed");
      break;
    }
    aFirst = !aFirst;
    if (warming) continue;
    Steps& s = steps[*slot];
    s.ta.push_back(sa);
    s.tb.push_back(sb);
    if (sb > 0) s.ratios.push_back(sa / sb);
  }
  // Each processor weighs alike: the geometric means of their medians.
  std::vector<double> ratios, as, bs;
  for (const Steps& s : steps) {
    const double r = Median(s.ratios);
    if (r <= 0) continue;
    ratios.push_back(r);
    as.push_back(Median(s.ta));
    bs.push_back(Median(s.tb));
  }
  if (ratios.empty()) return;
  state.counters["ratio"] = GeoMean(ratios);
  state.counters["a_s"] = GeoMean(as);
  state.counters["b_s"] = GeoMean(bs);
  if (round.Moving() > 0) {
    state.counters["cpus"] = static_cast<double>(round.Moving());
    state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
    state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
    if (round.Every()) state.counters["together"] = 1;
    if (round.Every() && round.Apart() > 0) state.counters["apart"] = static_cast<double>(round.Apart());
  }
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
      // "BM_Parse", or "BM_Parse/2" for a benchmark with arguments.
      std::string name = run.run_name.function_name;
      if (!run.run_name.args.empty()) name += "/" + run.run_name.args;
      for (const auto& [counter, value] : run.counters) counters_[name + " " + counter] = value.value;
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const BenchRatio& r : ratios_) {
      auto ratio = counters_.find(r.benchmark + " ratio"), a = counters_.find(r.benchmark + " a_s"),
           b = counters_.find(r.benchmark + " b_s");
      if (ratio == counters_.end() || a == counters_.end() || b == counters_.end() || ratio->second <= 0) {
        continue;
      }
      auto cpus = counters_.find(r.benchmark + " cpus"), low = counters_.find(r.benchmark + " ratio_min"),
           high = counters_.find(r.benchmark + " ratio_max");
      auto apart = counters_.find(r.benchmark + " apart");
      char together[128] = "";
      if (apart != counters_.end()) {
        std::snprintf(together, sizeof together,
                      ", all the process's threads on one at a time but the %.0f named as loading the "
                      "machine, which run on the others",
                      apart->second);
      } else if (counters_.contains(r.benchmark + " together")) {
        std::snprintf(together, sizeof together, ", all the process's threads on one at a time");
      }
      char where[256] = "";
      if (cpus != counters_.end() && low != counters_.end() && high != counters_.end()) {
        std::snprintf(where, sizeof where,
                      ", over %.0f processors%s, the lowest and highest of theirs %.3fx and %.3fx",
                      cpus->second, together, low->second, high->second);
      }
      std::printf("ratio %.3fx slower than %s: %s (%s %.3g s against %.3g s, %s time, steps in turn%s)\n",
                  ratio->second, r.peer.c_str(), r.what.c_str(), r.benchmark.c_str(), a->second, b->second,
                  r.cpuTime ? "CPU" : "real", where);
    }
    for (const BenchFigure& f : figures_) {
      auto it = counters_.find(f.benchmark + " " + f.counter);
      if (it == counters_.end()) continue;
      std::printf("figure %.3f  %s (%s median %s)\n", it->second, f.label.c_str(), f.benchmark.c_str(),
                  f.counter.c_str());
    }
  }

 private:
  std::vector<BenchRatio> ratios_;
  std::vector<BenchFigure> figures_;
  std::map<std::string, double> counters_;  // "benchmark counter" -> median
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
