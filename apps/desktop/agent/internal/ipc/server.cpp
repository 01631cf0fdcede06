// The server's life: the accept loop, subscribers and events.
#include <pthread.h>
#include <sys/socket.h>

#include <cerrno>
#include <thread>

#include "apps/desktop/agent/internal/ipc/internal.h"
#include "base/fs/fs.h"
#include "base/rt/task_group.h"
#include "base/rt/thread.h"

namespace hv::agentd::ipc {

namespace {

template <class T, class D>
void Default(T& v, D d) {
  if (v <= T{}) v = d;
}

}  // namespace

Server::Impl::Impl(ServerOptions o) : opts(std::move(o)) {
  Default(opts.maxConns, 32);
  Default(opts.maxAgentConns, 4);
  Default(opts.maxPending, 8);
  Default(opts.maxPendingPerPeer, 2);
  Default(opts.stallGrace, std::chrono::milliseconds(250));
  Default(opts.agentIdle, std::chrono::seconds(120));
  clock = opts.clock != nullptr ? opts.clock : &rt::RealClock();
  std::tie(life, endLife) = rt::WithCancel(rt::Background());
}

Server::Server(ServerOptions opts) : impl_(std::make_shared<Impl>(std::move(opts))) {}

Server::~Server() {
  impl_->EndAdmission();
  impl_->endLife();
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    for (auto& [id, c] : impl_->conns) ::shutdown(c->fd, SHUT_RDWR);
  }
  Impl& s = *impl_;
  std::unique_lock<std::mutex> lock(s.poolMu);
  s.stopping = true;
  s.poolCv.notify_all();
  while (s.threads > 0) {
    s.poolCv.wait(lock, [&s] { return !s.ended.empty(); });
    s.JoinEnded(lock);
  }
}

void Server::Impl::dispatch(const ConnPtr& c) {
  const size_t bound = 2 * static_cast<size_t>(opts.maxConns);
  std::unique_lock<std::mutex> lock(poolMu);
  waiting.push_back(c);
  poolCv.notify_one();
  // A thread for each connection that no task will take. At the bound a
  // task is still finishing its connection and takes this one next, or has
  // left the pool and is joined first.
  while (idle + starting < waiting.size()) {
    if (threads < bound) {
      pthread_t tid;
      if (!rt::StartThread(
              "ipc-conn", [this] { Work(); }, &tid))
        return;  // a busy task takes it
      starting++;
      threads++;
    } else if (!ended.empty()) {
      JoinEnded(lock);
    } else {
      return;
    }
  }
}

void Server::Impl::JoinEnded(std::unique_lock<std::mutex>& lock) {
  std::vector<pthread_t> done;
  done.swap(ended);
  lock.unlock();
  for (pthread_t t : done) pthread_join(t, nullptr);
  lock.lock();
  threads -= done.size();
}

bool Server::Impl::TaskIdle() {
  std::lock_guard<std::mutex> lock(poolMu);
  return idle > waiting.size();
}

void Server::Impl::Work() {
  constexpr std::chrono::seconds kIdle{10};
  std::unique_lock<std::mutex> lock(poolMu);
  // Leaving is recorded with poolMu held, in the same step as the decision
  // to leave, so whoever finds the bound reached can join this thread;
  // also when a handler throws.
  struct Leave {
    Impl& s;
    std::unique_lock<std::mutex>& lock;
    ~Leave() {
      if (!lock.owns_lock()) lock.lock();
      s.ended.push_back(pthread_self());
      s.poolCv.notify_all();
    }
  } leave{*this, lock};
  starting--;
  idle++;
  for (;;) {
    const bool got = poolCv.wait_for(lock, kIdle, [this] { return !waiting.empty() || stopping; });
    idle--;
    if (!got || waiting.empty()) return;
    ConnPtr c = std::move(waiting.front());
    waiting.pop_front();
    rt::ContextPtr ctx = serveCtx;
    lock.unlock();
    serveConn(ctx, c);
    c.reset();
    // Back in the pool and giving up the connection's room in one step, so
    // a newcomer admitted into that room finds this task idle.
    std::lock_guard<std::mutex> room(mu);
    lock.lock();
    held--;
    idle++;
    RaiseChanged();
  }
}

Status Server::Serve(const rt::ContextPtr& ctx, const net::Listener& listener) {
  // Admission ends and is joined on the way out, also when the server is
  // destroyed first.
  const std::shared_ptr<Impl> keep = impl_;
  Impl& s = *keep;
  {
    std::lock_guard<std::mutex> lock(s.poolMu);
    s.serveCtx = ctx;
  }
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.lifeWatch.Get() < 0) s.lifeWatch = HV_TRY(fs::CancelFd::Watch(s.life));
  }
  rt::TaskGroup admission;
  HV_TRY(admission.Spawn("ipc-admit", [&s] { s.AdmitLoop(); }));
  // Ends admission whichever way accepting ends.
  struct Ender {
    Impl& s;
    rt::TaskGroup& group;
    ~Ender() {
      s.EndAdmission();
      group.Join();
    }
  } ender{s, admission};
  const fs::CancelFd watch = HV_TRY(fs::CancelFd::Watch(ctx));
  for (;;) {
    auto conn = net::Accept(listener, ctx, watch);
    if (!conn) {
      if (ctx->Done()) return Ok();
      if (Is(conn.error(), net::ErrTimeout)) continue;
      // Out of descriptors or memory under a flood: the connection stays
      // queued until some close, so pause rather than give up serving.
      if (int e = fs::ErrnoOf(conn.error()); e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
        (void)ctx->WaitFor(std::chrono::milliseconds(10));
        continue;
      }
      return conn.error();
    }
    auto peer = peerOf(*conn);
    if (!peer) {
      s.Logf(Sprintf("ipc: refused a connection: %v", peer.error()));
      continue;
    }
    s.Enqueue(std::move(*conn), *peer);
  }
}

int Server::Subscribers(std::string_view role) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  int n = 0;
  for (const auto& [id, c] : impl_->conns) {
    if (c->subscribed && (role.empty() || c->role == role)) n++;
  }
  return n;
}

void Server::Broadcast(std::string_view event, const json::Value& value) {
  BroadcastRaw(event, json::Write(value));
}

void Server::BroadcastRaw(std::string_view event, std::string data) {
  Message m;
  m.event = std::string(event);
  m.data.bytes = std::move(data);
  const std::string text = json::Encode(m);
  if (text.size() > kMaxText) return;
  const std::string line = text + "\n";
  std::vector<ConnPtr> subs;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    for (const auto& [id, c] : impl_->conns) {
      if (c->subscribed) subs.push_back(c);
    }
  }
  for (const ConnPtr& c : subs) (void)c->SendLine(line);
}

}  // namespace hv::agentd::ipc
