#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "apps/desktop/agent/internal/elevated/helper.h"
#include "base/fs/fs.h"
#include "base/fs/wait.h"
#include "base/proc/proc.h"

namespace hv::agentd::elevated {
namespace {

// After a cancelled command has been killed, how long to keep reading for
// what a process outside its group may still hold open.
constexpr auto kDrainAfterKill = std::chrono::seconds(1);

// Whether a process of group `pgid` still runs; the ended ones that wait
// for their parent do not count.
bool GroupLives(pid_t pgid) {
  for (const proc::ProcStat& p : proc::ProcessTable()) {
    if (p.pgrp == pgid && !p.Ended()) return true;
  }
  return false;
}

}  // namespace

void OutputWindow::Append(std::string_view data) {
  if (data.size() >= size_) {
    held_.assign(data.substr(data.size() - size_));
    return;
  }
  held_.append(data);
  // Cut in steps of at least `size_`, so each byte is moved at most once.
  if (held_.size() >= 2 * size_) held_.erase(0, held_.size() - size_);
}

std::string OutputWindow::Take() {
  if (held_.size() > size_) held_.erase(0, held_.size() - size_);
  return std::exchange(held_, std::string());
}

CommandRun RunCommand(const rt::ContextPtr& ctx, const CommandLine& line,
                      const std::vector<std::string>& env) {
  CommandRun run;
  // Nothing starts once the run is over: as if its end had come at once.
  if (ctx->Done()) return run;
  // One pipe for both streams keeps their writes in the order made.
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    run.err = fs::SysError("pipe", errno);
    return run;
  }
  fs::Fd readEnd(ends[0]), writeEnd(ends[1]);
  auto cancel = fs::CancelFd::Watch(ctx);
  if (!cancel) {
    run.err = cancel.error();
    return run;
  }
  proc::Spec spec;
  spec.program = line.empty() ? std::string() : line[0];
  spec.argv = line;
  spec.env = env;
  // Its own group, so that the end of the run reaches whatever it started.
  spec.setpgid = true;
  spec.stdIn = proc::Stream::Null();
  spec.stdOut = proc::Stream::Inherit(writeEnd.Get());
  spec.stdErr = proc::Stream::Inherit(writeEnd.Get());
  auto started = proc::Start(spec);
  writeEnd.Close();
  if (!started) {
    run.err = started.error();
    return run;
  }
  proc::Process& p = *started;

  // How far the end of the run has gone with the command's group.
  enum class Ending { None, Asked, Killed };
  Ending ending = Ending::None;
  OutputWindow output;
  bool exited = false;
  fs::Deadline killAt = fs::Forever(), giveUp = fs::Forever();
  auto killGroup = [&] {
    (void)p.KillGroup(SIGKILL);
    ending = Ending::Killed;
    giveUp = std::chrono::steady_clock::now() + kDrainAfterKill;
  };
  for (;;) {
    if (ending == Ending::Asked && std::chrono::steady_clock::now() >= killAt) killGroup();
    if (exited && (!readEnd || (ending == Ending::Killed && std::chrono::steady_clock::now() >= giveUp))) {
      // Asked to end, the group ends before the answer, also what of it
      // closed the pipe and ignores SIGTERM.
      if (ending != Ending::Asked || !GroupLives(p.Pid())) break;
    }
    pollfd fds[3];
    int what[3];
    nfds_t n = 0;
    if (readEnd) fds[n] = {readEnd.Get(), POLLIN, 0}, what[n++] = 0;
    if (!exited) fds[n] = {p.PidFd(), POLLIN, 0}, what[n++] = 1;
    if (ending == Ending::None) fds[n] = {cancel->Get(), POLLIN, 0}, what[n++] = 2;
    if (::poll(fds, n, fs::PollTimeout(ending == Ending::Asked ? killAt : giveUp)) < 0) {
      if (errno == EINTR) continue;
      run.err = fs::SysError("poll", errno);
      (void)p.KillGroup(SIGKILL);
      (void)p.Wait();
      run.output = output.Take();
      return run;
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (what[i] == 0) {
        char buf[64 * 1024];
        ssize_t got = ::read(readEnd.Get(), buf, sizeof buf);
        if (got > 0)
          output.Append(std::string_view(buf, static_cast<size_t>(got)));
        else if (got == 0 || (errno != EINTR && errno != EAGAIN))
          readEnd.Close();
      } else if (what[i] == 1) {
        auto st = p.Wait();
        if (!st) {
          run.err = st.error();
          run.output = output.Take();
          return run;
        }
        exited = true;
        // Whatever it made of a SIGTERM, the end of the run ended it.
        run.exitCode = ending == Ending::None ? st->ExitCode() : -1;
      } else if (Is(ctx->Err().error(), rt::DeadlineExceeded)) {
        killGroup();
      } else {
        // Told to stop: the command may end in its own way first.
        (void)p.KillGroup(SIGTERM);
        ending = Ending::Asked;
        killAt = std::chrono::steady_clock::now() + kStopGrace;
      }
    }
  }
  run.output = output.Take();
  return run;
}

}  // namespace hv::agentd::elevated
