// run: the daemon. It limits itself, opens its log, folders, keystore and
// device key, fills the host's configuration and hands control to the host
// until SIGINT or SIGTERM.
#include <csignal>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "apps/desktop/agent/cmd/havelo-agentd/app.h"
#include "apps/desktop/agent/cmd/havelo-agentd/daemon.h"
#include "apps/desktop/agent/cmd/havelo-agentd/uninstall.h"
#include "apps/desktop/agent/internal/elevate/elevate.h"
#include "apps/desktop/agent/internal/host/host.h"
#include "apps/desktop/agent/internal/identity/identity.h"
#include "apps/desktop/agent/internal/keystore/keystore.h"
#include "apps/desktop/agent/internal/paths/paths.h"
#include "apps/desktop/agent/internal/permissions/permissions.h"
#include "base/fs/path.h"
#include "base/fs/system.h"
#include "base/rt/limits.h"
#include "base/rt/signals.h"
#include "base/rt/sync.h"
#include "base/rt/task_group.h"
#include "config/settings.h"

namespace hv::agentd::cmd {

namespace {

constexpr std::chrono::seconds kMemoryCheckEvery{10};

// Hands each uninstall hint to the host, one at a time, until ctx ends.
void WatchHints(const rt::ContextPtr& ctx, rt::DropQueue<int>& hints, host::Host& h,
                const log::PlainLogger& logger) {
  while (hints.Pop(ctx)) {
    logger.Print("host: uninstall hint received (SIGUSR1); checking the app");
    (void)h.CheckInstalledNow(ctx);
  }
}

host::Config ConfigFor(const RunOptions& opts, const paths::Paths& p, std::shared_ptr<keystore::Store> store,
                       const log::PlainLogger& logger) {
  ipc::LogSink logf = [logger](const std::string& line) { logger.Print(line); };
  host::Config cfg;
  const char* helperId = std::getenv(std::string(permissions::kBundleIdEnv).c_str());
  if (auto bridge = permissions::RemotePermissionBridge(
          SelfDir(), helperId != nullptr ? std::optional<std::string>(helperId) : std::nullopt)) {
    cfg.remotePermissions = std::move(*bridge);
    cfg.remoteHelperId = std::string(permissions::kRemoteHelperBundleId);
  }
  cfg.paths = p;
  cfg.version = settings::kVersion;
  cfg.osName = std::string(SystemName());
  cfg.agentBinary = opts.agent;
  cfg.elevateHelper = opts.helper;
  cfg.helperSHA256 = settings::kHelperPin;
  cfg.keystore = std::move(store);
  auto elevator = std::make_shared<elevate::AppleScript>();
  elevator->osascript = elevate::kOsascript;
  elevator->helper = opts.helper;
  elevator->tmpParent = elevate::kDefaultTmpParent;
  cfg.elevator = std::move(elevator);
  cfg.mechanism = "macOS administrator prompt";
  cfg.logf = logf;
  cfg.launchIndicator = [](const std::string& appPath) { return LaunchIndicator(appPath); };
  cfg.appInstalled = [logf](const std::string& appPath) { return AppInstalled(appPath, logf); };
  cfg.onUninstall = [store = cfg.keystore, logger, p] {
    Status st = Purge(
        store.get(), [&logger](const std::string& line) { logger.Print(line); }, p);
    if (!st) logger.Printf("uninstall: %v", st.error());
    return st;
  };
  cfg.ownerVerifier = OwnerVerifier(opts.app, std::string_view(settings::kHelperPin) != "", logf);
  return cfg;
}

}  // namespace

Result<fs::FileLock> LockInstance(const std::string& dir, InstanceDir kind) {
  HV_TRY(fs::MkdirPrivate(dir));
  if (kind == InstanceDir::Runtime) HV_TRY(ipc::CheckPrivateDir(dir));
  auto lock = fs::FileLock::Acquire(fs::Join(dir, kInstanceLock));
  if (!lock && Is(lock.error(), fs::ErrLocked)) return ipc::ErrAlreadyRunning;
  return lock;
}

void DeclareRunFlags(flag::FlagSet& flags, RunOptions& opts) {
  const std::string self = SelfDir();
  flags.StringVar(&opts.agent, "agent", fs::Join(self, "havelo-machine"),
                  "path of the Havelo Machines agent");
  flags.StringVar(&opts.helper, "helper", fs::Join(self, "havelo-elevate"), "path of the elevation helper");
  flags.StringVar(&opts.app, "app", DefaultAppPath(self),
                  "path of the Havelo desktop app executable: the only program given the owner role");
}

int CmdRun(const Invocation& inv) {
  // Taken first, before the daemon holds anything: SIGINT or SIGTERM at any
  // moment of the start ends it as a request to stop, never by the
  // signal's default action. Held until the host has stopped: a second
  // signal changes nothing while it shuts down.
  auto [ctx, cancel] = rt::WithCancel(rt::Background());
  auto stopping = rt::SignalHub::Get().Subscribe({SIGINT, SIGTERM}, [c = cancel](int) { c(); });
  if (!stopping) {
    inv.io.err(stopping.error().Message() + "\n");
    return kExitFailure;
  }
  // Likewise a hint that arrives while the daemon starts waits here
  // instead of ending the process. One pending hint is kept; more that
  // arrive while a check runs make one more check.
  rt::DropQueue<int> hints(1);
  auto hinted = rt::SignalHub::Get().Subscribe({SIGUSR1}, [&hints](int sig) { hints.TryPush(sig); });
  if (!hinted) {
    inv.io.err(hinted.error().Message() + "\n");
    return kExitFailure;
  }

  RunOptions opts;
  flag::FlagSet flags("run");
  DeclareRunFlags(flags, opts);
  if (auto code = ParseOrExit(flags, inv.args, inv.io)) return *code;

  rt::LimitArenas();
  Status cpus = rt::LimitCPUs(kMaxCPUs);

  auto p = paths::Default();
  if (!p) {
    inv.io.err(p.error().Message() + "\n");
    return kExitFailure;
  }
  // Before any file is touched: a second start would otherwise rotate the
  // running daemon's log and act on its state. A start with another
  // runtime folder (XDG_RUNTIME_DIR set for one start and not for the
  // other) shares the state folder, where it would rewrite the tokens and
  // stop the running daemon's agent as a stray: its lock comes first, so
  // that such a start makes nothing, not even a runtime folder.
  std::vector<fs::FileLock> instance;
  std::vector<std::pair<std::string, InstanceDir>> lockDirs{{p->stateDir, InstanceDir::State}};
  if (fs::Clean(p->runtimeDir) != fs::Clean(p->stateDir)) {
    lockDirs.emplace_back(p->runtimeDir, InstanceDir::Runtime);
  }
  for (const auto& [dir, kind] : lockDirs) {
    auto lock = LockInstance(dir, kind);
    if (lock) {
      instance.push_back(std::move(*lock));
      continue;
    }
    if (Is(lock.error(), ipc::ErrAlreadyRunning)) {
      inv.io.err(lock.error().Message() + "\n");
      return kExitOK;
    }
    // A folder whose lock cannot be taken is guarded against nobody: two
    // daemons on one state folder stop each other's agent, and a runtime
    // folder that is not this user's own, or holds something else in the
    // lock's place, may have been made by another user, whose lock would
    // feign a running daemon. The start ends, and says why in the log as
    // well, the only trace a supervised start leaves.
    const std::string why = lock.error().Message();
    inv.io.err(why + "\n");
    OpenDaemonLogUnlocked(p->LogFile()).Print(why);
    return kExitFailure;
  }
  if (ctx->Done()) return kExitOK;
  const log::PlainLogger logger = OpenDaemonLog(p->LogFile());
  if (!cpus) logger.Printf("host: cannot limit the processors: %v", cpus.error());
  if (auto st = p->Ensure(); !st) {
    logger.Print(st.error().Message());
    return kExitFailure;
  }
  auto opened = keystore::Open(p->SecretsDir());
  if (!opened) {
    logger.Printf("keystore: %v", opened.error());
    return kExitFailure;
  }
  std::shared_ptr<keystore::Store> store = std::move(*opened);
  if (auto id = identity::LoadOrCreate(*store); !id) {
    logger.Printf("identity: %v", id.error());
  } else if (id->created) {
    logger.Printf("identity: created a new device key in the %s keystore", store->Kind());
  }

  if (ctx->Done()) return kExitOK;
  auto h = host::Host::New(ConfigFor(opts, *p, store, logger));
  if (!h) {
    logger.Printf("host: %v", h.error());
    return kExitFailure;
  }
  // Stopped before the host ran: it never wrote a token, a pid file or an
  // audit record, nor started the agent.
  if (ctx->Done()) return kExitOK;

  Status st = Ok();
  {
    rt::TaskGroup tasks;
    st = tasks.Spawn("uninstall-hints", [&, c = ctx] { WatchHints(c, hints, **h, logger); });
    if (st) {
      st = tasks.Spawn("memory", [&logger, c = ctx] {
        rt::WatchMemory(c, kMemoryCeiling, kMemoryCheckEvery, [&logger](uint64_t rss, uint64_t after) {
          logger.Printf("host: memory above %d bytes (%d); %d after returning free memory", kMemoryCeiling,
                        rss, after);
        });
      });
    }
    if (st) st = (*h)->Run(ctx);
    stopping->Reset();
    cancel();
  }
  if (st) return kExitOK;
  if (Is(st.error(), ipc::ErrAlreadyRunning)) {
    logger.Print(st.error().Message());
    return kExitOK;
  }
  logger.Printf("host: %v", st.error());
  return kExitFailure;
}

}  // namespace hv::agentd::cmd
