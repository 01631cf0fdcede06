// A supervised agent that outlived the daemon that started it (an older
// agent, or one whose daemon was killed before it could stop it) keeps the
// state folder's run lock, and every agent this daemon starts would fail.
#include <signal.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>

#include "apps/desktop/agent/internal/machine/supervisor.h"
#include "base/fmt/fmt.h"
#include "base/fs/fs.h"
#include "base/fs/path.h"
#include "wire/runlock/runlock.h"

namespace hv::agentd::machine {

namespace {

// What the kernel adds to the program path of a process whose program
// file was replaced or removed after it started.
constexpr std::string_view kDeletedSuffix = " (deleted)";

// Whether `ref` is the run lock's holder: the lock file names it and it
// holds the lock now. Read while the pidfd holds the process, so what
// /proc said was its, not a later process's given the same id. No when
// that cannot be told.
bool HoldsRunLock(const proc::PidRef& ref, const std::string& lockPath) {
  auto named = wire::runlock::NamedHolder(lockPath);
  return named && *named == ref.Pid() && !ref.Ended();
}

// The path of the program `pid` runs, links resolved, as the kernel keeps
// it. An agent left from before an update runs a program file that is no
// longer there; it keeps the path it was started from.
std::optional<std::string> ProgramPath(pid_t pid) {
  auto target = fs::ReadLink("/proc/" + std::to_string(pid) + "/exe");
  if (!target || target->empty()) return std::nullopt;
  std::string path = std::move(*target);
  if (path.ends_with(kDeletedSuffix)) path.resize(path.size() - kDeletedSuffix.size());
  return path;
}

}  // namespace

Supervisor::Stray Supervisor::IsStrayAgent(const proc::PidRef& ref) const {
  // A process that is ending shows no arguments and no program before it
  // lets go of its files: what it was is then unknown, not another's.
  auto info = proc::Inspect(ref.Pid());
  if (!info || info->stat.Ended() || info->argv.empty()) return Stray::Unknown;
  auto program = ProgramPath(ref.Pid());
  // The same words from a copy of the program elsewhere are not ours: the
  // program is compared by its path, both as it was started and as the
  // kernel runs it.
  auto binary = fs::Abs(agent->Binary);
  auto real = fs::RealPath(agent->Binary);
  auto started = fs::Abs(info->argv.front());
  if (!program || !binary || !real || !started) return Stray::Unknown;
  std::vector<std::string> want = agent->SupervisedArgs();
  want.insert(want.begin(), *binary);
  std::vector<std::string> argv = info->argv;
  argv.front() = *started;
  const bool stray =
      info->uid == ::getuid() && info->stat.ppid != ::getpid() && argv == want && *program == *real;
  // Read while the pidfd still holds the process: what /proc said was its.
  if (ref.Ended()) return Stray::Unknown;
  return stray ? Stray::Ours : Stray::Other;
}

void Supervisor::StopStrayAgent(const rt::ContextPtr& ctx) {
  const std::string lockPath = fs::Join(agent->StateDir, wire::runlock::kFileName);
  // Only the process the file names is asked about. A holder that named
  // nobody (its write may fail) is left to the start that follows, which
  // fails on the lock and says so.
  auto named = wire::runlock::ReadHolder(lockPath);
  if (!named) return;
  auto ref = proc::PidRef::Open(*named);
  if (!ref || !HoldsRunLock(*ref, lockPath)) return;
  const Stray stray = IsStrayAgent(*ref);
  if (stray != Stray::Ours) {
    if (stray == Stray::Other) {
      logf(
          Sprintf("machine: the agent's state folder is locked by process %d, which this host did not start; "
                  "leaving it alone",
                  *named));
    }
    return;
  }
  logf(Sprintf("machine: stopping process %d, a supervised agent left running on the agent's state folder",
               *named));
  (void)ref->Signal(SIGTERM);
  auto [graceCtx, stopGrace] = clock->WithDeadline(ctx, clock->Monotonic() + Grace);
  (void)ref->WaitEnded(graceCtx);
  stopGrace();
  // A daemon that stops does not wait out the grace, and leaves the stray,
  // which it did not start, to the next one rather than kill it early.
  if (ctx->Done() || !HoldsRunLock(*ref, lockPath) || IsStrayAgent(*ref) != Stray::Ours) return;
  (void)ref->Signal(SIGKILL);
  (void)ref->WaitEnded(ctx);
}

}  // namespace hv::agentd::machine
