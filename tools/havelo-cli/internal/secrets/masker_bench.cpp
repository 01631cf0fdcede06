// Masking 16 MiB of command output against 20 secret values (up to 240
// forms), beside copying the same bytes unmasked.
#include <benchmark/benchmark.h>

#include <random>

#include "tools/havelo-cli/internal/secrets/masker.h"

namespace hv::cli::secrets {
namespace {

constexpr size_t kOutput = 16 << 20;
constexpr size_t kChunk = 32 << 10;  // one pipe read

// Copies what it is given, as a write into a pipe does.
class Sink final : public Writer {
 public:
  Status Write(std::string_view data) override {
    buf_.assign(data);
    benchmark::DoNotOptimize(buf_.data());
    benchmark::ClobberMemory();
    return Ok();
  }

 private:
  std::string buf_;
};

std::vector<std::string> Values(size_t length = 24) {
  std::vector<std::string> v;
  std::mt19937 rng(20);
  for (int i = 0; i < 20; ++i) {
    std::string s;
    for (size_t j = 0; j < length; ++j) s.push_back("abcdefghijklmnopqrstuvwxyz0123456789-_"[rng() % 38]);
    v.push_back(s);
  }
  return v;
}

// Log-like text with a value every few KiB.
std::string Output(const std::vector<std::string>& values) {
  std::string out;
  std::mt19937 rng(16);
  const std::string_view words[] = {"GET ",        "/api/v1/items ", "200 ", "ok ",
                                    "user=alice ", "took 12ms ",     "\n"};
  while (out.size() < kOutput) {
    out += words[rng() % 7];
    if (rng() % 400 == 0) out += values[rng() % values.size()];
  }
  out.resize(kOutput);
  return out;
}

void BM_Copy(benchmark::State& state) {
  auto values = Values();
  std::string out = Output(values);
  for (auto _ : state) {
    Sink sink;
    for (size_t at = 0; at < out.size(); at += kChunk)
      (void)sink.Write(std::string_view(out).substr(at, kChunk));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_Copy)->Unit(benchmark::kMillisecond);

// The argument is the values' length: the shortest form bounds the skip.
void BM_Mask(benchmark::State& state) {
  auto values = Values(static_cast<size_t>(state.range(0)));
  std::string out = Output(values);
  for (auto _ : state) {
    Sink sink;
    Masker m(sink, values);
    for (size_t at = 0; at < out.size(); at += kChunk)
      (void)m.Write(std::string_view(out).substr(at, kChunk));
    (void)m.Flush();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_Mask)->Arg(8)->Arg(24)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace hv::cli::secrets

BENCHMARK_MAIN();
