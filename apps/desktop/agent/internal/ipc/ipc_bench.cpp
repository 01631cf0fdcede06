// One call as the machine agent makes it (connect, handshake, one request,
// close) against the same exchange in plain system calls: the same five
// lines, recorded once from a real exchange, written and read over a unix
// socket by a client and a server of a few lines each; and against the
// floor of any call, one line echoed over a fresh connection. The sides
// run in turn, step by step, every thread of the process on one processor
// at a time, going round them all. Then how long well-behaved clients (fresh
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
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "apps/desktop/agent/internal/ipc/client.h"
#include "apps/desktop/agent/internal/ipc/hostile_flood.h"
#include "apps/desktop/agent/internal/ipc/ipc.h"
#include "base/fs/fs.h"
#include "base/proc/proc.h"
#include "testing/support/interleaved_bench.h"
#include "testing/support/plain_peers.h"

namespace hv::agentd::ipc {
namespace {

using Steady = std::chrono::steady_clock;

// Plain unix-socket plumbing for the peers: system calls only.
namespace plain {

using testsupport::SocketAddress;

int Connect(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un sa = SocketAddress(path);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

using hv::testing::plain::SendAll;

// One line with its "\n". The exchange goes in turns, so nothing of the
// next line can arrive with it. Empty at the end of the stream.
std::string ReadLine(int fd) {
  std::string line;
  char buf[4096];
  while (line.empty() || line.back() != '\n') {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    line.append(buf, static_cast<size_t>(n));
  }
  return line;
}

// Accepts connections one after another in a thread of its own and hands
// each to `serve`, which closes it.
class Server {
 public:
  Server(const std::string& path, std::function<void(int)> serve) : serve_(std::move(serve)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un sa = SocketAddress(path);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(fd_, 64) != 0) {
      return;
    }
    ok_ = true;
    thread_ = std::thread([this] {
      for (;;) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0 && errno == EINTR) continue;
        if (c < 0) return;
        serve_(c);
      }
    });
  }
  ~Server() {
    // A shut-down listening socket ends the blocked accept.
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool Ok() const { return ok_; }

 private:
  std::function<void(int)> serve_;
  int fd_ = -1;
  bool ok_ = false;
  std::thread thread_;
};

// Reads until the other end closes.
void AwaitClose(int fd) {
  char buf[256];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
}

}  // namespace plain

// The daemon and a client as the machine agent uses them, and the lines
// of one call between them: the daemon's hello, the client's proof, the
// daemon's answer, the request and the reply.
class Daemon {
 public:
  Daemon() {
    dir_ = *fs::MkdirTemp("", "hv-ipc-bench-");
    sock_ = dir_ + "/run/agentd.sock";
    token_ = *NewToken(dir_ + "/agent.token");
    ServerOptions opts;
    opts.agentToken = token_;
    opts.handler = [](const rt::ContextPtr&, const Peer&, const std::string&,
                      std::string_view) -> Result<json::Value> { return json::Value::Bool(true); };
    server_ = std::make_unique<Server>(opts);
    auto l = Listen(sock_);
    if (!l) return;
    listener_ = std::move(*l);
    auto [ctx, cancel] = rt::WithCancel(rt::Background());
    cancel_ = cancel;
    serving_ = std::thread([this, c = ctx] { (void)server_->Serve(c, listener_); });
    lines_ = Record();
  }
  ~Daemon() {
    if (cancel_) cancel_();
    if (serving_.joinable()) serving_.join();
    server_.reset();
    (void)fs::RemoveAll(dir_);
  }
  bool Ok() const { return lines_.size() == 5; }
  const std::vector<std::string>& Lines() const { return lines_; }
  std::string Path(const char* name) const { return dir_ + "/" + name; }

  // One call as the machine agent makes it.
  bool Call() const { return CallAt(sock_); }

 private:
  bool CallAt(const std::string& sock) const {
    auto conn = Dial(rt::Background(), sock);
    if (!conn) return false;
    auto client = Client::Connect(std::move(*conn), token_);
    return client && (*client)->Call(rt::Background(), "gate.state").has_value();
  }

  // One call through a relay in plain system calls that keeps the lines
  // it passes on.
  std::vector<std::string> Record() const {
    std::vector<std::string> lines;
    const std::string relay = Path("relay.sock");
    bool called = false;
    {
      plain::Server s(relay, [&](int c) {
        const int d = plain::Connect(sock_);
        for (int i = 0; i < 5 && d >= 0; i++) {
          const bool fromDaemon = i % 2 == 0;
          std::string line = plain::ReadLine(fromDaemon ? d : c);
          if (line.empty() || !plain::SendAll(fromDaemon ? c : d, line)) break;
          lines.push_back(std::move(line));
        }
        if (d >= 0) ::close(d);
        ::close(c);
      });
      called = s.Ok() && CallAt(relay);
    }
    // The relay's thread has ended with the server.
    if (!called) lines.clear();
    return lines;
  }

  std::string dir_, sock_, token_;
  std::unique_ptr<Server> server_;
  net::Listener listener_;
  rt::CancelFunc cancel_;
  std::thread serving_;
  std::vector<std::string> lines_;
};

// Every thread on the step's processor, so what the daemon still does once
// a call has returned (its end of the connection) runs at the start of the
// next step, the peer's as often as ours: eight calls a step keep all but
// the last of them within our own side.
constexpr testing::PairOptions kPaired{.perStep = 8, .spread = testing::Spread::kEveryThread};

// The same five lines in plain system calls: the peer's server writes the
// daemon's lines and reads the client's, its client the other way round.
void BM_CallOverSameLines(benchmark::State& state) {
  Daemon d;
  const std::string path = d.Path("plain.sock");
  const std::vector<std::string>& lines = d.Lines();
  plain::Server s(path, [&lines](int c) {
    (void)(plain::SendAll(c, lines[0]) && !plain::ReadLine(c).empty() && plain::SendAll(c, lines[2]) &&
           !plain::ReadLine(c).empty() && plain::SendAll(c, lines[4]));
    plain::AwaitClose(c);
    ::close(c);
  });
  if (!d.Ok() || !s.Ok()) return state.SkipWithError("setup failed");
  auto exchange = [&] {
    const int fd = plain::Connect(path);
    if (fd < 0) return false;
    const bool ok = !plain::ReadLine(fd).empty() && plain::SendAll(fd, lines[1]) &&
                    !plain::ReadLine(fd).empty() && plain::SendAll(fd, lines[3]) &&
                    !plain::ReadLine(fd).empty();
    ::close(fd);
    return ok;
  };
  auto call = [&d] { return d.Call(); };
  testing::AlternatePair(state, call, exchange, kPaired);
}
BENCHMARK(BM_CallOverSameLines)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The floor of any call: one connection, the request line echoed.
void BM_CallOverEcho(benchmark::State& state) {
  Daemon d;
  const std::string path = d.Path("echo.sock");
  plain::Server s(path, [](int c) {
    const std::string line = plain::ReadLine(c);
    if (!line.empty() && plain::SendAll(c, line)) plain::AwaitClose(c);
    ::close(c);
  });
  if (!d.Ok() || !s.Ok()) return state.SkipWithError("setup failed");
  const std::string request = d.Lines()[3];
  auto echo = [&] {
    const int fd = plain::Connect(path);
    if (fd < 0) return false;
    const bool ok = plain::SendAll(fd, request) && plain::ReadLine(fd) == request;
    ::close(fd);
    return ok;
  };
  auto call = [&d] { return d.Call(); };
  testing::AlternatePair(state, call, echo, kPaired);
}
BENCHMARK(BM_CallOverEcho)->UseRealTime()->Unit(benchmark::kMicrosecond);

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

  const sockaddr_un sa = testsupport::SocketAddress(sock);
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
  return hv::testing::InterleavedBenchMain(
      argc, argv,
      {{"connect, handshake, one call and close through the daemon's server and client",
        "the same five lines over plain connect, read and write on a unix socket", "BM_CallOverSameLines"},
       {"connect, handshake, one call and close through the daemon's server and client",
        "one connect and the request line echoed over plain read and write on a unix socket",
        "BM_CallOverEcho"}});
}
