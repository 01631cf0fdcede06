// Run: one child with the secrets in its environment.
#include "tools/havelo-cli/internal/run/run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <istream>
#include <memory>
#include <ostream>

#include "base/fmt/fmt.h"
#include "base/fs/fs.h"
#include "base/proc/proc.h"
#include "tools/havelo-cli/internal/run/forward.h"

extern char** environ;

namespace hv::cli::run {
namespace {

constexpr size_t kChunk = 64 << 10;
// The child's output is read in larger pieces from a larger pipe: each
// read is one poll and one pass of the masker, and with the default 64 KiB
// pipe those, not the masking, were most of a masked run's time.
constexpr size_t kOutputChunk = 256 << 10;
constexpr int kOutputPipe = 1 << 20;

std::string KeyOf(std::string_view entry) { return std::string(entry.substr(0, entry.find('='))); }

std::vector<std::string> ProcessEnv() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

Result<std::pair<fs::Fd, fs::Fd>> Pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fs::SysError("pipe", errno);
  return std::make_pair(fs::Fd(fds[0]), fs::Fd(fds[1]));
}

// One output pipe of the child and where its bytes go.
struct Output {
  fs::Fd fd;
  secrets::Writer* to = nullptr;

  // Reads what is there; closes at the end, on error, or when the writer
  // fails (the child then finds its output closed).
  void Copy() {
    if (!buf) buf = std::make_unique<char[]>(kOutputChunk);
    ssize_t n = ::read(fd.Get(), buf.get(), kOutputChunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n <= 0 || !to->Write(std::string_view(buf.get(), static_cast<size_t>(n)))) fd.Close();
  }

  std::unique_ptr<char[]> buf;
};

// The child's standard input fed from a stream of ours.
struct Feed {
  fs::Fd fd;
  std::istream* from = nullptr;
  std::string buf;
  size_t off = 0;

  void Copy() {
    if (off == buf.size()) {
      buf.resize(kChunk);
      from->read(buf.data(), static_cast<std::streamsize>(buf.size()));
      buf.resize(static_cast<size_t>(from->gcount()));
      off = 0;
      if (buf.empty()) {
        fd.Close();
        return;
      }
    }
    ssize_t n = ::write(fd.Get(), buf.data() + off, buf.size() - off);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n < 0) {
      fd.Close();  // the child stopped reading
      return;
    }
    off += static_cast<size_t>(n);
  }
};

// The plumbing of one run, set up before the child starts.
struct Plumbing {
  proc::Spec spec;
  std::vector<std::unique_ptr<secrets::Masker>> maskers;  // in the order made
  Output outputs[2];
  Feed feed;
  // The child's ends, closed once it has started.
  std::vector<fs::Fd> childEnds;
};

FileWriter& ClientStdout() {
  static FileWriter w(1);
  return w;
}
FileWriter& ClientStderr() {
  static FileWriter w(2);
  return w;
}

Status SetUpStreams(const RunOptions& o, Plumbing& p) {
  // Standard input.
  Input in = o.Stdin.value_or(Input{0, nullptr});
  if (in.fd >= 0) {
    p.spec.stdIn = proc::Stream::Inherit(in.fd);
  } else if (in.stream != nullptr) {
    auto [r, w] = HV_TRY(Pipe());
    p.spec.stdIn = proc::Stream::Inherit(r.Get());
    p.childEnds.push_back(std::move(r));
    p.feed = Feed{std::move(w), in.stream, {}, 0};
  } else {
    p.spec.stdIn = proc::Stream::Null();
  }

  // Standard output and error.
  secrets::Writer* out = o.Stdout != nullptr ? o.Stdout : &ClientStdout();
  secrets::Writer* err = o.Stderr != nullptr ? o.Stderr : &ClientStderr();
  std::vector<std::string> values;
  for (const auto& [name, value] : o.Env) values.push_back(value);
  const bool shared = out == err;
  secrets::Writer* targets[2] = {out, err};
  proc::Stream* streams[2] = {&p.spec.stdOut, &p.spec.stdErr};
  for (int i = 0; i < 2; ++i) {
    if (!o.Mask && targets[i]->Fd() >= 0) {
      *streams[i] = proc::Stream::Inherit(targets[i]->Fd());
      continue;
    }
    if (i == 1 && shared) {
      *streams[1] = *streams[0];
      continue;
    }
    secrets::Writer* to = targets[i];
    if (o.Mask) {
      p.maskers.push_back(secrets::NewMasker(*targets[i], values));
      to = p.maskers.back().get();
      // Masked output leaves in the large pieces it was read in; a pipe
      // of ours that holds one lets a write end without waiting on the
      // reader each time. Best effort, as for the child's pipes.
      if (const int fd = targets[i]->Fd(); fd >= 0) (void)::fcntl(fd, F_SETPIPE_SZ, kOutputPipe);
    }
    auto [r, w] = HV_TRY(Pipe());
    // Best effort: the system may hold pipes to a smaller size.
    (void)::fcntl(r.Get(), F_SETPIPE_SZ, kOutputPipe);
    *streams[i] = proc::Stream::Inherit(w.Get());
    p.childEnds.push_back(std::move(w));
    (void)fs::SetNonBlocking(r.Get(), true);
    p.outputs[i] = Output{std::move(r), to, nullptr};
  }
  if (p.feed.fd) (void)fs::SetNonBlocking(p.feed.fd.Get(), true);
  return Ok();
}

// Copies the child's output until it has ended and its pipes are done,
// interrupting it when ctx ends. Answers how it ended.
Result<proc::ExitState> Supervise(proc::Process& child, Plumbing& p, const fs::CancelFd& cancel,
                                  std::chrono::nanoseconds killAfter) {
  using Clock = std::chrono::steady_clock;
  bool exited = false, cancelSeen = false, killed = false;
  fs::Deadline killAt = fs::Forever();    // SIGKILL unless it has exited
  fs::Deadline pipesEnd = fs::Forever();  // stop waiting for output
  auto closeOutputs = [&] {
    for (auto& o : p.outputs) o.fd.Close();
  };
  for (;;) {
    if (exited && !p.outputs[0].fd && !p.outputs[1].fd) break;
    const auto now = Clock::now();
    if (!exited && !killed && now >= killAt) {
      (void)child.Signal(SIGKILL);
      killed = true;
      closeOutputs();
    }
    if (exited && now >= pipesEnd) {
      closeOutputs();
      break;
    }
    pollfd fds[5];
    int what[5];
    nfds_t n = 0;
    auto add = [&](int fd, short events, int w) {
      fds[n] = {fd, events, 0};
      what[n++] = w;
    };
    for (int i = 0; i < 2; ++i) {
      if (p.outputs[i].fd) add(p.outputs[i].fd.Get(), POLLIN, i);
    }
    if (p.feed.fd) add(p.feed.fd.Get(), POLLOUT, 2);
    if (!exited) add(child.PidFd(), POLLIN, 3);
    if (!cancelSeen) add(cancel.Get(), POLLIN, 4);
    fs::Deadline next = exited ? pipesEnd : (killed ? fs::Forever() : killAt);
    int ready = ::poll(fds, n, fs::PollTimeout(next));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return fs::SysError("poll", errno);
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      switch (what[i]) {
        case 0:
        case 1: p.outputs[what[i]].Copy(); break;
        case 2: p.feed.Copy(); break;
        case 3: {
          auto st = child.WaitFor(std::chrono::nanoseconds(0));
          if (!st && Is(st.error(), rt::DeadlineExceeded)) break;
          if (!st) return st.error();
          exited = true;
          p.feed.fd.Close();
          if (pipesEnd == fs::Forever()) pipesEnd = Clock::now() + killAfter;
          break;
        }
        case 4:
          cancelSeen = true;
          if (!exited) {
            if (!child.Signal(SIGINT)) (void)child.Signal(SIGKILL);
            killAt = Clock::now() + killAfter;
          }
          if (pipesEnd == fs::Forever()) pipesEnd = Clock::now() + killAfter;
          break;
      }
    }
  }
  return child.Wait();
}

}  // namespace

Status FileWriter::Write(std::string_view data) {
  return fs::WriteAll(fd_, data, Sprintf("/dev/fd/%d", fd_));
}

Status StreamWriter::Write(std::string_view data) {
  out_.write(data.data(), static_cast<std::streamsize>(data.size()));
  out_.flush();
  if (!out_) return hv::New("write: output stream failed");
  return Ok();
}

std::vector<std::string> Environ(const std::vector<std::string>& base,
                                 const std::map<std::string, std::string>& vars) {
  std::vector<std::string> out;
  for (const auto& entry : base) {
    if (vars.count(KeyOf(entry)) == 0) out.push_back(entry);
  }
  for (const auto& [key, value] : vars) out.push_back(key + "=" + value);
  return out;
}

int exitStatus(const Ended& ended) { return ended.exited ? ended.status : 128 + ended.status; }

Outcome Run(const rt::ContextPtr& ctx, const RunOptions& o) {
  if (o.Argv.empty()) {
    return {2, hv::New("nothing to run: havelo run [--secrets A,B] -- <command> [args...]")};
  }
  auto path = proc::LookPath(o.Argv.front());
  if (!path) return {127, Errorf("%s: command not found", o.Argv.front())};

  Plumbing p;
  p.spec.program = *path;
  p.spec.argv = o.Argv;
  p.spec.env = Environ(o.BaseEnv ? *o.BaseEnv : ProcessEnv(), o.Env);
  p.spec.dir = o.Dir;
  p.spec.keepFds = o.KeepFds;
  if (auto st = SetUpStreams(o, p); !st) return {126, st.error()};
  auto cancel = fs::CancelFd::Watch(ctx);
  if (!cancel) return {126, cancel.error()};

  Forwarder forward;
  if (!o.NoForward) {
    if (auto st = forward.Register(); !st) return {126, st.error()};
  }
  Result<proc::Process> started =
      ctx->Done() ? Result<proc::Process>(ctx->Err().error()) : proc::Start(p.spec);
  p.childEnds.clear();
  if (!started) {
    forward.Abandon();
    return {126, started.error()};
  }
  proc::Process& child = *started;
  if (!o.NoForward) {
    if (auto st = forward.Attach(child); !st) {
      // Without forwarding the child must not outlive the client unseen.
      (void)child.Signal(SIGKILL);
      (void)child.Wait();
      forward.Abandon();
      return {1, st.error()};
    }
  }

  auto state = Supervise(child, p, *cancel, o.KillAfter);
  forward.Stop();
  for (auto& m : p.maskers) (void)m->Flush();
  if (!state) {
    auto known = child.State();
    if (!known) return {1, state.error()};
    state = *known;
  }
  return {exitStatus(Ended{state->exited, state->status}), std::nullopt};
}

}  // namespace hv::cli::run
