// The daemon's IPC server from Run's start to its end, and the lock that
// lets the services reach it meanwhile.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "apps/desktop/agent/internal/ipc/ipc.h"
#include "apps/desktop/agent/internal/host/parts.h"
#include "apps/desktop/agent/internal/paths/paths.h"
#include "apps/desktop/agent/internal/redact/redact.h"
#include "base/error/error.h"
#include "base/net/net.h"
#include "base/rt/context.h"

namespace hv::agentd::host {

// Claim, Start, Serve and Close are Run's, on its task, in that order.
// Subscribers and Broadcast may be called from any task with any lock of
// a package held: they hold the server's lock shared, under which nothing
// is taken but the server's own locks.
class IpcServer {
 public:
  // The listener `cfg` gives, the endpoint it claims (whose path replaces
  // cfg.paths.socket), or one made on cfg.paths.socket.
  static Result<net::Listener> Claim(Config& cfg);

  // Writes fresh owner and agent tokens to their files under `p`, teaches
  // both to `redactor` and makes the server with `options` and them. The
  // first failure is returned, and no server is made. Called once.
  Status Start(const paths::Paths& p, redact::Redactor& redactor, ipc::ServerOptions options);
  // Serves `listener` until `ctx` ends (Ok) or accepting fails (that
  // error). Once, after a Start that succeeded.
  Status Serve(const rt::ContextPtr& ctx, net::Listener& listener);
  // Ends the server and the connections still open, and their tasks with
  // them, then closes `listener`.
  void Close(net::Listener& listener);

  // How many connections are subscribed with exactly `role` ("" counts
  // every subscribed one); none while no server runs.
  std::optional<int> Subscribers(std::string_view role);
  // Sends `data` as the event `name` to every subscribed connection;
  // nothing while no server runs.
  void Broadcast(std::string_view name, std::string data);

 private:
  friend class HostAccess;
  // Held shared to use the server, exclusively by Start and Close to make
  // and end it.
  std::shared_mutex mu_;
  std::unique_ptr<ipc::Server> server_;
};

}  // namespace hv::agentd::host
