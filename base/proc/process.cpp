#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "base/fmt/fmt.h"
#include "base/fs/fs.h"
#include "base/proc/proc.h"
#include "base/rt/timer.h"

namespace hv::proc {
namespace {
// WaitUntil's answer when its cancel descriptor fired; never leaves here.
const Sentinel kWaitCanceled{"wait canceled"};
}  // namespace

std::string SignalName(int sig) {
  static const char* const kNames[] = {
      nullptr,
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      "child exited",
      "continued",
      "stopped (signal)",
      "stopped",
      "stopped (tty input)",
      "stopped (tty output)",
      "urgent I/O condition",
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      "window changed",
      "I/O possible",
      "power failure",
      "bad system call",
  };
  if (sig > 0 && sig < static_cast<int>(std::size(kNames))) return kNames[sig];
  return "signal " + std::to_string(sig);
}

std::string ExitState::String() const {
  std::string s = exited ? "exit status " + std::to_string(status) : "signal: " + SignalName(status);
  if (coreDumped) s += " (core dumped)";
  return s;
}

struct Process::Shared {
  pid_t pid = -1;
  fs::Fd pidfd;
  bool ownGroup = false;

  std::mutex mu;
  std::optional<ExitState> state;  // set once reaped
  bool terminating = false;
  std::optional<rt::TimerHandle> killer;

  // Reaps the child when it has ended; never blocks.
  std::optional<ExitState> Reap() {
    std::optional<rt::TimerHandle> stop;
    std::optional<ExitState> out;
    {
      std::lock_guard lock(mu);
      if (state) return state;
      siginfo_t info{};
      int r;
      do {
        r = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd.Get()), &info,
                     WEXITED | WNOHANG);
      } while (r < 0 && errno == EINTR);
      if (r < 0 || info.si_pid == 0) return std::nullopt;
      ExitState st;
      st.exited = info.si_code == CLD_EXITED;
      st.status = info.si_status;
      st.coreDumped = info.si_code == CLD_DUMPED;
      state = st;
      out = st;
      stop = std::move(killer);
      killer.reset();
    }
    // Stopped outside the lock: the timer thread may be about to run the
    // killer, which takes the lock.
    if (stop) stop->Stop();
    return out;
  }

  Status SendSignal(int sig) {
    if (::syscall(SYS_pidfd_send_signal, pidfd.Get(), sig, nullptr, 0) != 0) {
      return fs::SysError("pidfd_send_signal", errno);
    }
    return Ok();
  }

  Status SendGroupSignal(int sig) {
    if (!ownGroup) return Error("process has no group of its own");
    // Under the lock so that the group id is still ours: it is the pid of
    // a child we have not reaped yet, or a group whose members keep it.
    std::lock_guard lock(mu);
    if (::kill(-pid, sig) != 0) return fs::SysError("kill", errno);
    return Ok();
  }

  // The killer's action: nothing once the child has been reaped.
  void KillIfRunning(int sig) {
    {
      std::lock_guard lock(mu);
      // Dropping our handle breaks the cycle handle -> action -> us.
      killer.reset();
      if (state) return;
    }
    if (ownGroup) {
      (void)SendGroupSignal(sig);
    } else {
      (void)SendSignal(sig);
    }
  }
};

Process::Process(pid_t pid, fs::Fd pidfd, bool ownGroup) : shared_(std::make_shared<Shared>()) {
  shared_->pid = pid;
  shared_->pidfd = std::move(pidfd);
  shared_->ownGroup = ownGroup;
}

Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&&) noexcept = default;
Process::~Process() = default;

pid_t Process::Pid() const { return shared_->pid; }
int Process::PidFd() const { return shared_->pidfd.Get(); }
bool Process::OwnGroup() const { return shared_->ownGroup; }

fs::Fd& Process::StdIn() { return stdIn_; }
fs::Fd& Process::StdOut() { return stdOut_; }
fs::Fd& Process::StdErr() { return stdErr_; }
fs::Fd& Process::PtyMaster() { return ptyMaster_; }

Result<ExitState> Process::WaitUntil(int cancelFd, fs::Deadline deadline) {
  for (;;) {
    if (auto st = shared_->Reap()) return *st;
    auto ready = HV_TRY(fs::WaitFd(shared_->pidfd.Get(), POLLIN, cancelFd, deadline));
    if (ready == fs::Ready::Timeout) return rt::DeadlineExceeded;
    if (ready == fs::Ready::Canceled) return kWaitCanceled;
    if (ready == fs::Ready::Fd) {
      if (auto st = shared_->Reap()) return *st;
      // Readable but not reapable: reaped behind our back (SIGCHLD set to
      // SIG_IGN, or someone's waitpid(-1)).
      std::lock_guard lock(shared_->mu);
      if (!shared_->state) return Error("wait: child was reaped elsewhere");
    }
  }
}

Result<ExitState> Process::Wait() { return WaitUntil(-1, fs::Forever()); }

Result<ExitState> Process::WaitFor(std::chrono::nanoseconds d) {
  return WaitUntil(-1, std::chrono::steady_clock::now() + d);
}

Result<ExitState> Process::Wait(const rt::ContextPtr& ctx) {
  auto cancel = HV_TRY(fs::CancelFd::Watch(ctx));
  auto st = WaitUntil(cancel.Get(), fs::Forever());
  if (st || !IsExactly(st.error(), kWaitCanceled)) return st;
  // The child may have ended just as the context did: its state is worth
  // more than the context's error.
  if (auto reaped = shared_->Reap()) return *reaped;
  return ctx->Err().error();
}

std::optional<ExitState> Process::Poll() { return shared_->Reap(); }

std::optional<ExitState> Process::State() const {
  std::lock_guard lock(shared_->mu);
  return shared_->state;
}

Status Process::Signal(int sig) { return shared_->SendSignal(sig); }

Status Process::KillGroup(int sig) { return shared_->SendGroupSignal(sig); }

void Process::Terminate(std::chrono::nanoseconds grace) {
  {
    std::lock_guard lock(shared_->mu);
    if (shared_->state || shared_->terminating) return;
    shared_->terminating = true;
  }
  if (shared_->ownGroup) {
    (void)shared_->SendGroupSignal(SIGTERM);
  } else {
    (void)shared_->SendSignal(SIGTERM);
  }
  auto handle = rt::AfterFunc(grace, [s = shared_] { s->KillIfRunning(SIGKILL); });
  bool reaped;
  {
    std::lock_guard lock(shared_->mu);
    reaped = shared_->state.has_value();
    if (!reaped) shared_->killer = handle;
  }
  if (reaped) handle.Stop();
}

}  // namespace hv::proc
