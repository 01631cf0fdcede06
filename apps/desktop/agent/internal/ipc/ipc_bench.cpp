// One call as the machine agent makes it (connect, handshake, one request,
// close) against a bare unix-socket connect and one echoed line, the
// repetitions interleaved.
#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <thread>

#include "apps/desktop/agent/internal/ipc/client.h"
#include "apps/desktop/agent/internal/ipc/ipc.h"
#include "base/fs/fs.h"
#include "testing/support/interleaved_bench.h"

namespace hv::agentd::ipc {
namespace {

using Steady = std::chrono::steady_clock;

void BM_ConnectHandshakeCall(benchmark::State& state) {
  const std::string dir = *fs::MkdirTemp("", "hv-ipc-bench-");
  const std::string token = *NewToken(dir + "/agent.token");
  ServerOptions opts;
  opts.agentToken = token;
  opts.handler = [](const rt::ContextPtr&, const Peer&, const std::string&, std::string_view) -> Result<json::Value> {
    return json::Value::Bool(true);
  };
  auto server = std::make_unique<Server>(opts);
  net::Listener l = std::move(*Listen(dir + "/run/agentd.sock"));
  auto [ctx, cancel] = rt::WithCancel(rt::Background());
  std::thread serving([&, c = ctx] { (void)server->Serve(c, l); });
  for (auto _ : state) {
    auto conn = Dial(rt::Background(), dir + "/run/agentd.sock");
    auto client = Client::Connect(std::move(*conn), token);
    if (!client || !(*client)->Call(rt::Background(), "gate.state")) state.SkipWithError("call failed");
  }
  cancel();
  serving.join();
  server.reset();
  (void)fs::RemoveAll(dir);
}
BENCHMARK(BM_ConnectHandshakeCall)->UseRealTime();

void BM_BareUnixEcho(benchmark::State& state) {
  const std::string dir = *fs::MkdirTemp("", "hv-ipc-bench-");
  net::Listener l = std::move(*net::Listen(dir + "/echo.sock", 0600));
  auto [ctx, cancel] = rt::WithCancel(rt::Background());
  std::thread serving([&, c = ctx] {
    for (;;) {
      auto conn = net::Accept(l, c);
      if (!conn) return;
      auto line = conn->ReadLine(c, 65535, Steady::now() + std::chrono::seconds(5));
      if (line) (void)conn->WriteAll(*line + "\n", Steady::now() + std::chrono::seconds(5));
    }
  });
  for (auto _ : state) {
    auto conn = net::Connect(dir + "/echo.sock", std::chrono::seconds(5));
    (void)conn->WriteAll("{\"id\":1,\"method\":\"gate.state\"}\n");
    auto line = conn->ReadLine(rt::Background(), 65535);
    if (!line) state.SkipWithError("echo failed");
  }
  cancel();
  serving.join();
  (void)fs::RemoveAll(dir);
}
BENCHMARK(BM_BareUnixEcho)->UseRealTime();

}  // namespace
}  // namespace hv::agentd::ipc

int main(int argc, char** argv) {
  return hv::testing::InterleavedBenchMain(argc, argv,
                                           {{"connect, handshake and call over unix connect and echo",
                                             "BM_ConnectHandshakeCall", "BM_BareUnixEcho"}});
}
