// Admission with distinct processes (helper children holding pending
// handshakes) and an injected clock that drives grace and the 5 s wait.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include "apps/desktop/agent/internal/ipc/internal.h"
#include "apps/desktop/agent/internal/ipc/test_support.h"
#include "base/proc/proc.h"
#include "base/rt/clock.h"

namespace hv::agentd::ipc {
namespace {

using namespace testsupport;

// The test peer with `args` (its mode first) in a process of its own; its
// stdout is a pipe, and so is its stdin with `input`.
std::optional<proc::Process> StartPeer(const std::vector<std::string>& args, bool input) {
  proc::Spec spec;
  spec.program = HV_IPC_TEST_PEER;
  spec.argv = {spec.program};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.inheritEnv = true;
  if (input) spec.stdIn = proc::Stream::Pipe();
  spec.stdOut = proc::Stream::Pipe();
  spec.stdErr = proc::Stream::Inherit(2);
  auto p = proc::Start(spec);
  EXPECT_TRUE(p) << p.error().Message();
  if (!p) return std::nullopt;
  return std::move(*p);
}

// A helper process holding `n` handshakes pending after their hello.
class Holder {
 public:
  // With `processes`, each handshake is held by a process of its own.
  // With `pair` too, the first of those processes holds two.
  Holder(const std::string& sock, int n, bool processes = false, bool pair = false) {
    std::vector<std::string> args = {processes ? "procs" : "hold", sock, std::to_string(n)};
    if (pair) args.push_back("pair");
    proc_ = StartPeer(args, /*input=*/true);
    if (!proc_) return;
    net::Conn out(std::move(proc_->StdOut()));
    auto line = out.ReadLine(rt::Background(), 4096, Steady::now() + 30s);
    EXPECT_TRUE(line && *line == "ready") << (line ? *line : line.error().Message());
  }
  ~Holder() {
    if (!proc_) return;
    proc_->StdIn().Close();
    (void)proc_->WaitFor(30s);
  }

 private:
  std::optional<proc::Process> proc_;
};

// A process of its own that connects and waits for its hello; ended when
// the test is done with it.
class Waiting {
 public:
  explicit Waiting(const std::string& sock) : proc_(StartPeer({"hello", sock}, /*input=*/false)) {}
  ~Waiting() {
    if (!proc_) return;
    (void)proc_->Signal(SIGKILL);
    (void)proc_->WaitFor(30s);
  }

 private:
  std::optional<proc::Process> proc_;
};

// A process of its own that connects with a token, is served and keeps
// its connection until the test is done with it.
class Served {
 public:
  Served(const std::string& sock, const std::string& tokenFile)
      : proc_(StartPeer({"owner", sock, tokenFile, "-", "hold"}, /*input=*/true)) {}
  ~Served() {
    if (!proc_) return;
    proc_->StdIn().Close();
    (void)proc_->WaitFor(30s);
  }
  // Its whoami answer once served.
  std::string Answer() {
    if (!proc_) return "";
    net::Conn out(std::move(proc_->StdOut()));
    auto line = out.ReadLine(rt::Background(), 4096, Steady::now() + 30s);
    return line ? *line : line.error().Message();
  }

 private:
  std::optional<proc::Process> proc_;
};

// A connection of this process; `hello` tells whether its hello came
// within `limit`.
struct Newcomer {
  RawPeer p;
  explicit Newcomer(const std::string& sock) : p(RawPeer::Dial(sock)) {}
  bool Hello(std::chrono::nanoseconds limit) {
    auto m = p.Read(limit);
    return m && m->hello;
  }
};

struct Fixture {
  // Bounded, so a missed wait fails instead of hanging.
  void AwaitWaiter() {
    const auto until = Steady::now() + 30s;
    while (clock.Sleepers() < 1 && Steady::now() < until) std::this_thread::sleep_for(2ms);
    ASSERT_GE(clock.Sleepers(), 1u) << "nobody waits for room";
  }
  rt::FakeClock clock;
  std::unique_ptr<Harness> h;
  Fixture() {
    ServerOptions opts;
    opts.clock = &clock;
    h = std::make_unique<Harness>(opts);
  }
  // Bounded, so a missed wait fails instead of hanging.
  void AwaitWaiting(size_t n) {
    const auto until = Steady::now() + 30s;
    while (WaitingForRoom(*h->server) < n && Steady::now() < until) std::this_thread::sleep_for(2ms);
    ASSERT_GE(WaitingForRoom(*h->server), n) << "fewer wait for room";
  }
  std::string Evicted(int n) { return Sprintf("ipc: closed %d stalled handshake(s) to make room for pid %d", n, ::getpid()); }
};

TEST(Admission, ThirdPendingOfOneProcessEvictsItsOldest) {
  Fixture f;
  // One after the other: of connections that wait together the newest is
  // admitted first.
  Newcomer first(f.h->sock);
  ASSERT_TRUE(first.Hello(10s));
  // Its own handshake time (5 s) runs out after this; the eviction must
  // close it well before.
  const auto expires = Steady::now() + 4s;
  Newcomer second(f.h->sock);
  ASSERT_TRUE(second.Hello(10s));
  Newcomer third(f.h->sock);
  EXPECT_TRUE(third.Hello(10s));
  EXPECT_TRUE(f.h->AwaitLog(f.Evicted(1)));
  auto closed = first.p.Read(std::max<std::chrono::nanoseconds>(expires - Steady::now(), 0ns));
  EXPECT_TRUE(!closed && IsExactly(closed.error(), net::ErrEOF))
      << (closed ? "a line" : closed.error().Message());
}

TEST(Admission, EightFreshPendingMakeANinthWaitForGrace) {
  Fixture f;
  Holder eight(f.h->sock, 8, /*processes=*/true);
  Newcomer ninth(f.h->sock);
  f.AwaitWaiter();
  EXPECT_FALSE(ninth.Hello(200ms));
  f.clock.Advance(250ms);
  EXPECT_TRUE(ninth.Hello(10s));
  EXPECT_TRUE(f.h->AwaitLog(f.Evicted(1)));
}

TEST(Admission, APairOfPendingNeedsNoGrace) {
  Fixture f;
  // Forked from one helper, so all eight are pending well within their
  // handshake time (5 s) also on a loaded machine.
  Holder eight(f.h->sock, 7, /*processes=*/true, /*pair=*/true);
  Newcomer ninth(f.h->sock);
  EXPECT_TRUE(ninth.Hello(10s));
  EXPECT_TRUE(f.h->AwaitLog(f.Evicted(1)));
}

TEST(Admission, ARememberedOwnerIsNotHeldByPendingHandshakes) {
  Fixture f;
  auto owner = f.h->Connect(f.h->ownerToken);
  ASSERT_TRUE(owner);
  Holder eight(f.h->sock, 8, /*processes=*/true);
  // Before the held handshakes run out of time (5 s), which would make
  // room for anyone.
  const auto expires = Steady::now() + 4s;
  Newcomer again(f.h->sock);
  EXPECT_TRUE(again.Hello(std::max<std::chrono::nanoseconds>(expires - Steady::now(), 0ns)));
  for (const auto& l : f.h->Logs()) EXPECT_EQ(l.find("stalled"), std::string::npos) << l;
}

// A connection that waits for room holds up no other: the remembered
// owner's new connection is admitted while another process's waits for
// the grace of eight pending handshakes (the clock never moves here).
TEST(Admission, AWaitingConnectionDoesNotHoldUpTheNext) {
  Fixture f;
  auto owner = f.h->Connect(f.h->ownerToken);
  ASSERT_TRUE(owner);
  Holder eight(f.h->sock, 8, /*processes=*/true);
  // Before the held handshakes run out of time (5 s), which would make
  // room for the ninth too.
  const auto expires = Steady::now() + 4s;
  Waiting ninth(f.h->sock);
  f.AwaitWaiter();
  Newcomer again(f.h->sock);
  EXPECT_TRUE(again.Hello(std::max<std::chrono::nanoseconds>(expires - Steady::now(), 0ns)));
  EXPECT_EQ(WaitingForRoom(*f.h->server), 1u);
}

// When room comes for one, the connection that arrived last takes it, so
// a client does not queue behind every connection a flood keeps waiting.
TEST(Admission, TheNewestWaiterTakesTheNextRoom) {
  Fixture f;
  Holder seven(f.h->sock, 7, /*processes=*/true);
  auto eighth = std::make_unique<Holder>(f.h->sock, 1, /*processes=*/true);
  Waiting older(f.h->sock);
  f.AwaitWaiting(1);
  Newcomer newest(f.h->sock);
  f.AwaitWaiting(2);
  eighth.reset();  // one pending handshake leaves: room for one
  EXPECT_TRUE(newest.Hello(10s));
  EXPECT_EQ(WaitingForRoom(*f.h->server), 1u);
}

// Under a flood every eviction would log a line: at most one a second is
// written, and the next says how many were left out.
TEST(Admission, EvictionLinesAreLimitedWithACount) {
  Fixture f;
  std::vector<std::unique_ptr<Newcomer>> conns;
  for (int i = 0; i < 5; i++) {  // the third, fourth and fifth each evict one
    conns.push_back(std::make_unique<Newcomer>(f.h->sock));
    ASSERT_TRUE(conns.back()->Hello(10s)) << i;
  }
  f.clock.Advance(1s);
  conns.push_back(std::make_unique<Newcomer>(f.h->sock));
  ASSERT_TRUE(conns.back()->Hello(10s));
  EXPECT_TRUE(f.h->AwaitLog(f.Evicted(1) + " (2 more like it in the last 1s)"));
  std::vector<std::string> evictions;
  for (const auto& l : f.h->Logs()) {
    if (l.find("stalled") != std::string::npos) evictions.push_back(l);
  }
  EXPECT_EQ(evictions,
            (std::vector<std::string>{f.Evicted(1), f.Evicted(1) + " (2 more like it in the last 1s)"}));
}

// The waiting room is bounded: beyond it the waiter with the least claim
// is refused, here the oldest (every one is of this process), so a flood
// cannot take every descriptor and the newest still gets the next room.
TEST(Admission, BeyondTheWaitingRoomTheLeastClaimIsRefused) {
  rt::FakeClock clock;  // never moves: nobody's wait runs out
  ServerOptions opts;
  opts.clock = &clock;
  opts.maxConns = 1;
  Harness h(opts);
  auto open = h.Connect(h.ownerToken);  // the only room
  ASSERT_TRUE(open) << open.error().Message();
  std::vector<std::unique_ptr<Newcomer>> waiters;
  const auto until = Steady::now() + 60s;
  for (size_t i = 0; i < kMaxWaiting + 2; i++) {
    waiters.push_back(std::make_unique<Newcomer>(h.sock));
    // One after the other, so that their arrival order is the order here.
    const size_t want = std::min(i + 1, kMaxWaiting);
    size_t got = 0;
    while ((got = WaitingForRoom(*h.server)) < want && Steady::now() < until) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(got, want) << i;
  }
  for (int i : {0, 1}) {
    auto m = waiters[static_cast<size_t>(i)]->p.Read(10s);
    EXPECT_TRUE(!m && IsExactly(m.error(), net::ErrEOF)) << i << (m ? ": a line" : ": " + m.error().Message());
  }
  EXPECT_TRUE(h.AwaitLog(Sprintf("ipc: connection from pid %d refused: %d connections already wait for room",
                                 ::getpid(), kMaxWaiting)));
  EXPECT_EQ(WaitingForRoom(*h.server), kMaxWaiting);

  open->reset();  // room for one: the newest takes it
  EXPECT_TRUE(waiters.back()->Hello(10s));
}

// A process whose connection was refused or evicted before waits behind
// one that has none, however much newer its connection is.
// One room (maxConns 1) on a clock that moves only when told, and nobody
// evicted (a grace of an hour): the waits decide.
struct OneRoom {
  rt::FakeClock clock;
  std::unique_ptr<Harness> h;
  OneRoom() {
    ServerOptions opts;
    opts.clock = &clock;
    opts.maxConns = 1;
    opts.stallGrace = 1h;
    h = std::make_unique<Harness>(opts);
  }
  // Bounded, so a missed wait fails instead of hanging.
  static bool Await(const std::function<bool()>& done) {
    const auto until = Steady::now() + 30s;
    while (!done()) {
      if (Steady::now() >= until) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  bool AwaitWaiting(size_t n) {
    return Await([&] { return WaitingForRoom(*h->server) == n; });
  }
  // A connection of this process waits out the 5 s and is closed.
  void Refused() {
    Newcomer first(h->sock);
    ASSERT_TRUE(AwaitWaiting(1));
    clock.Advance(5s);
    auto m = first.p.Read(10s);
    ASSERT_TRUE(!m && IsExactly(m.error(), net::ErrEOF));
  }
};

TEST(Admission, AProcessWithoutStrikesComesBeforeANewerStruckOne) {
  OneRoom f;
  // The only room, held by another process: one that completed a
  // handshake would never be struck.
  auto open = std::make_unique<Served>(f.h->sock, f.h->agentFile);
  ASSERT_EQ(open->Answer(), R"({"role":"agent"})");
  ASSERT_NO_FATAL_FAILURE(f.Refused());  // this process's strike

  // Another process, without strikes, comes first and holds its
  // handshake once admitted; it is ready only then.
  std::unique_ptr<Holder> other;
  std::thread starting([&] { other = std::make_unique<Holder>(f.h->sock, 1); });
  const bool otherWaits = f.AwaitWaiting(1);
  Newcomer mine(f.h->sock);
  const bool bothWait = f.AwaitWaiting(2);
  open.reset();  // room for one: the other process's
  const bool oneWaits = f.AwaitWaiting(1);
  f.clock.Advance(5s);  // mine still waited, and is refused now
  starting.join();
  ASSERT_TRUE(otherWaits);
  ASSERT_TRUE(bothWait);
  ASSERT_TRUE(oneWaits);
  auto m = mine.p.Read(10s);
  EXPECT_TRUE(!m && IsExactly(m.error(), net::ErrEOF)) << (m ? "admitted" : m.error().Message());
}

// A process that completed a handshake (here as an agent, as the machine
// agent does for every call) is neither struck nor ranked behind a process
// that never completed one: refused once, its next connection still comes
// before a newer one of a process never seen.
TEST(Admission, AProcessThatCompletedAHandshakeComesBeforeOthers) {
  OneRoom f;
  auto open = f.h->Connect(f.h->agentToken);  // the only room, and this process's handshake
  ASSERT_TRUE(open) << open.error().Message();
  ASSERT_NO_FATAL_FAILURE(f.Refused());

  Newcomer mine(f.h->sock);
  ASSERT_TRUE(f.AwaitWaiting(1));
  // Newer, of a process without strikes that keeps its connection once
  // served.
  Served other(f.h->sock, f.h->agentFile);
  ASSERT_TRUE(f.AwaitWaiting(2));
  open->reset();  // room for one: mine
  EXPECT_TRUE(mine.Hello(10s));
  EXPECT_EQ(WaitingForRoom(*f.h->server), 1u);
  mine.p.c.Close();  // room for the other
  EXPECT_EQ(other.Answer(), R"({"role":"agent"})");
}

// A connection's task counts until it is back in the pool, not only until
// its connection has left the table: while tasks are still finishing
// connections that left, no thread starts beyond 2 * maxConns and a
// newcomer waits for room, past its 5 s too; once they finish, it is
// admitted.
TEST(Admission, TasksStillFinishingHoldTheirRoom) {
  OneRoom f;  // threads for 2 connections at most
  Server::Impl& s = ImplOf(*f.h->server);
  auto table = [&s] {
    std::lock_guard<std::mutex> lock(s.mu);
    return s.conns.size();
  };
  auto connThreads = [] {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream comm(e.path() / "comm");
      std::string name;
      n += std::getline(comm, name) && name == "ipc-conn" ? 1 : 0;
    }
    return n;
  };

  // Two connections leave the table, and their tasks stay on the way out:
  // closing a connection takes its write lock, held here.
  std::vector<ConnPtr> leaving;  // outlives the locks on their write locks
  std::vector<std::unique_lock<std::mutex>> finishing;
  for (int i = 0; i < 2; i++) {
    auto c = f.h->Connect(f.h->ownerToken);
    ASSERT_TRUE(c) << i << ": " << c.error().Message();
    {
      std::lock_guard<std::mutex> lock(s.mu);
      ASSERT_EQ(s.conns.size(), 1u);
      leaving.push_back(s.conns.begin()->second);
    }
    // Not under mu: the server never takes a write lock inside it.
    finishing.emplace_back(leaving.back()->wmu);
    c->reset();
    ASSERT_TRUE(OneRoom::Await([&] { return table() == 0; })) << i;
  }

  // Until it waits for room, or is admitted.
  Newcomer third(f.h->sock);
  EXPECT_TRUE(OneRoom::Await([&] { return WaitingForRoom(*f.h->server) == 1 || table() > 0; }));
  EXPECT_EQ(WaitingForRoom(*f.h->server), 1u);
  EXPECT_EQ(connThreads(), 2u);

  // Its wait runs out while only the tasks hold it: the rules admit it,
  // so it is not refused. The flag is cleared by the admission pass that
  // sees the new time.
  f.clock.AwaitSleepers(1);
  {
    std::lock_guard<std::mutex> lock(s.mu);
    s.changed = true;
  }
  f.clock.Advance(5s);
  EXPECT_TRUE(OneRoom::Await([&s] {
    std::lock_guard<std::mutex> lock(s.mu);
    return !s.changed;
  }));

  finishing.clear();
  EXPECT_TRUE(third.Hello(10s));
  EXPECT_LE(connThreads(), 2u);
  for (const auto& l : f.h->Logs()) EXPECT_EQ(l.find("refused"), std::string::npos) << l;
}

// The admission's own state on an injected clock, without a serving task:
// connections recorded as the accept path records them, and processes
// proven by a handshake they completed.
struct AdmissionState {
  rt::FakeClock clock;
  Server server;
  Server::Impl& s;
  explicit AdmissionState(ServerOptions opts) : server(WithClock(std::move(opts), clock)), s(ImplOf(server)) {}
  static ServerOptions WithClock(ServerOptions opts, rt::FakeClock& clock) {
    opts.clock = &clock;
    return opts;
  }
  ConnPtr Record(pid_t pid) {
    std::lock_guard<std::mutex> lock(s.mu);
    Waiter w;
    w.peer.pid = pid;
    return s.record(w, s.clock->Monotonic());
  }
  // One handshake of `pid` completed, and its connection gone.
  void Prove(pid_t pid) {
    ConnPtr c = Record(pid);
    ASSERT_EQ(s.admit(*c, Role::User), Refusal::None);
    s.drop(c);
  }
};

// A newcomer's decision: a proven process's pending handshake is neither
// counted against the pending limit nor evicted as stalled.
TEST(Admission, AProvenProcessHandshakeIsNotEvictedAsStalled) {
  constexpr pid_t kProven = 100, kNewcomer = 300;
  struct Pend {
    pid_t pid;
    bool old;  // past its grace when the newcomer comes
  };
  struct Case {
    const char* name;
    int maxConns, maxPending;
    std::vector<Pend> pending;  // admitted in this order, the old ones first
    pid_t newcomer;
    bool room;
    int evicted;  // index into pending; -1 for none
  };
  const Case cases[] = {
      // The oldest stalled handshake makes room in a full table.
      {"full table", 2, 0, {{kProven, true}, {201, true}}, kNewcomer, true, 1},
      {"full table, only the proven past its grace", 2, 0, {{kProven, true}, {201, false}}, kNewcomer, false, -1},
      // The pending limit: the proven one neither counts nor is chosen.
      {"pending limit", 0, 2, {{kProven, true}, {201, true}, {202, true}}, kNewcomer, true, 1},
      {"pending limit not reached without the proven", 0, 2, {{kProven, true}, {201, true}}, kNewcomer, true, -1},
      // A process's own third handshake still evicts its oldest.
      {"per process", 0, 0, {{kProven, false}, {kProven, false}}, kProven, true, 0},
  };
  for (const Case& k : cases) {
    ServerOptions opts;
    opts.maxConns = k.maxConns;
    opts.maxPending = k.maxPending;
    AdmissionState a(opts);
    Server::Impl& s = a.s;
    ASSERT_NO_FATAL_FAILURE(a.Prove(kProven)) << k.name;

    std::vector<ConnPtr> pending;
    for (bool old : {true, false}) {
      for (const Pend& p : k.pending) {
        if (p.old == old) pending.push_back(a.Record(p.pid));
      }
      if (old) a.clock.Advance(s.opts.stallGrace);
    }
    std::lock_guard<std::mutex> lock(s.mu);
    bool blocked = false, finishing = false;
    EXPECT_EQ(s.roomFor(k.newcomer, static_cast<size_t>(s.opts.maxConns), a.clock.Monotonic(), blocked, finishing),
              k.room)
        << k.name;
    for (size_t i = 0; i < pending.size(); i++) {
      EXPECT_EQ(pending[i]->evicted, static_cast<int>(i) == k.evicted) << k.name << ": " << i;
    }
  }
}

// Waiters by claim: a process struck fewer times comes before one struck
// more often, whichever is newer, so a client that was slow once is not
// refused behind a flood whose processes are struck again and again.
TEST(Admission, FewerStrikesComeFirst) {
  AdmissionState a({});
  Server::Impl& s = a.s;
  constexpr pid_t kProven = 100, kClean = 300;
  ASSERT_NO_FATAL_FAILURE(a.Prove(kProven));
  const std::pair<pid_t, int> strikes[] = {{201, 1}, {202, 2}, {212, 2}, {203, 3}};
  for (const auto& [pid, n] : strikes) {
    for (int i = 0; i < n; i++) s.Strike(pid, a.clock.Monotonic());
  }
  struct Case {
    pid_t older, newer;
    bool olderFirst;
  };
  const Case cases[] = {
      {201, 203, true},      // one strike before three
      {203, 201, false},     //
      {202, 212, false},     // as many: the newest first
      {kClean, 201, true},   // none before any
      {201, kProven, false}, // a proven process before all
  };
  for (const Case& k : cases) {
    Waiter older, newer;
    older.peer.pid = k.older;
    older.arrival = 1;
    newer.peer.pid = k.newer;
    newer.arrival = 2;
    std::lock_guard<std::mutex> lock(s.mu);
    EXPECT_EQ(s.Before(older, newer), k.olderFirst) << k.older << " then " << k.newer;
    EXPECT_EQ(s.Before(newer, older), !k.olderFirst) << k.older << " then " << k.newer;
  }
}

TEST(Admission, FullTableWaitsFiveSecondsThenRefusesOrAdmitsWhenOneLeaves) {
  Fixture f;
  std::vector<std::unique_ptr<Client>> open;
  for (int i = 0; i < 32; i++) {
    auto c = f.h->Connect(f.h->ownerToken);
    ASSERT_TRUE(c) << i << ": " << c.error().Message();
    open.push_back(std::move(*c));
  }
  Newcomer refused(f.h->sock);
  f.AwaitWaiter();
  f.clock.Advance(5s);
  auto m = refused.p.Read(10s);
  EXPECT_TRUE(!m && IsExactly(m.error(), net::ErrEOF));
  EXPECT_TRUE(f.h->AwaitLog("ipc: connection refused: 32 connections stayed open for 5s"));

  Newcomer waiting(f.h->sock);
  f.AwaitWaiter();
  open.pop_back();
  EXPECT_TRUE(waiting.Hello(10s));
}

}  // namespace
}  // namespace hv::agentd::ipc
