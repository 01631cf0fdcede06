/*
 * Gets the daemon's IPC listener and carries one server through its life. Claim settles the
 * listener and the socket path, Start makes the tokens and then the server, Serve blocks on it,
 * and Close takes it away. server_ is null before Start and after Close, and mu_ guards that
 * pointer, so calls from other tasks find either a live server or none.
 */
#include "apps/desktop/agent/internal/host/server.h"

#include <mutex>
#include <utility>

#include "apps/desktop/agent/internal/host/host.h"

namespace hv::agentd::host {

Result<net::Listener> IpcServer::Claim(Config& cfg) {
  if (cfg.listener) return std::move(*cfg.listener);
  if (cfg.claimEndpoint) {
    auto claimed = HV_TRY(cfg.claimEndpoint());
    // Written back because the tick later asks endpointStillOurs about cfg.paths.socket.
    cfg.paths.socket = claimed.second;
    return std::move(claimed.first);
  }
  return ipc::Listen(cfg.paths.socket);
}

Status IpcServer::Start(const paths::Paths& p, redact::Redactor& redactor, ipc::ServerOptions options) {
  const std::string ownerToken = HV_TRY(ipc::NewToken(p.TokenFile()));
  const std::string agentToken = HV_TRY(ipc::NewToken(p.AgentTokenFile()));
  redactor.Add(ownerToken);
  redactor.Add(agentToken);
  options.token = ownerToken;
  options.agentToken = agentToken;
  std::unique_lock<std::shared_mutex> lock(mu_);
  server_ = std::make_unique<ipc::Server>(std::move(options));
  return Ok();
}

Status IpcServer::Serve(const rt::ContextPtr& ctx, net::Listener& listener) {
  ipc::Server* server = nullptr;
  {
    std::shared_lock<std::shared_mutex> lock(mu_);
    server = server_.get();
  }
  // Only Close, later on this task, ends it.
  return server->Serve(ctx, listener);
}

void IpcServer::Close(net::Listener& listener) {
  std::unique_ptr<ipc::Server> server;
  {
    std::unique_lock<std::shared_mutex> lock(mu_);
    // Only the pointer is taken under the lock. Ending the server under it could deadlock with a
    // task that waits for mu_ in Subscribers or Broadcast.
    server = std::move(server_);
  }
  server.reset();
  listener.Close();
}

std::optional<int> IpcServer::Subscribers(std::string_view role) {
  std::shared_lock<std::shared_mutex> lock(mu_);
  if (!server_) return std::nullopt;
  return server_->Subscribers(role);
}

void IpcServer::Broadcast(std::string_view name, std::string data) {
  std::shared_lock<std::shared_mutex> lock(mu_);
  if (server_) server_->BroadcastRaw(name, std::move(data));
}

}  // namespace hv::agentd::host
