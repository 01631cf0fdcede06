#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/fmt/fmt.h"
#include "base/fs/fs.h"
#include "base/proc/proc.h"

extern char** environ;
// glibc's clone() under the name no sanitizer intercepts: ThreadSanitizer's
// clone() treats every clone as a fork and, with CLONE_VM, would reset its
// own state, which is ours too, from the child.
extern "C" int __clone(int (*fn)(void*), void* stack, int flags, void* arg, ...);  // NOLINT(readability-identifier-naming): glibc's name

namespace hv::proc {
namespace {

// Enough for the child's few frames (it calls nothing but the kernel).
constexpr size_t kChildStackSize = 16 << 10;
// Where closing one number at a time stops, whatever the limit.
constexpr long kCloseOneByOneLimit = 1L << 20;

bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Everything the child needs, laid out before it starts: the child itself
// makes only system calls.
struct ChildPlan {
  std::string path;
  std::vector<std::string> argvStore, envStore;
  std::vector<char*> argv, envp;
  const char* dir = nullptr;
  bool setsid = false;
  bool setpgid = false;
  // The child's descriptors: our from[i] becomes its to[i]. The child
  // rewrites `from` as it moves sources out of the way.
  std::vector<int> from, to;
  // The numbers of `to` in ascending order: every other descriptor is
  // closed in the child.
  std::vector<int> kept;
  int ctty = -1;  // the child's descriptor to make its controlling terminal
  std::vector<Rlimit> rlimits;

  void Give(int ours, int theirs) {
    from.push_back(ours);
    to.push_back(theirs);
  }
};

// The plan as the child reads it: plain pointers and numbers, so that it
// calls no library code.
struct ChildView {
  const char* path;
  char* const* argv;
  char* const* envp;
  const char* dir;
  bool setsid;
  bool setpgid;
  int* from;
  const int* to;
  int nfds;
  int nslots;       // the streams and extraFds: to[i] == i below it
  const int* kept;  // ascending
  int nkept;
  int ctty;
  const Rlimit* rlimits;
  size_t nrlimits;
  int deathSignal;
  bool defaultSignals;
  pid_t parent;  // our process id, which the child's parent must still be
  // Written by the child when it could not exec: the errno of the step
  // that failed.
  int err;
};

// Our descriptors for the streams and the pieces we keep.
struct Plumbing {
  fs::Fd devNull;
  fs::Fd ptyMaster, ptySlave;
  fs::Fd stdinRead, stdinWrite;
  fs::Fd stdoutRead, stdoutWrite;
  fs::Fd stderrRead, stderrWrite;
};

Status OpenPty(Plumbing& p, const WindowSize& ws) {
  fs::Fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master) return fs::SysError("posix_openpt", errno);
  if (::grantpt(master.Get()) != 0) return fs::SysError("grantpt", errno);
  if (::unlockpt(master.Get()) != 0) return fs::SysError("unlockpt", errno);
  char name[128];
  if (int err = ::ptsname_r(master.Get(), name, sizeof name); err != 0) {
    return fs::SysError("ptsname", err);
  }
  fs::Fd slave(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!slave) return fs::PathErr("open", name, errno);
  winsize w{};
  w.ws_row = ws.rows;
  w.ws_col = ws.cols;
  if (::ioctl(slave.Get(), TIOCSWINSZ, &w) != 0) return fs::SysError("ioctl TIOCSWINSZ", errno);
  p.ptyMaster = std::move(master);
  p.ptySlave = std::move(slave);
  return Ok();
}

Status MakePipe(fs::Fd& readEnd, fs::Fd& writeEnd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fs::SysError("pipe", errno);
  readEnd = fs::Fd(fds[0]);
  writeEnd = fs::Fd(fds[1]);
  return Ok();
}

// The descriptor the child receives for one standard stream (`index` 0 is
// stdin). Creates what the stream needs on first use.
Result<int> StreamFd(const Spec& spec, const Stream& s, int index, Plumbing& p) {
  switch (s.kind) {
    case Stream::Kind::Null:
      if (!p.devNull) {
        p.devNull = fs::Fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
        if (!p.devNull) return fs::PathErr("open", "/dev/null", errno);
      }
      return p.devNull.Get();
    case Stream::Kind::Pty:
      if (!p.ptyMaster) HV_TRY(OpenPty(p, spec.window));
      return p.ptySlave.Get();
    case Stream::Kind::Inherit:
      if (s.fd < 0 || ::fcntl(s.fd, F_GETFD) < 0) return fs::SysError("inherit descriptor", EBADF);
      return s.fd;
    case Stream::Kind::Pipe:
      break;
  }
  fs::Fd* ours[3][2] = {{&p.stdinRead, &p.stdinWrite},
                    {&p.stdoutRead, &p.stdoutWrite},
                    {&p.stderrRead, &p.stderrWrite}};
  fs::Fd& r = *ours[index][0];
  fs::Fd& w = *ours[index][1];
  HV_TRY(MakePipe(r, w));
  return index == 0 ? r.Get() : w.Get();
}

// Builds the child's environment from its description.
std::vector<std::string> ChildEnv(const Spec& spec) {
  std::vector<std::string> env;
  if (spec.inheritEnv) {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  }
  env.insert(env.end(), spec.env.begin(), spec.env.end());
  return DedupEnv(env);
}

// rt_sigaction's own layout, larger than any architecture's: all zero is
// SIG_DFL with no flags and an empty mask, and the handler comes first.
struct KernelSigaction {
  unsigned long words[8];
};
// The signal set size the kernel's rt_sig* calls take.
constexpr unsigned long kKernelSigsetSize = 8;

// Whether `fd` is one of the `n` ascending numbers at `kept`.
[[gnu::no_sanitize("address", "thread", "undefined")]] bool IsKept(const int* kept, int n, long fd) {
  for (int i = 0; i < n && kept[i] <= fd; ++i) {
    if (kept[i] == fd) return true;
  }
  return false;
}

// Closes every descriptor of the child but the `n` ascending ones at
// `kept`: what it was not given, close-on-exec or not (a library's socket,
// what our own starter left us). Without close_range (a kernel before 5.9,
// a filter that refuses it) each one /proc/self/fd lists, and without
// /proc each number up to the limit of open files.
[[gnu::no_sanitize("address", "thread", "undefined")]] void CloseAllBut(const int* kept, int n) {
#ifdef SYS_close_range
  bool closed = true;
  unsigned next = 0;
  for (int i = 0; i < n && closed; ++i) {
    const auto slot = static_cast<unsigned>(kept[i]);
    if (slot > next) closed = ::syscall(SYS_close_range, next, slot - 1, 0) == 0;
    next = slot + 1;
  }
  if (closed && ::syscall(SYS_close_range, next, ~0U, 0) == 0) return;
#endif
  const long dir = ::syscall(SYS_openat, AT_FDCWD, "/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    alignas(8) char buf[2048];
    long got;
    while ((got = ::syscall(SYS_getdents64, dir, buf, sizeof buf)) > 0) {
      for (long at = 0; at < got;) {
        const auto* e = reinterpret_cast<const dirent64*>(buf + at);
        at += e->d_reclen;
        long fd = 0;
        const char* c = e->d_name;
        for (; *c >= '0' && *c <= '9'; ++c) fd = fd * 10 + (*c - '0');
        if (c != e->d_name && *c == '\0' && fd != dir && !IsKept(kept, n, fd)) ::syscall(SYS_close, fd);
      }
    }
    ::syscall(SYS_close, dir);
    return;
  }
  rlimit64 lim{};
  long end = kCloseOneByOneLimit;
  if (::syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, nullptr, &lim) == 0 &&
      lim.rlim_cur < static_cast<rlim64_t>(kCloseOneByOneLimit)) {
    end = static_cast<long>(lim.rlim_cur);
  }
  for (long fd = 0; fd < end; ++fd) {
    if (!IsKept(kept, n, fd)) ::syscall(SYS_close, fd);
  }
}

// The child's set-up, run between clone and exec on a stack of the
// parent's in the parent's memory (CLONE_VM) while the parent thread waits
// (CLONE_VFORK). It reads only `plan` and makes only raw system calls:
// no allocator, no locks, and no sanitizer bookkeeping, which would land
// in the parent's tables. Returns only on failure, with the errno.
[[gnu::no_sanitize("address", "thread", "undefined")]] int SetUpAndExec(const ChildView& plan) {
  // A handler of ours must not run here, in our memory; after exec the
  // kernel resets them anyway. SIGPIPE is ignored by us but not by the
  // programs we run; every other ignored signal stays ignored unless the
  // child is to start as a login would start it.
  const KernelSigaction dfl{};
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    if (sig != SIGPIPE && !plan.defaultSignals) {
      KernelSigaction old{};
      if (::syscall(SYS_rt_sigaction, sig, nullptr, &old, kKernelSigsetSize) != 0) continue;
      const unsigned long handler = old.words[0];
      if (handler == reinterpret_cast<unsigned long>(SIG_DFL) ||
          handler == reinterpret_cast<unsigned long>(SIG_IGN)) {
        continue;
      }
    }
    ::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, kKernelSigsetSize);
  }

  if (plan.deathSignal != 0) {
    if (::syscall(SYS_prctl, PR_SET_PDEATHSIG, plan.deathSignal, 0, 0, 0) != 0) return errno;
    // Set too late when we had already gone: the signal will never come.
    if (::syscall(SYS_getppid) != plan.parent) return ESRCH;
  }
  if (plan.setsid) {
    if (::syscall(SYS_setsid) < 0) return errno;
  } else if (plan.setpgid) {
    if (::syscall(SYS_setpgid, 0, 0) != 0) return errno;
  }

  // Move every source that a slot may overwrite above the slots, then put
  // each source in its slot, and close everything else. Only the slots
  // are written to; a kept descriptor is open, so a move never lands on it.
  const int n = plan.nfds;
  for (int i = 0; i < n; ++i) {
    if (plan.from[i] < plan.nslots && plan.from[i] != plan.to[i]) {
      plan.from[i] = static_cast<int>(::syscall(SYS_fcntl, plan.from[i], F_DUPFD_CLOEXEC, plan.nslots));
      if (plan.from[i] < 0) return errno;
    }
  }
  for (int i = 0; i < n; ++i) {
    if (plan.from[i] == plan.to[i]) {
      if (::syscall(SYS_fcntl, plan.to[i], F_SETFD, 0) != 0) return errno;
    } else if (::syscall(SYS_dup3, plan.from[i], plan.to[i], 0) < 0) {
      return errno;
    }
  }
  CloseAllBut(plan.kept, plan.nkept);

  if (plan.ctty >= 0 && ::syscall(SYS_ioctl, plan.ctty, TIOCSCTTY, 0) != 0) return errno;
  if (plan.dir != nullptr && ::syscall(SYS_chdir, plan.dir) != 0) return errno;
  for (size_t i = 0; i < plan.nrlimits; ++i) {
    const Rlimit& l = plan.rlimits[i];
    rlimit64 r{l.soft, l.hard};
    if (::syscall(SYS_prlimit64, 0, l.resource, &r, nullptr) != 0) return errno;
  }

  const unsigned long none = 0;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, kKernelSigsetSize);
  ::syscall(SYS_execve, plan.path, plan.argv, plan.envp);
  return errno;
}

// The child's entry point. On failure it leaves the errno where the
// parent, which shares its memory, reads it once the child is gone.
[[gnu::no_sanitize("address", "thread", "undefined")]] int ChildMain(void* arg) {
  auto* plan = static_cast<ChildView*>(arg);
  plan->err = SetUpAndExec(*plan);
  ::syscall(SYS_exit_group, 127);
  return 127;  // not reached
}

void ReapBlocking(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

Result<Process> Start(const Spec& spec) {
  ChildPlan plan;
  if (spec.program.find('/') != std::string::npos) {
    plan.path = spec.program;
  } else {
    plan.path = HV_TRY(LookPath(spec.program));
  }
  auto invalid = [&] { return fs::PathErr("fork/exec", plan.path, EINVAL); };

  plan.argvStore = spec.argv.empty() ? std::vector<std::string>{spec.program} : spec.argv;
  plan.envStore = ChildEnv(spec);
  if (HasNul(plan.path)) return invalid();
  for (const auto& a : plan.argvStore) {
    if (HasNul(a)) return invalid();
    plan.argv.push_back(const_cast<char*>(a.c_str()));
  }
  for (const auto& e : plan.envStore) {
    if (HasNul(e)) return invalid();
    plan.envp.push_back(const_cast<char*>(e.c_str()));
  }
  plan.argv.push_back(nullptr);
  plan.envp.push_back(nullptr);

  if (!spec.dir.empty()) {
    struct stat st {};
    if (HasNul(spec.dir)) return fs::PathErr("chdir", spec.dir, EINVAL);
    if (::stat(spec.dir.c_str(), &st) != 0) return fs::PathErr("chdir", spec.dir, errno);
    plan.dir = spec.dir.c_str();
  }

  Plumbing p;
  const Stream* streams[3] = {&spec.stdIn, &spec.stdOut, &spec.stdErr};
  bool pty = false;
  for (int i = 0; i < 3; ++i) {
    plan.Give(HV_TRY(StreamFd(spec, *streams[i], i, p)), i);
    if (streams[i]->kind == Stream::Kind::Pty && !pty) {
      pty = true;
      plan.ctty = i;
    }
  }
  for (int fd : spec.extraFds) {
    if (fd < 0 || ::fcntl(fd, F_GETFD) < 0) return fs::SysError("extra descriptor", EBADF);
    plan.Give(fd, static_cast<int>(plan.to.size()));
  }
  const int firstFree = static_cast<int>(plan.to.size());
  for (int fd : spec.keepFds) {
    if (fd < firstFree) return fs::SysError("kept descriptor", EINVAL);  // a slot filled before
    if (::fcntl(fd, F_GETFD) < 0) return fs::SysError("kept descriptor", EBADF);
    plan.Give(fd, fd);
  }
  plan.kept = plan.to;
  std::sort(plan.kept.begin(), plan.kept.end());
  if (std::adjacent_find(plan.kept.begin(), plan.kept.end()) != plan.kept.end()) {
    return fs::SysError("kept descriptor", EINVAL);
  }
  // A terminal becomes the controlling one only for a session leader.
  plan.setsid = spec.setsid || pty;
  plan.setpgid = spec.setpgid;
  plan.rlimits = spec.rlimits;

  // With every signal blocked across clone, no handler of ours runs in the
  // child before it has reset them. This thread sleeps until the child has
  // exec'ed or failed, so the child may borrow a piece of its stack.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  alignas(64) unsigned char childStack[kChildStackSize];
  ChildView view{.path = plan.path.c_str(),
                 .argv = plan.argv.data(),
                 .envp = plan.envp.data(),
                 .dir = plan.dir,
                 .setsid = plan.setsid,
                 .setpgid = plan.setpgid,
                 .from = plan.from.data(),
                 .to = plan.to.data(),
                 .nfds = static_cast<int>(plan.from.size()),
                 .nslots = firstFree,
                 .kept = plan.kept.data(),
                 .nkept = static_cast<int>(plan.kept.size()),
                 .ctty = plan.ctty,
                 .rlimits = plan.rlimits.data(),
                 .nrlimits = plan.rlimits.size(),
                 .deathSignal = spec.parentDeathSignal,
                 .defaultSignals = spec.defaultSignals,
                 .parent = ::getpid(),
                 .err = 0};
  int rawPidfd = -1;
  pid_t pid = ::__clone(ChildMain, childStack + sizeof childStack,
                        CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD, &view, &rawPidfd);
  int cloneErr = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return fs::PathErr("fork/exec", plan.path, cloneErr);
  fs::Fd pidfd(rawPidfd);

  p.ptySlave.Close();
  p.stdinRead.Close();
  p.stdoutWrite.Close();
  p.stderrWrite.Close();
  if (view.err != 0) {
    ReapBlocking(pid);
    return fs::PathErr("fork/exec", plan.path, view.err);
  }

  Process proc(pid, std::move(pidfd), plan.setsid || plan.setpgid);
  proc.stdIn_ = std::move(p.stdinWrite);
  proc.stdOut_ = std::move(p.stdoutRead);
  proc.stdErr_ = std::move(p.stderrRead);
  proc.ptyMaster_ = std::move(p.ptyMaster);
  return proc;
}

}  // namespace hv::proc
