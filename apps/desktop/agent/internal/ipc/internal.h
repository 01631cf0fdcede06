// Internal to ipc: the server's state, shared by the accept loop, admission
// and the connection tasks. Tests reach admission through it.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "apps/desktop/agent/internal/ipc/ipc.h"
#include "base/rt/context.h"
#include "base/rt/worker_pool.h"

namespace hv::agentd::ipc {

// A line and its newline fit in this many bytes, so a JSON text may hold
// one byte less.
inline constexpr size_t kMaxText = wire::deskhost::kMaxLineBytes - 1;
inline constexpr std::chrono::seconds kHandshakeTime{5};
inline constexpr std::chrono::seconds kWriteTime{5};
inline constexpr std::chrono::seconds kAdmissionWait{5};
// Owner processes, and processes that completed a handshake in any role,
// remembered at most (each set on its own).
inline constexpr size_t kRememberedPeers = 8;
// A line the peer's reader would refuse; nothing of it was written.
inline const Sentinel ErrMessageTooLarge{"ipc: message too large"};
// Accepted connections waiting for room at most; beyond, the one with the
// least claim is refused, so a flood cannot take every descriptor.
inline constexpr size_t kMaxWaiting = 256;
// Processes whose handshakes were evicted or refused, remembered at most.
inline constexpr size_t kRememberedStrikes = 1024;
// Admission's log lines of one kind at most this often; the next one
// says how many were left out.
inline constexpr std::chrono::seconds kLogEvery{1};

// One accepted connection.
struct ServerConn {
  uint64_t id = 0;
  net::Conn c;             // read by its task only; written and closed under wmu
  std::mutex wmu;
  bool subscribed = false;  // these four under the server's mu
  std::string role;
  Role authed = Role::None;  // the role once authenticated; None while pending
  bool evicted = false;
  Peer peer;
  rt::SteadyTime opened;    // admission time, on the admission clock
  bool owner = false;       // its process was a remembered owner at admission
  bool proven = false;      // its process had completed a handshake at admission
  int fd = -1;              // c's descriptor, for eviction under mu
  // The nonce of the hello when the accepting thread sent it; written
  // before the connection is handed to its task, read by that task.
  std::string helloNonce;

  bool Pending() const { return authed == Role::None && !evicted; }
  // A remembered process's handshake is neither counted against the
  // pending limit nor evicted as stalled, however long it takes: only its
  // own process's further connections can push it out.
  bool Remembered() const { return owner || proven; }
  // One line, whole, under the write lock with a deadline (kWriteTime
  // from now unless given); "ipc: message too large" for a text the
  // reader would refuse.
  Status Send(const Message& m);
  Status Send(const Message& m, rt::SteadyTime deadline);
  Status SendLine(const std::string& line);
  Status SendLine(const std::string& line, rt::SteadyTime deadline);
};

using ConnPtr = std::shared_ptr<ServerConn>;

// One request's AfterAnswer actions: Handle runs the handler with them
// collected here, and they run, in order, when the object ends (after the
// answer was sent, or failed to be).
class AfterAnswers {
 public:
  AfterAnswers() = default;
  AfterAnswers(const AfterAnswers&) = delete;
  AfterAnswers& operator=(const AfterAnswers&) = delete;
  ~AfterAnswers();
  Result<json::Value> Handle(const std::function<Result<json::Value>()>& handler);

 private:
  std::vector<std::function<void()>> fns_;
};

// Why admit refused.
enum class Refusal { None, Evicted, AgentLimit };

// An accepted connection waiting for room to start its handshake.
struct Waiter {
  net::Conn conn;
  Peer peer;
  uint64_t arrival = 0;     // arrival order, the first 1
  rt::SteadyTime deadline;  // refused when no room came by then
  bool blocked = false;     // the pending limit held it in its last pass
  // Only tasks still finishing held it in its last pass: the rules admit
  // it, so it is not refused at its deadline.
  bool finishing = false;
};

// One kind of log line, limited to one line per kLogEvery.
struct LogRate {
  rt::SteadyTime last;
  bool logged = false;
  size_t skipped = 0;
};

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  explicit Impl(ServerOptions o);

  ServerOptions opts;
  const rt::Clock* clock;

  // Connections read with this; it ends when the server is destroyed.
  rt::ContextPtr life;
  rt::CancelFunc endLife;

  mutable std::mutex mu;  // guards everything below and the marked fields of each conn
  uint64_t nextID = 0;
  fs::CancelFd lifeWatch;        // one watch of `life` for every connection's reads; made by Serve
  bool changed = false;          // a notice is pending
  rt::CancelFunc wakeWaiter;     // wakes the admission task's timed wait
  std::map<uint64_t, ConnPtr> conns;       // ordered: the oldest first
  std::map<pid_t, rt::SteadyTime> ownerPeers;
  // Processes that completed a handshake in any role -> when they last did.
  // Never struck, ranked before processes that never completed one, and
  // their handshakes are remembered ones (ServerConn::Remembered): a client
  // that reconnects for every call is neither starved nor cut off by a flood.
  std::map<pid_t, rt::SteadyTime> provenPeers;
  // Admission runs beside the accept loop, which only queues here (or
  // admits at once while nobody waits), so a connection waiting for room
  // never holds up the next one's accept.
  std::vector<Waiter> queued;
  uint64_t arrivals = 0;
  struct Strikes {
    rt::SteadyTime last;  // its last eviction or refusal
    size_t count = 0;     // how many it had
  };
  std::map<pid_t, Strikes> struck;  // pid -> its evictions and refusals
  std::condition_variable queuedCv;        // a waiter came or admission ends
  bool admissionEnds = false;
  LogRate evictionLog, refusalLog;

  // Connections admitted whose task has not finished with them (recorded,
  // and not yet back in the pool); at most 2 * maxConns, so tasks are too.
  size_t held = 0;

  rt::ContextPtr serveCtx;  // handlers' context: the one given to Serve

  void Logf(const std::string& line) const {
    if (opts.logf) opts.logf(line);
  }

  // These helpers keep their lower-case names (.clang-tidy says why).
  // ---- admission (admission.cpp) ----
  // Admits an accepted connection at once when nobody waits and there is
  // room, else queues it for the admission task; never waits.
  void Enqueue(net::Conn conn, const Peer& peer);
  // The admission task: admits waiters as room comes in the order of
  // Before, and refuses those whose wait ran out. Runs until EndAdmission.
  void AdmitLoop();
  void EndAdmission();
  // One decision for a newcomer from `pid` under mu: evicts what the rules
  // choose and tells whether it may start its handshake; `blocked` says the
  // pending limit held it, `finishing` that only tasks still finishing did.
  // NOLINTNEXTLINE(readability-identifier-naming)
  bool roomFor(pid_t pid, size_t limit, rt::SteadyTime now, bool& blocked, bool& finishing);
  ConnPtr record(Waiter& w, rt::SteadyTime now);  // NOLINT(readability-identifier-naming)
  // Remembers an eviction or refusal of a process that never completed a
  // handshake.
  void Strike(pid_t pid, rt::SteadyTime now);
  // Waiters by claim: processes that completed a handshake first, then
  // those without strikes, then the struck, the fewest strikes first (a
  // client that was slow once before one that floods); the newest first
  // within each.
  bool Before(const Waiter& a, const Waiter& b) const;
  void LogLimited(LogRate& rate, const std::string& line, rt::SteadyTime now);
  struct Pending {
    std::vector<ServerConn*> victims;
    bool blocked = false;
  };
  // NOLINTNEXTLINE(readability-identifier-naming)
  Pending pendingRoom(pid_t pid, bool ownerProcess, rt::SteadyTime now) const;
  // NOLINTNEXTLINE(readability-identifier-naming)
  ServerConn* stalledHandshake(rt::SteadyTime now, const std::vector<ServerConn*>& skip) const;
  std::chrono::nanoseconds untilNextGrace(rt::SteadyTime now) const;  // NOLINT(readability-identifier-naming)
  Refusal admit(ServerConn& c, Role role);                            // NOLINT(readability-identifier-naming)
  void rememberOwnerPeer(pid_t pid, rt::SteadyTime at);               // NOLINT(readability-identifier-naming)
  void RaiseChanged();  // under mu

  // Connection tasks are kept a while between connections: starting a
  // thread for every one made accepting too slow under a flood, and the
  // listen queue filled up for everyone. None starts beyond 2 * maxConns;
  // since a task gives up its connection's room only once it is back in
  // the pool, the bound never keeps an admitted connection without one.
  // Last, so that it goes first: its tasks use everything above.
  rt::WorkerPool pool;

  // ---- connections (conn.cpp) ----
  // Sends the hello with a new nonce, kept in c.helloNonce; false when it
  // could not go out by `deadline`.
  bool SendHello(ServerConn& c, rt::SteadyTime deadline);
  // Hands an admitted connection to a task of the pool.
  void dispatch(const ConnPtr& c);  // NOLINT(readability-identifier-naming)
  // Whether a connection task waits for work; takes the pool's lock (after
  // mu when both are held).
  bool TaskIdle() const { return pool.HasIdleWorker(); }
  // A task back from its connection: back in the pool and giving up the
  // connection's room in one step, under mu.
  void Rejoin(const std::function<void()>& rejoin);
  void serveConn(const rt::ContextPtr& ctx, const ConnPtr& c);  // NOLINT(readability-identifier-naming)
  // NOLINTNEXTLINE(readability-identifier-naming)
  Role roleFor(const std::string& auth, const std::string& nonce) const;
  void RequestLoop(const rt::ContextPtr& ctx, ServerConn& c, const Peer& peer);
  void drop(const ConnPtr& c);  // NOLINT(readability-identifier-naming)
};

// How many accepted connections wait for room now; for tests.
size_t WaitingForRoom(const Server& s);
// The server's state; for tests.
Server::Impl& ImplOf(const Server& s);

}  // namespace hv::agentd::ipc
