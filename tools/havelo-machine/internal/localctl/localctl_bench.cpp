// How long a status call takes (the client's whole exchange) while local
// connections of every hostile kind flood the server, against the same call
// with nothing else going on, the repetitions interleaved.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/support/interleaved_bench.h"
#include "testing/support/loopback_socket.h"
#include "tools/havelo-machine/internal/localctl/localctl.h"

namespace hv::machine::localctl {
namespace {

using Steady = std::chrono::steady_clock;

int Connect(int port) { return testsupport::ConnectLoopback(port); }

// Connections that trickle a byte now and then, and others that each send
// something the server refuses (no secret, a wrong one, a browser's
// Origin, half a request line, a megabyte of header) and go, until stopped.
class Flood {
 public:
  Flood(int port, int tricklers, int senders) {
    for (int i = 0; i < tricklers; ++i) {
      threads_.emplace_back([this, port] {
        while (!done_) {
          const int fd = Connect(port);
          if (fd < 0) return;
          while (!done_ && ::send(fd, "G", 1, MSG_NOSIGNAL) == 1) {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
          }
          ::close(fd);
        }
      });
    }
    std::string huge = "GET /v1/status HTTP/1.1\r\n";
    while (huge.size() < (size_t{1} << 20)) huge += "x-filler: " + std::string(1000, 'f') + "\r\n";
    const std::vector<std::string> kinds = {
        "GET /v1/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
        "POST /v1/revoke HTTP/1.1\r\nHost: 127.0.0.1\r\nx-havelo-local-secret: " + std::string(64, '0') +
            "\r\nContent-Length: 2\r\n\r\n{}",
        "GET /v1/events HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://example.com\r\n\r\n",
        "GET /v1/sta",
    };
    for (int i = 0; i < senders; ++i) {
      threads_.emplace_back([this, port, huge, kinds] {
        for (size_t n = 0; !done_; ++n) {
          const int fd = Connect(port);
          if (fd < 0) continue;
          const std::string& what = n % 100 == 99 ? huge : kinds[n % kinds.size()];
          (void)!::send(fd, what.data(), what.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
          ::close(fd);
        }
      });
    }
  }
  ~Flood() {
    done_ = true;
    for (auto& t : threads_) t.join();
  }

 private:
  std::atomic<bool> done_{false};
  std::vector<std::thread> threads_;
};

// One status call per iteration, through the client the command line uses;
// counters: the median, 90th percentile and slowest call in milliseconds.
void StatusCalls(benchmark::State& state, bool flooded) {
  Handlers h;
  h.status = [] { return json::Value::Object(); };
  Info info;
  auto server = Start(h, [&info](const std::string& addr, const std::string& secret, int64_t pid) {
    info = Info{addr, secret, pid};
    return Ok();
  });
  if (!server) {
    state.SkipWithError("the server did not start");
    return;
  }
  const int port = std::stoi(info.addr.substr(info.addr.find(':') + 1));
  std::optional<Flood> flood;
  if (flooded) flood.emplace(port, 40, 4);
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = Steady::now();
    if (!Call(info, "GET", "/v1/status")) {
      state.SkipWithError("a status call failed");
      break;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Steady::now() - start).count());
  }
  flood.reset();
  (void)(*server)->Close();
  std::sort(ms.begin(), ms.end());
  auto at = [&ms](double q) {
    return ms.empty() ? 0.0 : ms[std::min(ms.size() - 1, static_cast<size_t>(q * static_cast<double>(ms.size())))];
  };
  state.counters["median_ms"] = at(0.5);
  state.counters["p90_ms"] = at(0.9);
  state.counters["max_ms"] = ms.empty() ? 0.0 : ms.back();
}

void BM_StatusCallQuiet(benchmark::State& state) { StatusCalls(state, false); }
BENCHMARK(BM_StatusCallQuiet)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_StatusCallAmidFlood(benchmark::State& state) { StatusCalls(state, true); }
BENCHMARK(BM_StatusCallAmidFlood)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace hv::machine::localctl

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);  // as in our programs: the flood's peers go at once
  return hv::testing::InterleavedBenchMain(
      argc, argv,
      {{"status call amid a flood of hostile connections over one on a quiet server", "BM_StatusCallAmidFlood",
        "BM_StatusCallQuiet"}},
      {{"slowest status call amid the flood, ms", "BM_StatusCallAmidFlood", "max_ms"}}, 6);
}
