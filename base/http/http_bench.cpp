#include <benchmark/benchmark.h>

#include "base/http/http.h"
#include "base/http/test_server.h"

namespace {

// One GET over a kept-alive loopback connection.
void BM_LoopbackRoundTrip(benchmark::State& state) {
  hv::http::testing::LoopbackServer server;
  server.Routes().Get("/ping", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("pong", "text/plain");
  });
  server.Routes().set_keep_alive_max_count(1 << 30);
  if (!server.Start()) {
    state.SkipWithError("cannot start the loopback server");
    return;
  }
  hv::http::Client client;
  hv::http::Request req{"GET", server.Url("/ping")};
  for (auto _ : state) {
    auto resp = client.Do(hv::rt::Background(), req);
    if (!resp || resp->status != 200) {
      state.SkipWithError("request failed");
      break;
    }
    benchmark::DoNotOptimize(resp->body);
  }
}
BENCHMARK(BM_LoopbackRoundTrip);

}  // namespace

BENCHMARK_MAIN();
