// String on a typical daemon log line with a handful of registered
// secrets, and on the same line carrying a registered token and a pattern
// match, against the same work done plainly with RE2: every registered
// value replaced with std::string's find, then each expression of the
// table compiled once, a set of them that tells a text none matches in one
// pass, as ours has, and each applied with RE2::GlobalReplace. Both sides must
// give the same text, which is checked before timing. The sides run in
// turn, step by step, the thread taken round the processors; each ratio is
// the geometric mean over the processors of each one's median step ratio
// of the thread's CPU time.
#include <re2/re2.h>
#include <re2/set.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "apps/desktop/agent/internal/redact/redact.h"
#include "testing/support/interleaved_bench.h"

namespace {

using hv::agentd::redact::Redactor;

const std::string kLine =
    "2026-12-14T14:03:11Z host: ipc: peer pid=48213 uid=501 role=owner method=status.get "
    "took=3ms subscribers=2 agent=running lease=none paused=false organization=acme-qa "
    "version=0.2.47 result=ok";

const std::string& Line(int which) {
  static const std::string withSecrets =
      kLine.substr(0, 120) + " token=" + std::string(64, 'a') + " password=hunter2";
  return which == 0 ? kLine : withSecrets;
}

// The daemon's usual registered values: two IPC tokens, an enrolment
// secret, a storage key and one more token; longest first.
const std::vector<std::string>& Known() {
  static const std::vector<std::string> known = {std::string(64, 'a'), std::string(64, 'b'),
                                                 std::string(64, 'd'), "hvmx_" + std::string(43, 'c'),
                                                 std::string(32, 'e')};
  return known;
}

const Redactor& Loaded() {
  static const Redactor* r = [] {
    auto* loaded = new Redactor;
    for (const std::string& k : Known()) loaded->Add(k);
    return loaded;
  }();
  return *r;
}

// The plain side: RE2 and std::string alone.
class Plain {
 public:
  Plain() : any_(RE2::Options(), RE2::UNANCHORED) {
    for (const auto& p : hv::agentd::redact::Patterns()) {
      any_.Add(p.expr, nullptr);
      rules_.push_back(std::make_unique<RE2>(p.expr));
      std::string rewrite = p.replacement;
      if (const size_t at = rewrite.find("${1}"); at != std::string::npos) rewrite.replace(at, 4, "\\1");
      rewrites_.push_back(rewrite);
    }
    any_.Compile();
  }

  std::string Redact(const std::string& text) const {
    std::string out = text;
    for (const std::string& value : Known()) {
      for (size_t at = out.find(value); at != std::string::npos; at = out.find(value, at + 10)) {
        out.replace(at, value.size(), "[REDACTED]");
      }
    }
    // As ours, one pass of a set tells a text that no expression matches.
    if (!any_.Match(out, nullptr)) return out;
    for (size_t i = 0; i < rules_.size(); i++) RE2::GlobalReplace(&out, *rules_[i], rewrites_[i]);
    return out;
  }

 private:
  RE2::Set any_;
  std::vector<std::unique_ptr<RE2>> rules_;
  std::vector<std::string> rewrites_;
};

const Plain& ThePlain() {
  static const Plain* p = new Plain;
  return *p;
}

// The thread's CPU time, a step of each side in turn, calls enough to
// last about 2 ms a step.
void BM_String(benchmark::State& state) {
  const Redactor& r = Loaded();
  const Plain& p = ThePlain();
  const std::string& line = Line(static_cast<int>(state.range(0)));
  auto ours = [&] {
    benchmark::DoNotOptimize(r.String(line));
    return true;
  };
  auto plain = [&] {
    benchmark::DoNotOptimize(p.Redact(line));
    return true;
  };
  hv::testing::AlternatePair(
      state, ours, plain, {.threadCPU = true, .perStep = 0, .spread = hv::testing::Spread::kCallingThread});
}
BENCHMARK(BM_String)->Arg(0)->Arg(1)->Iterations(200);

}  // namespace

int main(int argc, char** argv) {
  for (int which : {0, 1}) {
    if (Loaded().String(Line(which)) != ThePlain().Redact(Line(which))) {
      std::fprintf(stderr, "the two sides redact line %d differently\n", which);
      return 1;
    }
  }
  const std::string peer =
      "the same values and patterns replaced plainly with std::string and RE2::GlobalReplace";
  return hv::testing::InterleavedBenchMain(
      argc, argv,
      {{"String of a log line with no secret", peer, "BM_String/0", true},
       {"String of a log line with a registered token and a password", peer, "BM_String/1", true}});
}
