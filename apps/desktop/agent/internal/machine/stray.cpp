// A supervised agent that outlived the daemon that started it (an older
// agent, or one whose daemon was killed before it could stop it) keeps the
// state folder's run lock, and every agent this daemon starts would fail.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include "apps/desktop/agent/internal/machine/supervisor.h"
#include "base/fmt/fmt.h"
#include "base/fs/fs.h"
#include "base/fs/path.h"
#include "wire/runlock/runlock.h"

namespace hv::agentd::machine {

namespace {

// Who holds the run lock: certain when the file names the process that
// /proc/locks shows holding it.
struct Holder {
  pid_t pid = 0;
  bool certain = false;
};

// Nothing when the lock is free.
std::optional<Holder> LockHolder(const std::string& lockPath) {
  auto holders = proc::FlockHolders(lockPath);
  if (!holders || holders->empty()) return std::nullopt;
  std::optional<pid_t> written = wire::runlock::ReadHolder(lockPath);
  if (written && std::find(holders->begin(), holders->end(), *written) != holders->end()) {
    return Holder{*written, true};
  }
  return Holder{holders->front(), false};
}

}  // namespace

bool Supervisor::IsStrayAgent(const proc::PidRef& ref, const std::string& lockPath) const {
  auto holder = LockHolder(lockPath);
  if (!holder || !holder->certain || holder->pid != ref.Pid()) return false;
  auto info = proc::Inspect(ref.Pid());
  if (!info || info->stat.Ended()) return false;
  std::vector<std::string> want = agent->SupervisedArgs();
  want.insert(want.begin(), fs::Base(agent->Binary));
  std::vector<std::string> argv = info->argv;
  if (!argv.empty()) argv[0] = fs::Base(argv[0]);
  const bool stray = info->uid == ::getuid() && info->stat.ppid != ::getpid() && argv == want;
  // Read while the pidfd still holds the process: what /proc said was its.
  return stray && !ref.Ended();
}

void Supervisor::StopStrayAgent(const rt::ContextPtr& ctx) {
  const std::string lockPath = fs::Join(agent->StateDir, wire::runlock::kFileName);
  auto holder = LockHolder(lockPath);
  if (!holder) return;
  auto ref = proc::PidRef::Open(holder->pid);
  if (!ref || !IsStrayAgent(*ref, lockPath)) {
    logf(
        Sprintf("machine: the agent's state folder is locked by process %d, which this host did not start; "
                "leaving it alone",
                holder->pid));
    return;
  }
  logf(Sprintf("machine: stopping process %d, a supervised agent left running on the agent's state folder",
               holder->pid));
  (void)ref->Signal(SIGTERM);
  auto [graceCtx, stopGrace] = clock->WithDeadline(ctx, clock->Monotonic() + Grace);
  (void)ref->WaitEnded(graceCtx);
  stopGrace();
  // A daemon that stops does not wait out the grace, and leaves the stray,
  // which it did not start, to the next one rather than kill it early.
  if (ctx->Done() || ref->Ended() || !IsStrayAgent(*ref, lockPath)) return;
  (void)ref->Signal(SIGKILL);
  (void)ref->WaitEnded(ctx);
}

}  // namespace hv::agentd::machine
