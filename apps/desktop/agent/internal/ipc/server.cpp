// The server's life: the accept loop, subscribers and events.
#include <sys/socket.h>

#include <cerrno>
#include <thread>

#include "apps/desktop/agent/internal/ipc/internal.h"
#include "base/fs/fs.h"
#include "base/rt/task_group.h"

namespace hv::agentd::ipc {

namespace {

template <class T, class D>
void Default(T& v, D d) {
  if (v <= T{}) v = d;
}

ServerOptions WithDefaults(ServerOptions opts) {
  Default(opts.maxConns, 32);
  Default(opts.maxAgentConns, 4);
  Default(opts.maxPending, 8);
  Default(opts.maxPendingPerPeer, 2);
  Default(opts.stallGrace, std::chrono::milliseconds(250));
  Default(opts.agentIdle, std::chrono::seconds(120));
  return opts;
}

}  // namespace

Server::Impl::Impl(ServerOptions o)
    : opts(WithDefaults(std::move(o))),
      pool([this] {
        rt::WorkerPoolOptions p;
        p.name = "ipc-conn";
        p.maxWorkers = 2 * static_cast<size_t>(opts.maxConns);
        p.idleTime = std::chrono::seconds(10);
        p.afterItem = [this](const std::function<void()>& rejoin) { Rejoin(rejoin); };
        return p;
      }()) {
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
  impl_->pool.Stop();
  impl_->pool.Join();
}

void Server::Impl::dispatch(const ConnPtr& c) {
  rt::ContextPtr ctx;
  {
    std::lock_guard<std::mutex> lock(mu);
    ctx = serveCtx;
  }
  pool.Submit([this, c, ctx] { serveConn(ctx, c); });
}

void Server::Impl::Rejoin(const std::function<void()>& rejoin) {
  // Back in the pool and giving up the connection's room in one step, so
  // a newcomer admitted into that room finds this task idle.
  std::lock_guard<std::mutex> room(mu);
  rejoin();
  held--;
  RaiseChanged();
}

Status Server::Serve(const rt::ContextPtr& ctx, const net::Listener& listener) {
  // Admission ends and is joined on the way out, also when the server is
  // destroyed first.
  const std::shared_ptr<Impl> keep = impl_;
  Impl& s = *keep;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    s.serveCtx = ctx;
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
