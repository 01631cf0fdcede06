#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "apps/desktop/agent/internal/audit/audit.h"
#include "apps/desktop/agent/internal/dispatch/dispatch.h"
#include "apps/desktop/agent/internal/enroll/enrolment.h"
#include "apps/desktop/agent/internal/host/host.h"
#include "apps/desktop/agent/internal/host/host_services.h"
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

Status NoOwner(const net::Conn&, const ipc::Peer&) { return ErrNoOwner; }

void Host::LogLine(const std::string& line) const {
  if (cfg_.logf) cfg_.logf(redactor_.String(line));
}

void Host::Audit(std::string_view kind, std::string_view detail) const { services_->Audit(kind, detail); }

void Host::Stop() {
  rt::CancelFunc stop;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopRequested_ = true;
    stop = stop_;
  }
  if (stop) stop();
}

std::vector<std::string> Host::PrivateDirs() const {
  const paths::Paths& p = cfg_.paths;
  std::vector<std::string> dirs;
  const std::string gateFile = state_->Get().consentGateFile;
  for (const std::string& d :
       {p.stateDir, p.logDir, p.runtimeDir, p.binDir, gateFile.empty() ? std::string() : fs::Dir(gateFile)}) {
    if (!d.empty()) dirs.push_back(d);
  }
  return dirs;
}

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
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = cancel;
    if (stopRequested_) cancel();
  }
  auto listener = ClaimListener();
  if (!listener) {
    cancel();
    return listener.error();
  }
  if (Status started = StartServer(); !started) {
    cancel();
    return started;
  }
  machine::Supervisor* supervisor = StartSupervisor();

  const std::string pidFile = cfg_.paths.PIDFile();
  // From here there is one way out, at the end, which removes it.
  (void)fs::WriteFileAtomic(pidFile, std::to_string(::getpid()), 0600);
  Audit("host.start", "version " + cfg_.version);
  Logf("host: started (version %s, keystore %s)", cfg_.version,
       cfg_.keystore ? std::string(cfg_.keystore->Kind()) : std::string("none"));
  enroll_->Reconcile(ctx);

  Status served = Serve(ctx, cancel, *listener, *supervisor);
  (void)fs::RemoveIfExists(pidFile);
  CloseServer(*listener);
  return served;
}

Result<net::Listener> Host::ClaimListener() {
  if (cfg_.listener) return std::move(*cfg_.listener);
  if (cfg_.claimEndpoint) {
    auto claimed = HV_TRY(cfg_.claimEndpoint());
    cfg_.paths.socket = claimed.second;
    return std::move(claimed.first);
  }
  return ipc::Listen(cfg_.paths.socket);
}

Status Host::StartServer() {
  const paths::Paths& p = cfg_.paths;
  const std::string ownerToken = HV_TRY(ipc::NewToken(p.TokenFile()));
  const std::string agentToken = HV_TRY(ipc::NewToken(p.AgentTokenFile()));
  redactor_.Add(ownerToken);
  redactor_.Add(agentToken);

  ipc::ServerOptions so;
  so.token = ownerToken;
  so.agentToken = agentToken;
  so.handler = [this](const rt::ContextPtr& c, const ipc::Peer& peer, const std::string& method,
                      std::string_view params) { return dispatcher_->Handle(c, peer, method, params); };
  so.logf = [this](const std::string& line) { LogLine(line); };
  so.verifyOwner = cfg_.ownerVerifier ? cfg_.ownerVerifier : ipc::OwnerCheck(NoOwner);
  std::unique_lock<std::shared_mutex> lock(serverMu_);
  server_ = std::make_unique<ipc::Server>(std::move(so));
  return Ok();
}

machine::Supervisor* Host::StartSupervisor() {
  auto sup = std::make_unique<machine::Supervisor>();
  sup->agent = agent_;
  sup->Env = SupervisorEnv();
  sup->Logf = [this](const std::string& line) { LogLine(line); };
  sup->clock = &clock_;
  machine::Supervisor* supervisor = sup.get();
  std::lock_guard<std::mutex> lock(mu_);
  supervisor_ = std::move(sup);
  return supervisor;
}

Status Host::Serve(const rt::ContextPtr& ctx, const rt::CancelFunc& cancel, net::Listener& listener,
                   machine::Supervisor& supervisor) {
  const bool enabled = state_->Get().enabled;
  rt::TaskGroup tasks(
      [this](std::string_view task, std::string_view what) { Logf("host: task %s failed: %s", task, what); });
  auto [supCtx, supCancel] = rt::WithCancel(ctx);
  if (Status s = tasks.Spawn("hv-supervisor", [&supervisor, c = supCtx] { supervisor.Run(c); }); !s) {
    Logf("host: %v", s.error());
  }
  if (enabled) supervisor.Kick();
  if (Status s = tasks.Spawn("hv-tick", [this, c = ctx] { TickLoop(c); }); !s) Logf("host: %v", s.error());

  Status served = server_->Serve(ctx, listener);

  cancel();
  tasks.Join();
  MarkStopping();
  enroll_->StopSteps();
  enroll_->DropUnusedIdentity("the host stopped with an enrollment begun and never completed");
  Audit("host.stop", "");
  supCancel();
  return served;
}

void Host::MarkStopping() {
  std::lock_guard<std::mutex> lock(mu_);
  stopping_ = true;
  enroll_->MarkStopping();
}

void Host::CloseServer(net::Listener& listener) {
  // Connections still open end here, and their tasks with them.
  std::unique_ptr<ipc::Server> srv;
  {
    std::unique_lock<std::shared_mutex> lock(serverMu_);
    srv = std::move(server_);
  }
  srv.reset();
  listener.Close();
}

void Host::TickLoop(const rt::ContextPtr& ctx) {
  const auto tickEvery = cfg_.tickEvery;
  const auto installEvery = cfg_.installCheckEvery;
  rt::SteadyTime nextTick = clock_.Monotonic() + tickEvery;
  rt::SteadyTime nextInstall = clock_.Monotonic() + installEvery;
  // As a ticker that fell behind: one late tick, the missed ones dropped.
  auto advance = [this](rt::SteadyTime& next, std::chrono::nanoseconds every) {
    const rt::SteadyTime now = clock_.Monotonic();
    while (next <= now) next += every;
  };

  Refresh(ctx);
  while (!ctx->Done()) {
    if (!clock_.SleepUntil(ctx, std::min(nextTick, nextInstall))) return;
    if (clock_.Monotonic() >= nextInstall) {
      advance(nextInstall, installEvery);
      CheckInstalled(ctx);
      continue;
    }
    advance(nextTick, tickEvery);
    if (cfg_.endpointStillOurs && !cfg_.endpointStillOurs(cfg_.paths.socket)) {
      Logf("host: another start of this agent now owns the endpoint; stopping");
      Audit("host.stop", "endpoint taken over by a newer start");
      Stop();
      return;
    }
    enroll_->ExpireBegin(ctx);
    Refresh(ctx);
  }
}

void Host::CheckInstalled(const rt::ContextPtr& ctx) {
  const std::string app = state_->Get().appPath;
  const bool installed = app.empty() || !cfg_.appInstalled || cfg_.appInstalled(app);
  bool remove = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (installed) {
      missing_ = 0;
    } else {
      ++missing_;
      remove = missing_ >= 2;
    }
  }
  if (remove) SelfUninstall(ctx, app, "app missing: " + app);
}

bool Host::CheckInstalledNow(const rt::ContextPtr& ctx) {
  const std::string app = state_->Get().appPath;
  if (app.empty() || !cfg_.appInstalled || cfg_.appInstalled(app)) {
    Logf("host: uninstall hint ignored: the Havelo app is still installed");
    return false;
  }
  if (!rt::Sleep(ctx, clock_, cfg_.uninstallHintConfirm)) return false;
  if (cfg_.appInstalled(app)) {
    Logf("host: uninstall hint ignored: the Havelo app is back");
    return false;
  }
  SelfUninstall(ctx, app, "app removed by the package manager: " + app);
  return true;
}

void Host::SelfUninstall(const rt::ContextPtr& ctx, const std::string& appPath, const std::string& reason) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (uninstalling_) return;
    uninstalling_ = true;
  }
  Logf("host: the Havelo app at %s is gone; removing this agent", appPath);
  Audit("host.self_uninstall", reason);
  (void)agent_->Revoke(ctx);
  if (cfg_.onUninstall) (void)cfg_.onUninstall();
  Stop();
}

}  // namespace hv::agentd::host
