// One GET over a kept-alive loopback connection through http::Client,
// against a bare libcurl easy handle sending the same request to the same
// server, one round trip of each in turn: what the client's own work adds
// to a round trip.
#include <curl/curl.h>

#include <string>

#include <benchmark/benchmark.h>

#include "base/http/http.h"
#include "base/http/test_server.h"
#include "testing/support/interleaved_bench.h"

namespace {

struct PingServer {
  hv::http::testing::LoopbackServer server;
  bool ok = false;

  PingServer() {
    server.Routes().Get("/ping", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("pong", "text/plain");
    });
    server.Routes().set_keep_alive_max_count(1 << 30);
    ok = server.Start();
  }
};

size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// A round trip through http::Client and one through a bare libcurl easy
// handle, each keeping its connection, in turn.
void BM_LoopbackRoundTrip(benchmark::State& state) {
  PingServer s;
  CURL* curl = curl_easy_init();
  if (!s.ok || curl == nullptr) {
    state.SkipWithError("cannot start");
    if (curl != nullptr) curl_easy_cleanup(curl);
    return;
  }
  hv::http::Client client;
  hv::http::Request req{"GET", s.server.Url("/ping")};
  auto ours = [&] {
    auto resp = client.Do(hv::rt::Background(), req);
    if (!resp || resp->status != 200) return false;
    benchmark::DoNotOptimize(resp->body);
    return true;
  };
  const std::string url = s.server.Url("/ping");
  std::string body;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  auto bare = [&] {
    body.clear();
    long status = 0;
    if (curl_easy_perform(curl) != CURLE_OK ||
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status != 200) {
      return false;
    }
    benchmark::DoNotOptimize(body);
    return true;
  };
  hv::testing::AlternatePair(state, ours, bare, {.perStep = 0});
  curl_easy_cleanup(curl);
}
BENCHMARK(BM_LoopbackRoundTrip)->Iterations(300)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return hv::testing::InterleavedBenchMain(
      argc, argv,
      {{"a GET round trip through http::Client", "a bare libcurl easy handle sending the same request",
        "BM_LoopbackRoundTrip"}});
}
