// How long a status call takes (the client's whole exchange with the
// server), against the same exchange in plain system calls: the request
// bytes the client sends and the answer bytes the server gives, recorded
// once, written and read over a fresh loopback connection to a responder
// of a few lines. Once on a quiet machine, and once while local
// connections of every hostile kind flood the server (the responder is
// not flooded, but it shares the processor of the server that is). The
// two sides run in turn, a fixed number of steps a repetition. The
// client, the server with every connection it serves and the responder
// share one processor at a time, going round them all, while the flood's
// own threads run on the others; the ratio is the geometric mean over the
// processors of each one's median step ratio, so that one stalled call
// decides one step, never a repetition, and a processor slower than the
// rest weighs as one of them.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <latch>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "testing/support/interleaved_bench.h"
#include "testing/support/loopback_socket.h"
#include "testing/support/plain_peers.h"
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
  Flood(int port, int tricklers, int senders) : tids_(static_cast<size_t>(tricklers + senders)) {
    std::latch started(tricklers + senders);
    // Each thread gives its id before it begins; the flood is under way
    // once all have.
    auto named = [this, &started](size_t i) {
      tids_[i] = ::gettid();
      started.count_down();
    };
    for (int i = 0; i < tricklers; ++i) {
      threads_.emplace_back([this, port, named, i] {
        named(static_cast<size_t>(i));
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
      threads_.emplace_back([this, port, huge, kinds, named, at = static_cast<size_t>(tricklers + i)] {
        named(at);
        for (size_t n = 0; !done_; ++n) {
          const int fd = Connect(port);
          if (fd < 0) continue;
          const std::string& what = n % 100 == 99 ? huge : kinds[n % kinds.size()];
          (void)!::send(fd, what.data(), what.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
          ::close(fd);
        }
      });
    }
    started.wait();
  }
  ~Flood() {
    done_ = true;
    for (auto& t : threads_) t.join();
  }
  // Its threads' ids.
  const std::vector<pid_t>& Threads() const { return tids_; }

 private:
  std::atomic<bool> done_{false};
  std::vector<pid_t> tids_;
  std::vector<std::thread> threads_;
};

// Plain exchanges over loopback: system calls only.
namespace plain {

using hv::testing::plain::SendAll;

// Everything the other end sends until it closes.
std::string ReadAll(int fd) {
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// One request written on a fresh connection, its whole answer read.
std::string Exchange(int port, std::string_view request) {
  const int fd = Connect(port);
  if (fd < 0) return {};
  std::string answer = SendAll(fd, request) ? ReadAll(fd) : std::string();
  ::close(fd);
  return answer;
}

// Answers every connection with the same bytes once it has read a
// request's header, then closes it; keeps the last request it read.
class Responder {
 public:
  explicit Responder(std::string answer) : answer_(std::move(answer)) {
    sock_ = testsupport::BindLoopback(64);
    if (!sock_.fd) return;
    thread_ = std::thread([this] {
      for (;;) {
        const int c = ::accept4(sock_.fd.Get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0 && errno == EINTR) continue;
        if (c < 0) return;
        Serve(c);
        ::close(c);
      }
    });
  }
  ~Responder() {
    // A shut-down listening socket ends the blocked accept.
    if (sock_.fd) ::shutdown(sock_.fd.Get(), SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
  }
  int Port() const { return sock_.port; }
  std::string Request() const {
    std::lock_guard<std::mutex> lock(mu_);
    return request_;
  }

 private:
  void Serve(int c) {
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::read(c, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      request.append(buf, static_cast<size_t>(n));
    }
    (void)SendAll(c, answer_);
    std::lock_guard<std::mutex> lock(mu_);
    request_ = std::move(request);
  }

  const std::string answer_;
  testsupport::LoopbackSocket sock_;
  std::thread thread_;
  mutable std::mutex mu_;
  std::string request_;
};

}  // namespace plain

// `request` with its Host header naming `to` instead of `from`; empty
// when it names something else.
std::string WithHost(std::string request, const std::string& from, const std::string& to) {
  const std::string line = "\r\nHost: " + from + "\r\n";
  const size_t at = request.find(line);
  if (at == std::string::npos) return {};
  return request.replace(at, line.size(), "\r\nHost: " + to + "\r\n");
}

// The server with a status route, and the bytes of one status call: the
// request as the client writes it to a responder of ours, and the answer
// as the server gives it to that request.
class Rig {
 public:
  Rig() {
    Handlers h;
    h.status = [] { return json::Value::Object(); };
    auto server = Start(h, [this](const Info& info) {
      info_ = info;
      return hv::Ok();
    });
    if (!server) return;
    server_ = std::move(*server);
    port_ = std::stoi(info_.addr.substr(info_.addr.find(':') + 1));
    // The client's request, written to a responder that answers nothing.
    std::string recorded;
    {
      plain::Responder recorder("");
      (void)Call(Info{"127.0.0.1:" + std::to_string(recorder.Port()), info_.secret, info_.pid}, "GET",
                 "/v1/status");
      recorded = WithHost(recorder.Request(), "127.0.0.1:" + std::to_string(recorder.Port()), info_.addr);
    }
    answer_ = plain::Exchange(port_, recorded);
    if (!answer_.starts_with("HTTP/1.1 200 ")) return;
    responder_.emplace(answer_);
    request_ = WithHost(recorded, info_.addr, "127.0.0.1:" + std::to_string(responder_->Port()));
  }
  ~Rig() {
    if (server_) (void)server_->Close();
  }
  bool Ready() const { return responder_.has_value() && responder_->Port() > 0; }
  int Port() const { return port_; }

  // A status call through the client the command line uses.
  bool StatusCall() const { return Call(info_, "GET", "/v1/status").has_value(); }
  // The same bytes with the responder, in plain system calls.
  bool PlainCall() const { return plain::Exchange(responder_->Port(), request_) == answer_; }

 private:
  Info info_;
  int port_ = 0;
  std::unique_ptr<Server> server_;
  std::string request_, answer_;
  std::optional<plain::Responder> responder_;
};

// Status calls and plain exchanges in turn; counters beside the ratio:
// the median, 90th percentile and slowest status call in milliseconds.
void StatusCalls(benchmark::State& state, bool flooded) {
  Rig rig;
  if (!rig.Ready()) return state.SkipWithError("the server or the responder did not start");
  std::optional<Flood> flood;
  if (flooded) flood.emplace(rig.Port(), 40, 4);
  std::vector<double> ms;
  auto status = [&] {
    const auto start = Steady::now();
    const bool ok = rig.StatusCall();
    ms.push_back(std::chrono::duration<double, std::milli>(Steady::now() - start).count());
    return ok;
  };
  // The client, the server and the responder on one processor at a time;
  // the flood's threads on the others.
  std::span<const pid_t> apart;
  if (flood) apart = flood->Threads();
  testing::AlternatePair(state, status, [&rig] { return rig.PlainCall(); },
                         {.spread = testing::Spread::kEveryThread, .apart = apart});
  flood.reset();
  std::sort(ms.begin(), ms.end());
  auto at = [&ms](double q) {
    return ms.empty() ? 0.0 : ms[std::min(ms.size() - 1, static_cast<size_t>(q * static_cast<double>(ms.size())))];
  };
  state.counters["median_ms"] = at(0.5);
  state.counters["p90_ms"] = at(0.9);
  state.counters["max_ms"] = ms.empty() ? 0.0 : ms.back();
}

void BM_StatusCallQuiet(benchmark::State& state) { StatusCalls(state, false); }
BENCHMARK(BM_StatusCallQuiet)->Iterations(1000)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_StatusCallAmidFlood(benchmark::State& state) { StatusCalls(state, true); }
// A repetition of 3000 steps runs well past the flood's first burst
// (after it, the senders wait on connects that the full listen queue
// holds back): 300 ended inside it, and its ratio swung by a quarter from
// one run to the next.
BENCHMARK(BM_StatusCallAmidFlood)->Iterations(3000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace hv::machine::localctl

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);  // as in our programs: the flood's peers go at once
  const std::string peer =
      "the same request and answer bytes over plain loopback connect, write and read with a "
      "minimal responder";
  return hv::testing::InterleavedBenchMain(
      argc, argv,
      {{"a status call through the local control client and server", peer, "BM_StatusCallQuiet"},
       {"a status call through the local control client and server amid a flood of hostile connections", peer,
        "BM_StatusCallAmidFlood"}},
      {{"90th percentile of the status calls amid the flood, ms", "BM_StatusCallAmidFlood", "p90_ms"}});
}
