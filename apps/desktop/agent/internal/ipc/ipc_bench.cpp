// One call as the machine agent makes it (connect, handshake, one request,
// close) against a bare unix-socket connect and one echoed line, the
// repetitions interleaved; how long well-behaved clients (fresh
// processes, or one process reconnecting) wait for their hello while N
// other processes of the user each hold a silent connection, against none;
// and how long the owner's calls take while another process floods the
// socket with hostile connections, against no flood.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "apps/desktop/agent/internal/ipc/client.h"
#include "apps/desktop/agent/internal/ipc/hostile_flood.h"
#include "apps/desktop/agent/internal/ipc/ipc.h"
#include "base/fs/fs.h"
#include "base/proc/proc.h"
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

// The median, 90th percentile and slowest of `ms` as counters.
void LatencyCounters(benchmark::State& state, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  auto at = [&ms](double q) {
    return ms.empty() ? 0.0 : ms[std::min(ms.size() - 1, static_cast<size_t>(q * ms.size()))];
  };
  state.counters["median_ms"] = at(0.5);
  state.counters["p90_ms"] = at(0.9);
  state.counters["max_ms"] = ms.empty() ? 0.0 : ms.back();
}

// A hostile process: one silent connection at a time, opened again as
// soon as the server closes it. Runs in a forked child: system calls only.
[[noreturn]] void Silent(const sockaddr_un& sa) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  for (;;) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) ::_exit(2);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) {
      char buf[512];
      while (::read(fd, buf, sizeof buf) > 0) {
      }
    } else {
      ::usleep(1000);
    }
    ::close(fd);
  }
}

// One client process's handshakes: each a new connection that is not the
// desktop application (role user, as `havelo-agentd status`), timed from
// its connect to the end of its handshake, which starts with the hello;
// paced as a person's commands are, not back to back. Prints one line per
// handshake: its milliseconds and 1 when it was served, 0 when not (the
// client gives up after 5 s). With `refusedFirst` it first holds one
// connection silent until the daemon closes it, as a client that was slow
// once.
int HelloClient(const std::string& sock, const std::string& tokenFile, int n, bool refusedFirst) {
  auto token = ReadToken(tokenFile);
  if (!token) return 2;
  if (refusedFirst) {
    auto conn = Dial(rt::Background(), sock);
    if (!conn) return 2;
    while (conn->ReadLine(rt::Background(), 65536, Steady::now() + std::chrono::seconds(30))) {
    }
  }
  for (int i = 0; i < n; i++) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto start = Steady::now();
    auto conn = Dial(rt::Background(), sock);
    auto client =
        conn ? Client::Connect(std::move(*conn), *token) : Result<std::unique_ptr<Client>>(conn.error());
    const double ms = std::chrono::duration<double, std::milli>(Steady::now() - start).count();
    std::printf("%.3f %d\n", ms, client ? 1 : 0);
    std::fflush(stdout);
  }
  return 0;
}

// This program as a hello client of `n` handshakes; its lines are read
// from the returned process's stdout.
proc::Process StartHelloClient(const std::string& sock, const std::string& tokenFile, int n,
                               bool refusedFirst) {
  proc::Spec spec;
  spec.program = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string first = refusedFirst ? "refused" : "-";
  spec.argv = {spec.program, "--hello-client", sock, tokenFile, std::to_string(n), first};
  spec.stdOut = proc::Stream::Pipe();
  spec.stdErr = proc::Stream::Inherit(2);
  return std::move(*proc::Start(spec));
}

// How long well-behaved clients wait for their hello while `hostile` other
// processes of the user each hold a silent connection: with range(1) 0,
// each handshake from a process of its own (never seen before); with 1, all
// from one long-lived process that reconnects for every call, as the
// machine agent does, and that had one connection closed by the daemon
// first. Counters: how many were served, the median, 90th
// percentile and slowest in milliseconds, and the lines admission logged
// about evictions and refusals.
void BM_HelloUnderSilentFlood(benchmark::State& state) {
  const int hostile = static_cast<int>(state.range(0));
  const bool reconnecting = state.range(1) != 0;
  const std::string dir = *fs::MkdirTemp("", "hv-ipc-bench-");
  const std::string sock = dir + "/run/agentd.sock";
  const std::string tokenFile = dir + "/ipc.token";
  const std::string token = *NewToken(tokenFile);
  ServerOptions opts;
  opts.token = token;
  opts.verifyOwner = [](const net::Conn&, const Peer&) -> Status { return hv::New("not the desktop app"); };
  opts.handler = [](const rt::ContextPtr&, const Peer&, const std::string&,
                    std::string_view) -> Result<json::Value> { return json::Value::Bool(true); };
  std::atomic<size_t> admissionLines{0};
  opts.logf = [&admissionLines](const std::string& line) {
    if (line.find("stalled") != std::string::npos || line.find("refused") != std::string::npos)
      admissionLines++;
  };
  auto server = std::make_unique<Server>(opts);
  net::Listener l = std::move(*Listen(sock));
  auto [ctx, cancel] = rt::WithCancel(rt::Background());
  std::thread serving([&, c = ctx] { (void)server->Serve(c, l); });

  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, sock.data(), std::min(sock.size(), sizeof sa.sun_path - 1));
  std::vector<pid_t> kids;
  for (int i = 0; i < hostile; i++) {
    const pid_t pid = ::fork();
    if (pid == 0) Silent(sa);
    if (pid > 0) kids.push_back(pid);
  }
  // Until the flood holds every slot and keeps a queue waiting.
  if (hostile > 0) std::this_thread::sleep_for(std::chrono::seconds(2));

  std::optional<proc::Process> longLived;
  std::optional<net::Conn> lines;
  if (reconnecting) {
    longLived.emplace(StartHelloClient(sock, tokenFile, static_cast<int>(state.max_iterations), hostile > 0));
    lines.emplace(std::move(longLived->StdOut()));
  }
  std::vector<double> ms;
  int served = 0;
  for (auto _ : state) {
    std::optional<proc::Process> fresh;
    if (!reconnecting) {
      fresh.emplace(StartHelloClient(sock, tokenFile, 1, false));
      lines.emplace(std::move(fresh->StdOut()));
    }
    auto line = lines->ReadLine(rt::Background(), 64, Steady::now() + std::chrono::seconds(30));
    double took = 0;
    int ok = 0;
    if (!line || std::sscanf(line->c_str(), "%lf %d", &took, &ok) != 2) {
      state.SkipWithError("the hello client said nothing");
      break;
    }
    if (fresh) (void)fresh->Wait();
    served += ok;
    ms.push_back(took);
    state.SetIterationTime(took / 1000);
  }
  if (longLived) (void)longLived->Wait();
  for (pid_t k : kids) ::kill(k, SIGKILL);
  for (pid_t k : kids) ::waitpid(k, nullptr, 0);
  cancel();
  serving.join();
  server.reset();
  (void)fs::RemoveAll(dir);

  state.counters["served"] = served;
  LatencyCounters(state, std::move(ms));
  state.counters["admission_log_lines"] = static_cast<double>(admissionLines.load());
}

// How long the owner's calls over its open connection take while another
// process floods the socket with hostile connections (range(0) 1), against
// no flood (0): one call an iteration, paced as a person's are. Counters:
// how many were answered, the median, 90th percentile and slowest in
// milliseconds.
void BM_OwnerCallUnderHostileFlood(benchmark::State& state) {
  const bool flood = state.range(0) != 0;
  const std::string dir = *fs::MkdirTemp("", "hv-ipc-bench-");
  const std::string sock = dir + "/run/agentd.sock";
  ServerOptions opts;
  opts.token = *NewToken(dir + "/ipc.token");
  opts.handler = [](const rt::ContextPtr&, const Peer&, const std::string&,
                    std::string_view params) -> Result<json::Value> { return json::Parse(params); };
  auto server = std::make_unique<Server>(opts);
  net::Listener l = std::move(*Listen(sock));
  auto [ctx, cancel] = rt::WithCancel(rt::Background());
  std::thread serving([&, c = ctx] { (void)server->Serve(c, l); });
  auto conn = Dial(rt::Background(), sock);
  auto owner = conn ? Client::Connect(std::move(*conn), opts.token) : Result<std::unique_ptr<Client>>(conn.error());

  pid_t child = -1;
  const std::string huge(size_t{1} << 20, 'x');
  if (owner && flood) {
    const sockaddr_un sa = testsupport::SocketAddress(sock);
    child = ::fork();
    if (child == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      testsupport::Flood(sa, std::numeric_limits<long>::max(), huge);
    }
  }
  std::vector<double> ms;
  int answered = 0;
  for (auto _ : state) {
    if (!owner) {
      state.SkipWithError("the owner could not connect");
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto start = Steady::now();
    auto [callCtx, stop] = rt::WithTimeout(rt::Background(), std::chrono::seconds(30));
    json::Value out;
    const bool ok = (*owner)->Call(callCtx, "echo", json::Value::String("still here"), &out) &&
                    out.Text() == "still here";
    const double took = std::chrono::duration<double, std::milli>(Steady::now() - start).count();
    answered += ok ? 1 : 0;
    ms.push_back(took);
    state.SetIterationTime(took / 1000);
  }
  if (child > 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
  if (owner) owner->reset();
  cancel();
  serving.join();
  server.reset();
  (void)fs::RemoveAll(dir);

  state.counters["answered"] = answered;
  LatencyCounters(state, std::move(ms));
}
BENCHMARK(BM_OwnerCallUnderHostileFlood)
    ->ArgNames({"flood"})
    ->Arg(0)
    ->Arg(1)
    ->Iterations(200)
    ->Repetitions(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace hv::agentd::ipc

// The flood's size comes from HV_IPC_FLOOD_PROCESSES (default 200); each
// run is measured against no flood at all, once (a flood takes seconds to
// set up). With --hello-client SOCKET TOKEN-FILE N refused|- it is one
// hello client of N handshakes (HelloClient).
int main(int argc, char** argv) {
  if (argc == 6 && std::string_view(argv[1]) == "--hello-client") {
    return hv::agentd::ipc::HelloClient(argv[2], argv[3], std::atoi(argv[4]),
                                        std::string_view(argv[5]) == "refused");
  }
  const char* env = std::getenv("HV_IPC_FLOOD_PROCESSES");
  const int64_t n = env != nullptr && *env != '\0' ? std::atoll(env) : 200;
  benchmark::RegisterBenchmark("BM_HelloUnderSilentFlood", hv::agentd::ipc::BM_HelloUnderSilentFlood)
      ->ArgsProduct({{0, n}, {0, 1}})
      ->ArgNames({"hostile", "reconnecting"})
      ->Iterations(100)
      ->Repetitions(1)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  return hv::testing::InterleavedBenchMain(argc, argv,
                                           {{"connect, handshake and call over unix connect and echo",
                                             "BM_ConnectHandshakeCall", "BM_BareUnixEcho"}});
}
