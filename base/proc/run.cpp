#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs/fs.h"
#include "base/proc/proc.h"

namespace hv::proc {

ssize_t WriteNoSigpipe(int fd, const char* data, size_t len) {
  sigset_t pipeSet, old, pending;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  sigpending(&pending);
  bool wasPending = sigismember(&pending, SIGPIPE) == 1;
  ::pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  ssize_t n = ::write(fd, data, len);
  int err = errno;
  if (n < 0 && err == EPIPE && !wasPending) {
    timespec zero{};
    ::sigtimedwait(&pipeSet, nullptr, &zero);
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return n;
}

namespace {

struct Sink {
  fs::Fd fd;
  std::string* text;
  size_t cap;
  bool* overflow;

  // Reads what is there; closes at end of file or on error.
  void ReadSome() {
    char buf[64 * 1024];
    ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n <= 0) {
      fd.Close();
      return;
    }
    size_t room = cap > text->size() ? cap - text->size() : 0;
    size_t keep = static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room;
    text->append(buf, keep);
    if (keep < static_cast<size_t>(n)) *overflow = true;
  }
};

struct Source {
  fs::Fd fd;
  std::string_view data;

  void WriteSome() {
    if (data.empty()) {
      fd.Close();
      return;
    }
    size_t chunk = data.size() < 64 * 1024 ? data.size() : 64 * 1024;
    ssize_t n = WriteNoSigpipe(fd.Get(), data.data(), chunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n < 0) {
      fd.Close();  // the child stopped reading; what it did read stays read
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
    if (data.empty()) fd.Close();
  }
};

}  // namespace

Result<RunResult> Run(const rt::ContextPtr& ctx, Spec spec, std::string_view stdinData,
                      const RunLimits& limits) {
  if (ctx && ctx->Done()) return ctx->Err().error();
  spec.stdIn = stdinData.empty() ? Stream::Null() : Stream::Pipe();
  spec.stdOut = Stream::Pipe();
  spec.stdErr = Stream::Pipe();
  // Its own group, so that cancelling reaches whatever it started.
  if (!spec.setsid) spec.setpgid = true;

  auto cancel = HV_TRY(fs::CancelFd::Watch(ctx));
  Process proc = HV_TRY(Start(spec));

  RunResult res;
  Sink sinks[2] = {{std::move(proc.StdOut()), &res.stdOut, limits.maxStdout, &res.stdoutOverflow},
                   {std::move(proc.StdErr()), &res.stdErr, limits.maxStderr, &res.stderrOverflow}};
  Source source{std::move(proc.StdIn()), stdinData};
  for (Sink& s : sinks) (void)fs::SetNonBlocking(s.fd.Get(), true);
  if (source.fd) (void)fs::SetNonBlocking(source.fd.Get(), true);

  bool exited = false;
  bool cancelSeen = false;
  fs::Deadline drainUntil = fs::Forever();
  for (;;) {
    pollfd fds[5];
    int idx[5];  // 0,1 sinks, 2 source, 3 pidfd, 4 cancel
    nfds_t nfds = 0;
    auto add = [&](int fd, short events, int what) {
      fds[nfds] = {fd, events, 0};
      idx[nfds++] = what;
    };
    for (int i = 0; i < 2; ++i) {
      if (sinks[i].fd) add(sinks[i].fd.Get(), POLLIN, i);
    }
    if (source.fd) add(source.fd.Get(), POLLOUT, 2);
    if (!exited) add(proc.PidFd(), POLLIN, 3);
    if (!cancelSeen && !exited) add(cancel.Get(), POLLIN, 4);
    if (exited && (!sinks[0].fd && !sinks[1].fd)) break;
    if (exited && std::chrono::steady_clock::now() >= drainUntil) break;

    int n = ::poll(fds, nfds, fs::PollTimeout(drainUntil));
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      (void)proc.KillGroup(SIGKILL);
      (void)proc.Wait();
      return fs::SysError("poll", err);
    }
    for (nfds_t i = 0; i < nfds; ++i) {
      if (fds[i].revents == 0) continue;
      switch (idx[i]) {
        case 0:
        case 1:
          sinks[idx[i]].ReadSome();
          break;
        case 2:
          source.WriteSome();
          break;
        case 3: {
          auto st = proc.WaitFor(std::chrono::nanoseconds(0));
          if (!st && Is(st.error(), rt::DeadlineExceeded)) break;  // not yet
          if (!st) return st.error();  // reaped behind our back
          exited = true;
          drainUntil = std::chrono::steady_clock::now() + limits.drainAfterExit;
          source.fd.Close();
          break;
        }
        case 4:
          cancelSeen = true;
          res.interrupted = ctx->Err().error();
          proc.Terminate(limits.grace);
          break;
      }
    }
  }
  res.state = HV_TRY(proc.Wait());
  return res;
}

}  // namespace hv::proc
