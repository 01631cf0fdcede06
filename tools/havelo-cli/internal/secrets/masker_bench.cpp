// Masking 16 MiB of command output against 20 secret values (up to 240
// forms) into a pipe, against writing the same bytes unmasked into the
// same kind of pipe, as `cat` does; a thread drains the pipe. The two run
// in turn, the writing thread and the drain together on one processor at a
// time, going round them all, 72 steps shared among them; each ratio is
// the geometric mean over the processors of each one's median step ratio
// of real time.
#include <fcntl.h>
#include <unistd.h>

#include <random>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "tools/havelo-cli/internal/secrets/masker.h"
#include "testing/support/interleaved_bench.h"

namespace hv::cli::secrets {
namespace {

constexpr size_t kOutput = 16 << 20;
constexpr size_t kChunk = 32 << 10;  // one pipe read

// Writes into a pipe that a thread reads to its end.
class Sink final : public Writer {
 public:
  Sink() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    read_ = fds[0];
    write_ = fds[1];
    drain_ = std::thread([fd = read_] {
      std::vector<char> buf(64 << 10);
      while (::read(fd, buf.data(), buf.size()) > 0) {
      }
    });
  }
  ~Sink() {
    if (write_ >= 0) ::close(write_);
    if (drain_.joinable()) drain_.join();
    if (read_ >= 0) ::close(read_);
  }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  bool Ok() const { return write_ >= 0; }
  Status Write(std::string_view data) override {
    while (!data.empty()) {
      ssize_t n = ::write(write_, data.data(), data.size());
      if (n < 0) return New("write into the pipe failed");
      data.remove_prefix(static_cast<size_t>(n));
    }
    return hv::Ok();
  }

 private:
  int read_ = -1, write_ = -1;
  std::thread drain_;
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

// Masking against copying the same bytes into the same kind of pipe, one
// of each in turn. The argument is the values' length: the shortest form
// bounds the skip.
void BM_Mask(benchmark::State& state) {
  auto values = Values(static_cast<size_t>(state.range(0)));
  const std::string out = Output(values);
  auto mask = [&] {
    Sink sink;
    if (!sink.Ok()) return false;
    Masker m(sink, values);
    for (size_t at = 0; at < out.size(); at += kChunk) {
      if (!m.Write(std::string_view(out).substr(at, kChunk))) return false;
    }
    return m.Flush().has_value();
  };
  auto copy = [&] {
    Sink sink;
    if (!sink.Ok()) return false;
    for (size_t at = 0; at < out.size(); at += kChunk) {
      if (!sink.Write(std::string_view(out).substr(at, kChunk))) return false;
    }
    return true;
  };
  testing::AlternatePair(state, mask, copy, {.spread = testing::Spread::kEveryThread});
}
BENCHMARK(BM_Mask)->Arg(8)->Arg(24)->Iterations(72)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace hv::cli::secrets

int main(int argc, char** argv) {
  return hv::testing::InterleavedBenchMain(
      argc, argv,
      {{"masking 16 MiB into a pipe, values of 8", "plain writes of the same bytes into a pipe", "BM_Mask/8"},
       {"masking 16 MiB into a pipe, values of 24", "plain writes of the same bytes into a pipe",
        "BM_Mask/24"}});
}
