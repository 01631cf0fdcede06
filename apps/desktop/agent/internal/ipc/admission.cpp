// Admission: whether an accepted connection may start its handshake, which
// pending handshakes make room for it, and whether a proven peer may take
// its role. Everything runs under mu but the admission task's wait.
#include <sys/socket.h>

#include <algorithm>
#include <chrono>

#include "apps/desktop/agent/internal/ipc/internal.h"

namespace hv::agentd::ipc {

namespace {

// Sets pid's time; beyond kRememberedPeers the earliest is forgotten.
void Remember(std::map<pid_t, rt::SteadyTime>& peers, pid_t pid, rt::SteadyTime at) {
  peers[pid] = at;
  while (peers.size() > kRememberedPeers) {
    auto oldest = std::min_element(peers.begin(), peers.end(),
                                   [](const auto& a, const auto& b) { return a.second < b.second; });
    peers.erase(oldest);
  }
}

}  // namespace

void Server::Impl::RaiseChanged() {
  changed = true;
  if (wakeWaiter) wakeWaiter();
}

void Server::Impl::Enqueue(net::Conn conn, const Peer& peer) {
  std::unique_lock<std::mutex> lock(mu);
  const rt::SteadyTime now = clock->Monotonic();
  Waiter w{std::move(conn), peer, ++arrivals, now + kAdmissionWait};
  // With nobody waiting, the admission task would admit this one at once
  // when there is room: do it here and spare the hand-over. The hello goes
  // out from here too, so the peer answers it while the connection's task
  // wakes up; it never waits for room in the socket (a new connection has
  // it), and when it cannot go out the task sends it. Only while a task is
  // idle: starting one is left to the admission task, off the accept path.
  if (queued.empty() && !admissionEnds && TaskIdle()) {
    if (bool blocked = false, finishing = false;
        roomFor(peer.pid, static_cast<size_t>(opts.maxConns), now, blocked, finishing)) {
      ConnPtr c = record(w, now);
      lock.unlock();
      (void)SendHello(*c, std::chrono::steady_clock::now());
      dispatch(c);
      return;
    }
  }
  if (queued.size() >= kMaxWaiting) {
    auto last = std::min_element(queued.begin(), queued.end(),
                                 [this](const Waiter& a, const Waiter& b) { return Before(b, a); });
    Waiter& refused = Before(w, *last) ? *last : w;
    LogLimited(refusalLog,
               Sprintf("ipc: connection from pid %d refused: %d connections already wait for room",
                       refused.peer.pid, kMaxWaiting),
               now);
    Strike(refused.peer.pid, now);
    if (&refused == &w) return;  // closed on the way out
    *last = std::move(w);
  } else {
    queued.push_back(std::move(w));
  }
  RaiseChanged();
  queuedCv.notify_one();
}

size_t WaitingForRoom(const Server& s) {
  std::lock_guard<std::mutex> lock(s.impl_->mu);
  return s.impl_->queued.size();
}

Server::Impl& ImplOf(const Server& s) { return *s.impl_; }

void Server::Impl::EndAdmission() {
  std::lock_guard<std::mutex> lock(mu);
  admissionEnds = true;
  if (wakeWaiter) wakeWaiter();
  queuedCv.notify_one();
}

bool Server::Impl::Before(const Waiter& a, const Waiter& b) const {
  auto rank = [this](pid_t pid) -> std::pair<int, size_t> {
    if (pid != 0 && provenPeers.count(pid) > 0) return {0, 0};
    auto s = struck.find(pid);
    return s == struck.end() ? std::pair<int, size_t>{1, 0} : std::pair<int, size_t>{2, s->second.count};
  };
  const auto ra = rank(a.peer.pid), rb = rank(b.peer.pid);
  if (ra != rb) return ra < rb;
  return a.arrival > b.arrival;
}

void Server::Impl::AdmitLoop() {
  const size_t limit = static_cast<size_t>(opts.maxConns);
  std::unique_lock<std::mutex> lock(mu);
  while (!admissionEnds) {
    changed = false;
    const rt::SteadyTime now = clock->Monotonic();

    // Newest first: under a flood of silent connections whoever arrived
    // last takes the next room, so a client that came a moment ago does
    // not queue behind every connection the flood keeps waiting.
    std::sort(queued.begin(), queued.end(),
              [this](const Waiter& a, const Waiter& b) { return Before(a, b); });
    std::vector<ConnPtr> admitted;
    for (auto it = queued.begin(); it != queued.end();) {
      if (roomFor(it->peer.pid, limit, now, it->blocked, it->finishing)) {
        admitted.push_back(record(*it, now));
        it = queued.erase(it);
      } else if (now >= it->deadline && !it->finishing) {
        if (it->blocked) {
          LogLimited(
              refusalLog,
              Sprintf("ipc: connection from pid %d refused: every handshake slot stayed held by handshakes "
                      "within their grace for %v",
                      it->peer.pid, std::chrono::nanoseconds(kAdmissionWait)),
              now);
        } else {
          LogLimited(refusalLog,
                     Sprintf("ipc: connection refused: %d connections stayed open for %v", limit,
                             std::chrono::nanoseconds(kAdmissionWait)),
                     now);
        }
        Strike(it->peer.pid, now);
        it = queued.erase(it);
      } else {
        ++it;
      }
    }
    if (!admitted.empty()) {
      lock.unlock();
      for (const ConnPtr& c : admitted) dispatch(c);
      lock.lock();
      continue;
    }

    if (queued.empty()) {
      queuedCv.wait(lock, [this] { return admissionEnds || !queued.empty(); });
      continue;
    }
    // Those past their deadline wait only for tasks to finish, which
    // raises `changed`.
    rt::SteadyTime wake = now + kAdmissionWait;
    for (const Waiter& w : queued) {
      if (w.deadline > now) wake = std::min(wake, w.deadline);
    }
    if (auto grace = untilNextGrace(now); grace.count() > 0) wake = std::min(wake, now + grace);
    auto [waitCtx, cancel] = rt::WithCancel(rt::Background());
    wakeWaiter = cancel;
    lock.unlock();
    (void)clock->SleepUntil(waitCtx, wake);
    lock.lock();
    wakeWaiter = nullptr;
    cancel();
  }
  // The daemon stops: whoever still waits is closed without an answer.
  queued.clear();
}

bool Server::Impl::roomFor(pid_t pid, size_t limit, rt::SteadyTime now, bool& blocked, bool& finishing) {
  blocked = finishing = false;
  const bool ownerProcess = pid != 0 && ownerPeers.count(pid) > 0;
  Pending p = pendingRoom(pid, ownerProcess, now);
  blocked = p.blocked;
  if (blocked) return false;

  size_t open = 0;
  for (const auto& [id, c] : conns) open += c->evicted ? 0 : 1;
  size_t count = open - p.victims.size();  // every victim is pending, so open
  if (count >= limit) {
    // A victim of the pending rule is not picked twice: one eviction makes
    // room for one connection.
    if (ServerConn* stalled = stalledHandshake(now, p.victims)) {
      p.victims.push_back(stalled);
      count--;
    }
  }
  if (count >= limit) return false;
  // Evicted connections are held until their tasks notice and are back in
  // the pool; while as many as the open ones are still ending, wait for
  // them, so a burst of evictions cannot pile up threads. The rules above
  // admit this one: it is only delayed, and its wait does not run out.
  if (held >= 2 * limit) {
    finishing = true;
    return false;
  }
  for (ServerConn* v : p.victims) {
    v->evicted = true;
    Strike(v->peer.pid, now);
    // Wakes its task out of a blocked read; its task closes the socket.
    ::shutdown(v->fd, SHUT_RDWR);
  }
  if (!p.victims.empty()) {
    LogLimited(evictionLog,
               Sprintf("ipc: closed %d stalled handshake(s) to make room for pid %d", p.victims.size(), pid),
               now);
  }
  return true;
}

ConnPtr Server::Impl::record(Waiter& w, rt::SteadyTime now) {
  auto c = std::make_shared<ServerConn>();
  c->id = ++nextID;
  c->fd = w.conn.Fd();
  c->c = std::move(w.conn);
  if (lifeWatch.Get() >= 0) c->c.WatchReads(life, lifeWatch);
  c->peer = w.peer;
  c->opened = now;
  c->owner = w.peer.pid != 0 && ownerPeers.count(w.peer.pid) > 0;
  c->proven = w.peer.pid != 0 && provenPeers.count(w.peer.pid) > 0;
  conns[c->id] = c;
  held++;
  return c;
}

void Server::Impl::Strike(pid_t pid, rt::SteadyTime now) {
  if (pid == 0 || provenPeers.count(pid) > 0) return;
  Strikes& s = struck[pid];
  s.last = now;
  s.count++;
  if (struck.size() <= kRememberedStrikes) return;
  auto oldest = std::min_element(struck.begin(), struck.end(),
                                 [](const auto& a, const auto& b) { return a.second.last < b.second.last; });
  struck.erase(oldest);
}

void Server::Impl::LogLimited(LogRate& rate, const std::string& line, rt::SteadyTime now) {
  if (rate.logged && now - rate.last < kLogEvery) {
    rate.skipped++;
    return;
  }
  std::string out = line;
  if (rate.skipped > 0) {
    out += Sprintf(" (%d more like it in the last %v)", rate.skipped,
                   std::chrono::nanoseconds(std::chrono::round<std::chrono::milliseconds>(now - rate.last)));
  }
  Logf(out);
  rate = LogRate{now, true, 0};
}

Server::Impl::Pending Server::Impl::pendingRoom(pid_t pid, bool ownerProcess, rt::SteadyTime now) const {
  std::vector<ServerConn*> own;
  std::map<pid_t, std::vector<ServerConn*>> groups;  // members oldest first
  size_t n = 0;
  for (const auto& [id, c] : conns) {
    if (!c->Pending()) continue;
    if (c->peer.pid == pid) own.push_back(c.get());
    if (!c->Remembered()) {
      groups[c->peer.pid].push_back(c.get());
      n++;
    }
  }
  Pending out;
  if (own.size() >= static_cast<size_t>(opts.maxPendingPerPeer)) {
    ServerConn* oldest = own.front();
    out.victims.push_back(oldest);
    if (!oldest->Remembered()) {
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
    if (!c->Pending() || c->Remembered() || now - c->opened < opts.stallGrace) continue;
    if (std::find(skip.begin(), skip.end(), c.get()) != skip.end()) continue;
    return c.get();
  }
  return nullptr;
}

std::chrono::nanoseconds Server::Impl::untilNextGrace(rt::SteadyTime now) const {
  std::chrono::nanoseconds best{0};
  for (const auto& [id, c] : conns) {
    if (!c->Pending() || c->Remembered()) continue;
    auto left = opts.stallGrace - (now - c->opened);
    if (left.count() > 0 && (best.count() == 0 || left < best)) best = left;
  }
  return best;
}

Refusal Server::Impl::admit(ServerConn& c, Role role) {
  std::lock_guard<std::mutex> lock(mu);
  if (c.evicted) return Refusal::Evicted;
  if (role == Role::Agent) {
    int agents = 0;
    for (const auto& [id, other] : conns) agents += other->authed == Role::Agent ? 1 : 0;
    if (agents >= opts.maxAgentConns) return Refusal::AgentLimit;
  }
  c.authed = role;
  RaiseChanged();
  const rt::SteadyTime now = clock->Monotonic();
  if (role == Role::Owner) rememberOwnerPeer(c.peer.pid, now);
  if (c.peer.pid != 0) {
    Remember(provenPeers, c.peer.pid, now);
    struck.erase(c.peer.pid);
  }
  return Refusal::None;
}

void Server::Impl::rememberOwnerPeer(pid_t pid, rt::SteadyTime at) {
  if (pid != 0) Remember(ownerPeers, pid, at);
}

}  // namespace hv::agentd::ipc
