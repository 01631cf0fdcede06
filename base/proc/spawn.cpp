#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "base/fmt/fmt.h"
#include "base/fs/fs.h"
#include "base/proc/proc.h"

extern char** environ;

namespace hv::proc {
namespace {

bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Everything the child needs, laid out before fork: the child itself only
// makes async-signal-safe calls and touches no allocator.
struct ChildPlan {
  std::string path;
  std::vector<std::string> argvStore, envStore;
  std::vector<char*> argv, envp;
  const char* dir = nullptr;
  bool setsid = false;
  bool setpgid = false;
  // fds[i] is our descriptor that becomes the child's i.
  std::vector<int> fds;
  int ctty = -1;  // the child's descriptor to make its controlling terminal
  std::vector<Rlimit> rlimits;
};

// Our descriptors for the streams and the pieces we keep.
struct Plumbing {
  Fd devNull;
  Fd ptyMaster, ptySlave;
  Fd stdinRead, stdinWrite;
  Fd stdoutRead, stdoutWrite;
  Fd stderrRead, stderrWrite;
};

Status OpenPty(Plumbing& p, const WindowSize& ws) {
  Fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master) return SysError("posix_openpt", errno);
  if (::grantpt(master.Get()) != 0) return SysError("grantpt", errno);
  if (::unlockpt(master.Get()) != 0) return SysError("unlockpt", errno);
  char name[128];
  if (int err = ::ptsname_r(master.Get(), name, sizeof name); err != 0) {
    return SysError("ptsname", err);
  }
  Fd slave(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!slave) return fs::PathErr("open", name, errno);
  winsize w{};
  w.ws_row = ws.rows;
  w.ws_col = ws.cols;
  if (::ioctl(slave.Get(), TIOCSWINSZ, &w) != 0) return SysError("ioctl TIOCSWINSZ", errno);
  p.ptyMaster = std::move(master);
  p.ptySlave = std::move(slave);
  return Ok();
}

Status MakePipe(Fd& readEnd, Fd& writeEnd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return SysError("pipe", errno);
  readEnd = Fd(fds[0]);
  writeEnd = Fd(fds[1]);
  return Ok();
}

// The descriptor the child receives for one standard stream (`index` 0 is
// stdin). Creates what the stream needs on first use.
Result<int> StreamFd(const Spec& spec, const Stream& s, int index, Plumbing& p) {
  switch (s.kind) {
    case Stream::Kind::kNull:
      if (!p.devNull) {
        p.devNull = Fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
        if (!p.devNull) return fs::PathErr("open", "/dev/null", errno);
      }
      return p.devNull.Get();
    case Stream::Kind::kPty:
      if (!p.ptyMaster) HV_TRY(OpenPty(p, spec.window));
      return p.ptySlave.Get();
    case Stream::Kind::kInherit:
      if (s.fd < 0 || ::fcntl(s.fd, F_GETFD) < 0) return SysError("inherit descriptor", EBADF);
      return s.fd;
    case Stream::Kind::kPipe:
      break;
  }
  Fd* ours[3][2] = {{&p.stdinRead, &p.stdinWrite},
                    {&p.stdoutRead, &p.stdoutWrite},
                    {&p.stderrRead, &p.stderrWrite}};
  Fd& r = *ours[index][0];
  Fd& w = *ours[index][1];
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

// Runs in the child between fork and exec; returns only on failure, with
// the errno to report.
[[noreturn]] void ExecChild(const ChildPlan& plan, int reportFd) {
  int err = 0;
  auto fail = [&](int e) {
    err = e;
    // The parent waits for this word or for the pipe to close on exec.
    while (::write(reportFd, &err, sizeof err) < 0 && errno == EINTR) {
    }
    ::_exit(127);
  };

  // Handlers of ours mean nothing in the child (and must not run between
  // here and exec); SIGPIPE is ignored by us but not by the programs we run.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) != 0) continue;
    bool custom = (old.sa_flags & SA_SIGINFO) != 0 || (old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN);
    if (custom || sig == SIGPIPE) ::sigaction(sig, &dfl, nullptr);
  }

  if (plan.setsid) {
    if (::setsid() < 0) fail(errno);
  } else if (plan.setpgid) {
    if (::setpgid(0, 0) != 0) fail(errno);
  }

  // Move every source that a lower slot would overwrite (and the report
  // pipe) above the slots, then put each source in its slot.
  const int n = static_cast<int>(plan.fds.size());
  int fds[64 + 3];
  for (int i = 0; i < n; ++i) fds[i] = plan.fds[i];
  if (reportFd < n) {
    int moved = ::fcntl(reportFd, F_DUPFD_CLOEXEC, n);
    if (moved < 0) fail(errno);
    reportFd = moved;
  }
  for (int i = 0; i < n; ++i) {
    if (fds[i] < n && fds[i] != i) {
      fds[i] = ::fcntl(fds[i], F_DUPFD_CLOEXEC, n);
      if (fds[i] < 0) fail(errno);
    }
  }
  for (int i = 0; i < n; ++i) {
    if (fds[i] == i) {
      if (::fcntl(i, F_SETFD, 0) != 0) fail(errno);
    } else if (::dup2(fds[i], i) < 0) {
      fail(errno);
    }
  }

  if (plan.ctty >= 0 && ::ioctl(plan.ctty, TIOCSCTTY, 0) != 0) fail(errno);
  if (plan.dir != nullptr && ::chdir(plan.dir) != 0) fail(errno);
  for (const Rlimit& l : plan.rlimits) {
    rlimit r{l.soft, l.hard};
    if (::setrlimit(static_cast<__rlimit_resource>(l.resource), &r) != 0) fail(errno);
  }

  sigset_t none;
  sigemptyset(&none);
  ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
  ::execve(plan.path.c_str(), plan.argv.data(), plan.envp.data());
  fail(errno);
  ::_exit(127);  // not reached
}

// Reads the child's report: 0 when it exec'ed, otherwise its errno.
int ReadReport(int fd) {
  int err = 0;
  size_t got = 0;
  while (got < sizeof err) {
    ssize_t r = ::read(fd, reinterpret_cast<char*>(&err) + got, sizeof err - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  return got == sizeof err ? err : 0;
}

void ReapBlocking(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

Result<Process> Start(const Spec& spec) {
  if (spec.extraFds.size() > 64) return Error("too many descriptors for the child");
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
    plan.fds.push_back(HV_TRY(StreamFd(spec, *streams[i], i, p)));
    if (streams[i]->kind == Stream::Kind::kPty && !pty) {
      pty = true;
      plan.ctty = i;
    }
  }
  for (int fd : spec.extraFds) {
    if (fd < 0 || ::fcntl(fd, F_GETFD) < 0) return SysError("extra descriptor", EBADF);
    plan.fds.push_back(fd);
  }
  // A terminal becomes the controlling one only for a session leader.
  plan.setsid = spec.setsid || pty;
  plan.setpgid = spec.setpgid;
  plan.rlimits = spec.rlimits;

  Fd reportRead, reportWrite;
  HV_TRY(MakePipe(reportRead, reportWrite));

  // With every signal blocked across fork, no handler of ours runs in the
  // child before it has reset them.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = ::fork();
  if (pid == 0) ExecChild(plan, reportWrite.Get());
  int forkErr = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return fs::PathErr("fork/exec", plan.path, forkErr);

  reportWrite.Close();
  p.ptySlave.Close();
  p.stdinRead.Close();
  p.stdoutWrite.Close();
  p.stderrWrite.Close();
  if (int err = ReadReport(reportRead.Get()); err != 0) {
    ReapBlocking(pid);
    return fs::PathErr("fork/exec", plan.path, err);
  }

  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd) {
    int err = errno;
    ::kill(pid, SIGKILL);
    ReapBlocking(pid);
    return SysError("pidfd_open", err);
  }
  Process proc(pid, std::move(pidfd), plan.setsid || plan.setpgid);
  proc.stdIn_ = std::move(p.stdinWrite);
  proc.stdOut_ = std::move(p.stdoutRead);
  proc.stdErr_ = std::move(p.stderrRead);
  proc.ptyMaster_ = std::move(p.ptyMaster);
  return proc;
}

}  // namespace hv::proc
