/*
 * Takes the host from claiming its listener to an ordered shutdown. Run sets up the IPC server and
 * the supervisor, then Serve blocks on connections while the supervisor and the periodic tick run
 * as tasks beside it. Requests reach the dispatcher through the handler given to the server. When
 * serving ends, the shared context is cancelled and the tasks are joined before enrollment is
 * wound down.
 */
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "apps/desktop/agent/internal/audit/audit.h"
#include "apps/desktop/agent/internal/dispatch/dispatch.h"
#include "apps/desktop/agent/internal/enroll/enrolment.h"
#include "apps/desktop/agent/internal/host/host.h"
#include "apps/desktop/agent/internal/host/host_services.h"
#include "apps/desktop/agent/internal/host/install_watch.h"
#include "apps/desktop/agent/internal/host/tick.h"
#include "apps/desktop/agent/internal/keystore/keystore.h"
#include "apps/desktop/agent/internal/machine/supervisor.h"
#include "base/fs/fs.h"
#include "base/fs/path.h"
#include "base/rt/task_group.h"
#include "base/text/text.h"
#include "config/settings.h"

namespace hv::agentd::host {

namespace {

// The supervised agent's memory ceiling.
constexpr const char* kAgentMemoryLimit = "256MiB";

}  // namespace

// Used when no owner verifier is configured: it refuses whoever asks, so a missing setting denies
// ownership.
Status NoOwner(const net::Conn&, const ipc::Peer&) { return ErrNoOwner; }

void Host::LogLine(const std::string& line) const {
  // Redaction happens here, before the line leaves for the configured sink; without a sink the
  // line is dropped.
  if (cfg_.logf) cfg_.logf(redactor_.String(line));
}

void Host::Audit(std::string_view kind, std::string_view detail) const { services_->Audit(kind, detail); }

void Host::Stop() { life_.Stop(); }

std::vector<std::string> Host::PrivateDirs() const {
  const paths::Paths& p = cfg_.paths;
  std::vector<std::string> dirs;
  const std::string gateFile = state_->Get().consentGateFile;
  for (const std::string& d :
       {p.stateDir, p.logDir, p.runtimeDir, p.binDir, gateFile.empty() ? std::string() : fs::Dir(gateFile)}) {
    // Unset directories are skipped, so the colon-joined list in SupervisorEnv gets no empty
    // entries.
    if (!d.empty()) dirs.push_back(d);
  }
  return dirs;
}

// Passes the path of the token file, which keeps the token itself out of the environment.
std::vector<std::string> Host::SupervisorEnv() const {
  return {
      "HAVELO_DESKTOP_HOST_SOCKET=" + cfg_.paths.socket,
      "HAVELO_DESKTOP_HOST_TOKEN_FILE=" + cfg_.paths.AgentTokenFile(),
      "HAVELO_DESKTOP_HOST_PRIVATE_DIRS=" + text::Join(PrivateDirs(), ":"),
      std::string(settings::kMemoryLimitVar) + "=" + kAgentMemoryLimit,
  };
}

Status Host::Run(const rt::ContextPtr& parent) {
  auto [ctx, cancel] = rt::WithCancel(parent);
  // Begin comes before the first step that can fail, so both early returns undo it alike: cancel,
  // then EndTasks.
  life_.Begin(ctx, cancel);
  auto listener = IpcServer::Claim(cfg_);
  if (!listener) {
    cancel();
    life_.EndTasks();
    return listener.error();
  }
  ipc::ServerOptions so;
  so.handler = [this](const rt::ContextPtr& c, const ipc::Peer& peer, const std::string& method,
                      std::string_view params) { return dispatcher_->Handle(c, peer, method, params); };
  so.logf = [this](const std::string& line) { LogLine(line); };
  so.verifyOwner = cfg_.ownerVerifier ? cfg_.ownerVerifier : ipc::OwnerCheck(NoOwner);
  if (Status started = server_.Start(cfg_.paths, redactor_, std::move(so)); !started) {
    cancel();
    life_.EndTasks();
    return started;
  }
  machine::Supervisor* supervisor = StartSupervisor();

  const std::string pidFile = cfg_.paths.PIDFile();
  // From here there is one way out, at the end, which removes it.
  (void)fs::WriteFileAtomic(pidFile, std::to_string(::getpid()), 0600);
  Audit("host.start", "version " + cfg_.version);
  Logf("host: started (version %s, keystore %s)", cfg_.version,
       cfg_.keystore ? std::string(cfg_.keystore->Kind()) : std::string("none"));
  // Runs before Serve reads the enabled flag and before requests are served, so both see the state
  // it leaves.
  enroll_->Reconcile(ctx);

  // The status is held until the end, so a failed serve also removes the pid file and closes the
  // listener.
  Status served = Serve(ctx, cancel, *listener, *supervisor);
  (void)fs::RemoveIfExists(pidFile);
  server_.Close(*listener);
  return served;
}

// Only prepares the supervisor and hands its ownership to life_; it starts running in Serve, which
// borrows the returned pointer.
machine::Supervisor* Host::StartSupervisor() {
  auto sup = std::make_unique<machine::Supervisor>();
  sup->agent = agent_;
  sup->Env = SupervisorEnv();
  sup->Logf = [this](const std::string& line) { LogLine(line); };
  sup->clock = &clock_;
  return life_.Adopt(std::move(sup));
}

Status Host::Serve(const rt::ContextPtr& ctx, const rt::CancelFunc& cancel, net::Listener& listener,
                   machine::Supervisor& supervisor) {
  const bool enabled = state_->Get().enabled;
  // The tick task captures this local by reference, so Join must finish before the function
  // returns.
  Tick tick(cfg_, *services_, *enroll_, *install_, life_);
  rt::TaskGroup tasks(
      [this](std::string_view task, std::string_view what) { Logf("host: task %s failed: %s", task, what); });
  // Derived from ctx, so the cancel() after serving reaches the supervisor too, and Join depends
  // on that.
  auto [supCtx, supCancel] = rt::WithCancel(ctx);
  // A task that can't be spawned is logged and the host goes on serving without it.
  if (Status s = tasks.Spawn("hv-supervisor", [&supervisor, c = supCtx] { supervisor.Run(c); }); !s) {
    Logf("host: %v", s.error());
  }
  if (enabled) supervisor.Kick();
  if (Status s = tasks.Spawn("hv-tick", [&tick, c = ctx] { tick.Run(c); }); !s) Logf("host: %v", s.error());

  Status served = server_.Serve(ctx, listener);

  // Serving may also end by its own failure with ctx still live; without this cancel, Join would
  // wait on tasks nobody told to stop.
  cancel();
  tasks.Join();
  // The tasks requests started (refreshes, a shutdown's stop) end with the
  // run's context too; none starts from here on.
  life_.EndTasks();
  life_.MarkStopping(*enroll_);
  // Steps are stopped before the unused identity is dropped, and both come after the request tasks
  // have ended.
  enroll_->StopSteps();
  enroll_->DropUnusedIdentity("the host stopped with an enrollment begun and never completed");
  Audit("host.stop", "");
  supCancel();
  return served;
}

bool Host::CheckInstalledNow(const rt::ContextPtr& ctx) { return install_->CheckNow(ctx); }

}  // namespace hv::agentd::host
