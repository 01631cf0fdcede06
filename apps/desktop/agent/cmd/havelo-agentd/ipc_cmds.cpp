// status, pause, resume, stop-lease and remove: one call to the running
// daemon as its user (the owner token without the owner check).
#include <chrono>

#include "apps/desktop/agent/cmd/havelo-agentd/app.h"
#include "apps/desktop/agent/internal/ipc/client.h"
#include "apps/desktop/agent/internal/paths/paths.h"
#include "base/fs/fs.h"

namespace hv::agentd::cmd {

namespace {

// Covers the connection and the call.
constexpr std::chrono::seconds kIPCDeadline{30};

}  // namespace

Result<std::unique_ptr<ipc::Client>> DialHost(const rt::ContextPtr& ctx) {
  paths::Paths p = HV_TRY(paths::Default());
  auto token = ipc::ReadToken(p.TokenFile());
  if (!token) {
    // Without the file no daemon has started; a file that is there but
    // unreadable says nothing about whether one runs.
    if (fs::IsNotExist(token.error())) return ErrNotRunning;
    return Errorf("havelo-agentd's token could not be read: %w", token.error());
  }
  auto conn = ipc::Dial(ctx, p.socket);
  if (!conn) return ErrNotRunning;
  return ipc::Client::Connect(std::move(*conn), *token);
}

int CmdIPC(const Invocation& inv, std::string_view method) {
  auto [ctx, cancel] = rt::WithTimeout(rt::Background(), kIPCDeadline);
  auto client = DialHost(ctx);
  if (!client) {
    cancel();
    inv.io.err(client.error().Message() + "\n");
    return kExitUnavailable;
  }
  json::Raw result;
  Status st = (*client)->CallRaw(ctx, method, nullptr, &result);
  (void)(*client)->Close();
  cancel();
  if (!st) {
    inv.io.err(st.error().Message() + "\n");
    return kExitFailure;
  }
  inv.io.out(result.bytes + "\n");
  return kExitOK;
}

}  // namespace hv::agentd::cmd
