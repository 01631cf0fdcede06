// For root tests: a real program (the agent, say) run under a seccomp
// user-notification filter, so that chosen system calls fail at an exact
// moment, the same way on every run: "once control.json is renamed into
// place, the next fsync of its folder fails with EIO". Header only; never
// used by a program.
#pragma once

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/close_range.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace hv::testsupport {

class SyscallFaults;

// A trapped call as the supervisor sees it. Numbers are x86_64 ones
// (SYS_fsync, SYS_renameat2, ...); arguments are raw registers, so an int
// argument is read as static_cast<int>(args[i]).
struct TrappedCall {
  pid_t pid = 0;  // the calling thread, as this process numbers it
  int nr = 0;     // the system call's number
  uint64_t args[6] = {};

  // The NUL-terminated text (a path) at the caller's address args[i], read
  // from its memory: at most 4096 bytes, cut there when no NUL comes
  // sooner. "" when it cannot be read, when the call is no longer pending
  // (the caller was killed or interrupted, and its id may name another
  // process by now), or for a call not handed to decide. Meaningful only
  // while decide runs: the caller is held until it returns.
  std::string Text(int i) const {
    if (i < 0 || i > 5 || listener_ < 0) return "";
    constexpr size_t kMax = 4096;
    constexpr uint64_t kPage = 4096;
    std::string text;
    uint64_t at = args[i];
    char buf[kMax];
    // A page at a time: a read that crosses into an unmapped page fails
    // whole, though the text may end before it.
    while (text.size() < kMax) {
      const size_t want = std::min<size_t>(kPage - at % kPage, kMax - text.size());
      iovec local{buf, want};
      iovec remote{reinterpret_cast<void*>(at), want};
      const ssize_t n = ::process_vm_readv(pid, &local, 1, &remote, 1, 0);
      if (n <= 0) return "";
      const void* nul = std::memchr(buf, '\0', static_cast<size_t>(n));
      if (nul != nullptr) {
        text.append(buf, static_cast<size_t>(static_cast<const char*>(nul) - buf));
        break;
      }
      text.append(buf, static_cast<size_t>(n));
      at += static_cast<uint64_t>(n);
    }
    return Current() ? text : "";
  }

  // What the caller's descriptor `fd` refers to (the link
  // /proc/<pid>/fd/<fd>: a path, or "socket:[...]" and the like); for
  // AT_FDCWD the caller's working folder. "" when unknown, and in the
  // cases Text gives "".
  std::string FdPath(int fd) const {
    if (listener_ < 0 || (fd < 0 && fd != AT_FDCWD)) return "";
    const std::string link =
        "/proc/" + std::to_string(pid) + (fd == AT_FDCWD ? std::string("/cwd") : "/fd/" + std::to_string(fd));
    char buf[4096];
    const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
    if (n <= 0 || static_cast<size_t>(n) == sizeof buf) return "";
    return Current() ? std::string(buf, static_cast<size_t>(n)) : "";
  }

 private:
  friend class SyscallFaults;

  // Whether the caller still waits on this very notification, so that
  // what was just read was its own.
  bool Current() const {
    uint64_t id = id_;
    return ::ioctl(listener_, SECCOMP_IOCTL_NOTIF_ID_VALID, &id) == 0;
  }

  int listener_ = -1;
  uint64_t id_ = 0;
};

// How a trapped call is answered.
struct Verdict {
  // 0: the kernel carries the call out as asked; otherwise the call fails
  // with this errno (EIO, EROFS, ...) and does nothing.
  int err = 0;
};

class SyscallFaults {
 public:
  // Starts argv (argv[0] a full path: no $PATH search) with exactly `env`
  // as its environment, standard input from /dev/null and standard output
  // and error on our `outFd` and `errFd` (-1: /dev/null), no other
  // descriptor of ours, no signal blocked and SIGPIPE at its default.
  // It runs under a filter that hands every call whose number is in
  // `trapped` to `decide`; every other call runs untouched. Everything the
  // program starts, threads and processes, inherits the filter.
  //
  // `decide` runs on a thread of this object, for one call at a time, in
  // the order the calls arrived; the caller waits until it answers (a
  // signal that is not fatal does not end that wait), so it must not
  // throw, and must not wait on anything the program does. Each call
  // reaches it once (before Linux 5.19, a signal that reaches the caller
  // meanwhile starts the call over, and it comes again).
  //
  // Returns once the program was exec'ed, or with Started() false. The
  // child's own calls between the filter and execve are filtered too:
  // sendmsg, which hands the filter's answering end to us (so it must not
  // be in `trapped`: nobody could answer it yet), then read and execve
  // (send and exit_group when execve fails), which reach `decide` from
  // Pid() when trapped. An empty `decide` carries every call out. Needs
  // CAP_SYS_ADMIN (root); the program runs without no_new_privs, as it
  // would unsupervised.
  SyscallFaults(std::vector<std::string> argv, std::vector<std::string> env, std::vector<int> trapped,
                std::function<Verdict(const TrappedCall&)> decide, int outFd = -1, int errFd = -1)
      : decide_(std::move(decide)) {
    Start(argv, env, trapped, outFd, errFd);
  }
  SyscallFaults(const SyscallFaults&) = delete;
  SyscallFaults& operator=(const SyscallFaults&) = delete;

  // SIGKILL to the program when it has not been reaped, reaps it, stops
  // the supervising thread and closes everything. Processes the program
  // started and that outlive it are left running; from here on their
  // trapped calls fail with ENOSYS.
  ~SyscallFaults() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      reaped_ = true;
    }
    if (thread_.joinable()) {
      const uint64_t one = 1;
      (void)!::write(stop_, &one, sizeof one);
      thread_.join();
    }
    for (int fd : {listener_, stop_, pidFd_}) {
      if (fd >= 0) ::close(fd);
    }
  }

  // Whether the program was exec'ed under the filter, and why not
  // ("seccomp: Permission denied", "execve /no/such: No such file or
  // directory", ...); Why() is empty once started.
  bool Started() const { return started_; }
  const std::string& Why() const { return why_; }
  // The program's process id; -1 when no child was forked. A child that
  // failed before execve is there to Wait for too.
  pid_t Pid() const { return pid_; }

  // Waits up to `limit` (zero: only looks) for the program to end and
  // reaps it: its wait status (as waitpid gives it), also on later calls;
  // nothing while it runs, or when there is no child. What the program
  // started may still run, and stays supervised until the destructor.
  std::optional<int> Wait(std::chrono::milliseconds limit) {
    if (reaped_) return status_;
    if (pid_ <= 0) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        reaped_ = true;
        status_ = status;
        return status;
      }
      if (r < 0 && errno != EINTR) return std::nullopt;
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      const int slice = static_cast<int>(std::min<int64_t>(left.count(), pidFd_ >= 0 ? 1000 : 5));
      if (pidFd_ >= 0) {
        pollfd p{pidFd_, POLLIN, 0};
        ::poll(&p, 1, slice);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(slice));
      }
    }
  }

 private:
  // What the child reports on the socket: the stage it reached and errno.
  // StageHandOver comes with the filter's descriptor and means success.
  enum Stage : int { StageHandOver = 0, StageStreams, StageFilter, StageSend, StageGo, StageExec };
  struct Report {
    int stage = 0;
    int err = 0;
  };
  // The child's exit code when a stage fails: kExitBase + stage.
  static constexpr int kExitBase = 120;

  static const char* StageName(int stage) {
    switch (stage) {
      case StageStreams: return "standard streams";
      case StageFilter: return "seccomp";
      case StageSend: return "handing over the filter";
      case StageGo: return "waiting to start";
      case StageExec: return "execve";
      default: return "start";
    }
  }

  void Start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
             std::vector<int> trapped, int outFd, int errFd) {
    if (argv.empty() || argv[0].empty() || argv[0][0] != '/') {
      why_ = "argv[0] must be a full path";
      return;
    }
    std::sort(trapped.begin(), trapped.end());
    trapped.erase(std::unique(trapped.begin(), trapped.end()), trapped.end());
    // Two instructions per number keep every jump short, whatever the
    // count; the kernel takes up to BPF_MAXINSNS.
    std::vector<sock_filter> filter{
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    };
    for (int nr : trapped) {
      filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(nr), 0, 1));
      filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF));
    }
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    if (filter.size() > BPF_MAXINSNS) {
      why_ = "too many trapped calls";
      return;
    }
    const sock_fprog prog{static_cast<unsigned short>(filter.size()), filter.data()};

    seccomp_notif_sizes sizes{};
    if (::syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0) {
      why_ = std::string("seccomp notification sizes: ") + std::strerror(errno);
      return;
    }
    // The kernel's structures may be larger than ours; it writes its own size.
    notifWords_ = (std::max<size_t>(sizes.seccomp_notif, sizeof(seccomp_notif)) + 7) / 8;
    respWords_ = (std::max<size_t>(sizes.seccomp_notif_resp, sizeof(seccomp_notif_resp)) + 7) / 8;

    // Everything the child touches is made here: after fork it may make
    // async-signal-safe calls only (this process runs other threads).
    std::vector<char*> cArgv;
    for (const auto& a : argv) cArgv.push_back(const_cast<char*>(a.c_str()));
    cArgv.push_back(nullptr);
    std::vector<char*> cEnv;
    for (const auto& e : env) cEnv.push_back(const_cast<char*>(e.c_str()));
    cEnv.push_back(nullptr);

    stop_ = ::eventfd(0, EFD_CLOEXEC);
    if (stop_ < 0) {
      why_ = std::string("eventfd: ") + std::strerror(errno);
      return;
    }
    const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devNull < 0) {
      why_ = std::string("open /dev/null: ") + std::strerror(errno);
      return;
    }
    // Datagrams keep the child's reports apart; its end closes at execve.
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
      why_ = std::string("socketpair: ") + std::strerror(errno);
      ::close(devNull);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      const int out = outFd < 0 ? devNull : outFd;
      const int err = errFd < 0 ? devNull : errFd;
      Child(sv[1], devNull, out, err, prog, cArgv.data(), cEnv.data());
    }
    ::close(sv[1]);
    ::close(devNull);
    if (pid_ < 0) {
      why_ = std::string("fork: ") + std::strerror(errno);
      ::close(sv[0]);
      return;
    }
    pidFd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));  // close-on-exec always

    Report report;
    const int got = Receive(sv[0], &report, &listener_);
    if (got <= 0 || report.stage != StageHandOver || listener_ < 0) {
      Failed(sv[0], got, report, argv[0]);
      return;
    }
    try {
      thread_ = std::thread([this] { Serve(); });
    } catch (const std::system_error& e) {
      why_ = std::string("thread: ") + e.what();
      ::close(sv[0]);
      return;
    }
    const char go = 'g';
    if (::send(sv[0], &go, 1, MSG_NOSIGNAL) != 1) {
      why_ = std::string("send: ") + std::strerror(errno);
      ::close(sv[0]);
      return;
    }
    // End of file: the child's end closed at execve.
    const int after = Receive(sv[0], &report, nullptr);
    if (after != 0) {
      Failed(sv[0], after, report, argv[0]);
      return;
    }
    ::close(sv[0]);
    started_ = true;
  }

  // Reads one report into `report`, and a descriptor into `fd` when one
  // comes with it: 1 with a whole report, 0 at end of file, -1 otherwise.
  static int Receive(int sock, Report* report, int* fd) {
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    iovec iov{report, sizeof *report};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n;
    do {
      n = ::recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); n > 0 && c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      int passed = -1;
      std::memcpy(&passed, CMSG_DATA(c), sizeof passed);
      if (fd != nullptr && *fd < 0) {
        *fd = passed;
      } else {
        ::close(passed);
      }
    }
    if (n == 0) return 0;
    return n == static_cast<ssize_t>(sizeof *report) ? 1 : -1;
  }

  // Says why the child did not get to run the program, from its report or
  // else from how it ended (it is reaped then).
  void Failed(int sock, int got, const Report& report, const std::string& program) {
    ::close(sock);
    if (got == 1 && report.stage == StageHandOver) {
      why_ = "no filter descriptor came with the child's report";
      return;
    }
    if (got == 1) {
      why_ = std::string(StageName(report.stage)) + (report.stage == StageExec ? " " + program : "") + ": " +
             std::strerror(report.err);
      return;
    }
    std::optional<int> status = Wait(std::chrono::seconds(10));
    why_ = std::string("the child ended before the program ran");
    if (!status) {
      why_ += " (it did not end)";
    } else if (WIFEXITED(*status)) {
      const int code = WEXITSTATUS(*status);
      why_ += " (exit " + std::to_string(code);
      if (code > kExitBase && code <= kExitBase + StageExec) {
        why_ += std::string(", ") + StageName(code - kExitBase);
      }
      why_ += ")";
    } else if (WIFSIGNALED(*status)) {
      why_ += " (signal " + std::to_string(WTERMSIG(*status)) + ")";
    }
  }

  // The forked child: async-signal-safe calls only, and none that
  // allocates. Ends in execve or _exit.
  [[noreturn]] static void Child(int sock, int in, int out, int err, const sock_fprog& prog, char** argv,
                                 char** envp) {
    auto fail = [&](int stage) {
      const Report r{stage, errno};
      (void)!::send(sock, &r, sizeof r, MSG_NOSIGNAL);
      ::_exit(kExitBase + stage);
    };
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, nullptr);

    // Above 2 first, so that no dup2 below overwrites a source it still needs.
    const int high = ::fcntl(sock, F_DUPFD_CLOEXEC, 3);
    if (high < 0) fail(StageStreams);
    sock = high;
    for (int* fd : {&in, &out, &err}) {
      *fd = ::fcntl(*fd, F_DUPFD_CLOEXEC, 3);
      if (*fd < 0) fail(StageStreams);
    }
    if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) fail(StageStreams);
    // Whatever else this process holds without close-on-exec stays here.
    ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);

    // Once the supervisor holds the notification, the caller ignores
    // signals that do not kill it, so a decision is never asked twice.
    long listener =
        ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER,
                  SECCOMP_FILTER_FLAG_NEW_LISTENER | SECCOMP_FILTER_FLAG_WAIT_KILLABLE_RECV, &prog);
    if (listener < 0 && errno == EINVAL) {
      listener = ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &prog);
    }
    if (listener < 0) fail(StageFilter);

    // From here on the filter applies to this child too.
    const Report ok{StageHandOver, 0};
    iovec iov{const_cast<Report*>(&ok), sizeof ok};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    const int lfd = static_cast<int>(listener);
    std::memcpy(CMSG_DATA(c), &lfd, sizeof lfd);
    const ssize_t sent = ::sendmsg(sock, &msg, MSG_NOSIGNAL);
    if (sent != static_cast<ssize_t>(sizeof ok)) ::_exit(kExitBase + StageSend);
    // Our copy of the filter's end closes at execve (the kernel makes it close-on-exec).
    char go = 0;
    if (::read(sock, &go, 1) != 1) ::_exit(kExitBase + StageGo);
    ::execve(argv[0], argv, envp);
    fail(StageExec);
    ::_exit(kExitBase + StageExec);
  }

  // The supervising thread: answers notifications until the filter has
  // no task left (POLLHUP) or the destructor asks it to stop.
  void Serve() {
    std::vector<uint64_t> notifBuf(notifWords_);
    std::vector<uint64_t> respBuf(respWords_);
    for (;;) {
      pollfd p[2] = {{listener_, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (p[1].revents != 0) return;
      if ((p[0].revents & POLLIN) != 0) {
        Answer(notifBuf, respBuf);
      } else if ((p[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
        return;
      }
    }
  }

  void Answer(std::vector<uint64_t>& notifBuf, std::vector<uint64_t>& respBuf) {
    std::fill(notifBuf.begin(), notifBuf.end(), 0);  // RECV refuses a buffer that is not zeroed
    auto* req = reinterpret_cast<seccomp_notif*>(notifBuf.data());
    // ENOENT: the caller was interrupted or died since poll saw it.
    if (::ioctl(listener_, SECCOMP_IOCTL_NOTIF_RECV, req) != 0) return;
    TrappedCall call;
    call.pid = static_cast<pid_t>(req->pid);
    call.nr = req->data.nr;
    for (int i = 0; i < 6; ++i) call.args[i] = req->data.args[i];
    call.listener_ = listener_;
    call.id_ = req->id;
    const Verdict verdict = decide_ ? decide_(call) : Verdict{};

    std::fill(respBuf.begin(), respBuf.end(), 0);
    auto* resp = reinterpret_cast<seccomp_notif_resp*>(respBuf.data());
    resp->id = req->id;
    if (verdict.err == 0) {
      resp->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    } else {
      resp->error = -verdict.err;
    }
    // ENOENT again means the caller is gone; there is no one to answer.
    (void)::ioctl(listener_, SECCOMP_IOCTL_NOTIF_SEND, resp);
  }

  std::function<Verdict(const TrappedCall&)> decide_;
  pid_t pid_ = -1;
  int pidFd_ = -1;
  int listener_ = -1;
  int stop_ = -1;
  size_t notifWords_ = 0;
  size_t respWords_ = 0;
  std::thread thread_;
  bool started_ = false;
  std::string why_;
  bool reaped_ = false;
  int status_ = 0;
};

}  // namespace hv::testsupport
