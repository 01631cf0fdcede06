// Internal to ipc: the server's state, shared by the accept loop, admission
// and the connection tasks. Tests reach admission through it.
#pragma once

#include <cstddef>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "apps/desktop/agent/internal/ipc/ipc.h"
#include "base/rt/task_group.h"

namespace hv::agentd::ipc {

// A line and its newline fit in this many bytes, so a JSON text may hold
// one byte less.
inline constexpr size_t kMaxText = machine::deskhost::kMaxLineBytes - 1;
inline constexpr std::chrono::seconds kHandshakeTime{5};
inline constexpr std::chrono::seconds kWriteTime{5};
inline constexpr std::chrono::seconds kAdmissionWait{5};
inline constexpr size_t kRememberedOwners = 8;
// A line the peer's reader would refuse; nothing of it was written.
inline const Sentinel ErrMessageTooLarge{"ipc: message too large"};

// One accepted connection.
struct ServerConn {
  uint64_t id = 0;
  net::Conn c;             // read by its task only; written and closed under wmu
  std::mutex wmu;
  bool subscribed = false;  // these four under the server's mu
  std::string role;
  std::string authed;       // the role once authenticated; "" while pending
  bool evicted = false;
  Peer peer;
  rt::SteadyTime opened;    // admission time, on the admission clock
  bool owner = false;       // its process was a remembered owner at admission
  int fd = -1;              // c's descriptor, for eviction under mu

  bool Pending() const { return authed.empty() && !evicted; }
  // One line, whole, under the write lock with a deadline; "ipc: message
  // too large" for a text the reader would refuse.
  Status Send(const Message& m);
  Status SendLine(const std::string& line);
};

using ConnPtr = std::shared_ptr<ServerConn>;

// Why admit refused.
enum class Refusal { None, Evicted, AgentLimit };

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  explicit Impl(ServerOptions o);

  ServerOptions opts;
  const rt::Clock* clock;

  // Connections read with this; it ends when the server is destroyed.
  rt::ContextPtr life;
  rt::CancelFunc endLife;

  mutable std::mutex mu;  // guards everything below and the marked fields of each conn
  uint64_t nextID = 0;
  bool changed = false;          // a notice is pending
  rt::CancelFunc wakeWaiter;     // wakes the admission wait, when one waits
  std::map<uint64_t, ConnPtr> conns;       // ordered: the oldest first
  std::map<pid_t, rt::SteadyTime> ownerPeers;

  // Connection tasks are kept a while between connections: starting a
  // thread for every one made accepting too slow under a flood, and the
  // listen queue filled up for everyone.
  std::mutex poolMu;  // guards the four below
  std::condition_variable poolCv;
  std::deque<ConnPtr> waiting;  // admitted, not yet taken by a task
  size_t idle = 0;              // tasks waiting for a connection
  bool stopping = false;
  rt::ContextPtr serveCtx;      // handlers' context: the one given to Serve
  rt::TaskGroup tasks;

  void Logf(const std::string& line) const {
    if (opts.logf) opts.logf(line);
  }

  // These helpers keep their lower-case names (.clang-tidy says why).
  // NOLINTBEGIN(readability-identifier-naming)
  // ---- admission (admission.cpp) ----
  struct Room {
    bool admitted = false;
    rt::SteadyTime at;
    std::unique_lock<std::mutex> lock;  // held when admitted
  };
  Room waitForRoom(const rt::ContextPtr& ctx, pid_t pid, size_t limit);
  struct Pending {
    std::vector<ServerConn*> victims;
    bool blocked = false;
  };
  Pending pendingRoom(pid_t pid, bool ownerProcess, rt::SteadyTime now) const;
  ServerConn* stalledHandshake(rt::SteadyTime now, const std::vector<ServerConn*>& skip) const;
  std::chrono::nanoseconds untilNextGrace(rt::SteadyTime now) const;
  Refusal admit(ServerConn& c, const std::string& role);
  void rememberOwnerPeer(pid_t pid, rt::SteadyTime at);
  void RaiseChanged();  // under mu

  // ---- connections (conn.cpp) ----
  void dispatch(const ConnPtr& c);
  void Work();
  void serveConn(const rt::ContextPtr& ctx, const ConnPtr& c);
  std::string roleFor(const std::string& auth, const std::string& nonce) const;
  void RequestLoop(const rt::ContextPtr& ctx, ServerConn& c, const Peer& peer);
  void drop(const ConnPtr& c);
  // NOLINTEND(readability-identifier-naming)
};

}  // namespace hv::agentd::ipc
