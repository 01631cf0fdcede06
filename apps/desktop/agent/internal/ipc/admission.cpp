// Admission: whether an accepted connection may start its handshake, which
// pending handshakes make room for it, and whether a proven peer may take
// its role. Everything runs under mu but the wait itself.
#include <sys/socket.h>

#include <algorithm>
#include <chrono>

#include "apps/desktop/agent/internal/ipc/internal.h"

namespace hv::agentd::ipc {

void Server::Impl::RaiseChanged() {
  changed = true;
  if (wakeWaiter) wakeWaiter();
}

Server::Impl::Room Server::Impl::waitForRoom(const rt::ContextPtr& ctx, pid_t pid, size_t limit) {
  const rt::SteadyTime deadline = clock->Monotonic() + kAdmissionWait;
  std::unique_lock<std::mutex> lock(mu);
  bool blocked = false;
  for (;;) {
    changed = false;
    const rt::SteadyTime now = clock->Monotonic();
    const bool ownerProcess = pid != 0 && ownerPeers.count(pid) > 0;
    Pending p = pendingRoom(pid, ownerProcess, now);
    blocked = p.blocked;

    size_t open = 0;
    for (const auto& [id, c] : conns) open += c->evicted ? 0 : 1;
    size_t count = open - p.victims.size();  // every victim is pending, so open
    if (!blocked && count >= limit) {
      // A victim of the pending rule is not picked twice: one eviction makes
      // room for one connection.
      if (ServerConn* stalled = stalledHandshake(now, p.victims)) {
        p.victims.push_back(stalled);
        count--;
      }
    }
    if (!blocked && count < limit) {
      for (ServerConn* v : p.victims) {
        v->evicted = true;
        // Wakes its task out of a blocked read; its task closes the socket.
        ::shutdown(v->fd, SHUT_RDWR);
      }
      if (!p.victims.empty()) {
        Logf(Sprintf("ipc: closed %d stalled handshake(s) to make room for pid %d", p.victims.size(), pid));
      }
      return Room{true, now, std::move(lock)};
    }

    if (now >= deadline) break;
    rt::SteadyTime wake = deadline;
    if (auto grace = untilNextGrace(now); grace.count() > 0) wake = std::min(wake, now + grace);
    auto [waitCtx, cancel] = rt::WithCancel(ctx);
    wakeWaiter = cancel;
    lock.unlock();
    (void)clock->SleepUntil(waitCtx, wake);
    lock.lock();
    wakeWaiter = nullptr;
    cancel();
    if (ctx->Done()) return Room{false, now, {}};
  }
  if (blocked) {
    Logf(Sprintf("ipc: connection from pid %d refused: every handshake slot stayed held by handshakes within "
                 "their grace for %v",
                 pid, std::chrono::nanoseconds(kAdmissionWait)));
  } else {
    Logf(Sprintf("ipc: connection refused: %d connections stayed open for %v", limit,
                 std::chrono::nanoseconds(kAdmissionWait)));
  }
  return Room{false, clock->Monotonic(), {}};
}

Server::Impl::Pending Server::Impl::pendingRoom(pid_t pid, bool ownerProcess, rt::SteadyTime now) const {
  std::vector<ServerConn*> own;
  std::map<pid_t, std::vector<ServerConn*>> groups;  // members oldest first
  size_t n = 0;
  for (const auto& [id, c] : conns) {
    if (!c->Pending()) continue;
    if (c->peer.pid == pid) own.push_back(c.get());
    if (!c->owner) {
      groups[c->peer.pid].push_back(c.get());
      n++;
    }
  }
  Pending out;
  if (own.size() >= static_cast<size_t>(opts.maxPendingPerPeer)) {
    ServerConn* oldest = own.front();
    out.victims.push_back(oldest);
    if (!oldest->owner) {
      auto& g = groups[oldest->peer.pid];
      g.erase(std::find(g.begin(), g.end(), oldest));
      n--;
    }
  }
  if (ownerProcess || n < static_cast<size_t>(opts.maxPending)) return out;

  size_t largest = 0;
  for (const auto& [p, g] : groups) largest = std::max(largest, g.size());
  ServerConn* candidate = nullptr;
  for (const auto& [p, g] : groups) {
    if (g.size() != largest) continue;
    for (ServerConn* c : g) {
      if (g.size() == 1 && now - c->opened < opts.stallGrace) continue;
      if (candidate == nullptr || c->id < candidate->id) candidate = c;
    }
  }
  if (candidate == nullptr) {
    out.blocked = true;
    return out;
  }
  out.victims.push_back(candidate);
  return out;
}

ServerConn* Server::Impl::stalledHandshake(rt::SteadyTime now, const std::vector<ServerConn*>& skip) const {
  for (const auto& [id, c] : conns) {  // the oldest first
    if (!c->Pending() || c->owner || now - c->opened < opts.stallGrace) continue;
    if (std::find(skip.begin(), skip.end(), c.get()) != skip.end()) continue;
    return c.get();
  }
  return nullptr;
}

std::chrono::nanoseconds Server::Impl::untilNextGrace(rt::SteadyTime now) const {
  std::chrono::nanoseconds best{0};
  for (const auto& [id, c] : conns) {
    if (!c->Pending() || c->owner) continue;
    auto left = opts.stallGrace - (now - c->opened);
    if (left.count() > 0 && (best.count() == 0 || left < best)) best = left;
  }
  return best;
}

Refusal Server::Impl::admit(ServerConn& c, const std::string& role) {
  std::lock_guard<std::mutex> lock(mu);
  if (c.evicted) return Refusal::Evicted;
  if (role == "agent") {
    int agents = 0;
    for (const auto& [id, other] : conns) agents += other->authed == "agent" ? 1 : 0;
    if (agents >= opts.maxAgentConns) return Refusal::AgentLimit;
  }
  c.authed = role;
  RaiseChanged();
  if (role == "owner") rememberOwnerPeer(c.peer.pid, clock->Monotonic());
  return Refusal::None;
}

void Server::Impl::rememberOwnerPeer(pid_t pid, rt::SteadyTime at) {
  if (pid == 0) return;
  ownerPeers[pid] = at;
  while (ownerPeers.size() > kRememberedOwners) {
    auto oldest = std::min_element(ownerPeers.begin(), ownerPeers.end(),
                                   [](const auto& a, const auto& b) { return a.second < b.second; });
    ownerPeers.erase(oldest);
  }
}

}  // namespace hv::agentd::ipc
