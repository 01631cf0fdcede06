// The program: the browser's connection on standard input and output, and
// the state watcher beside it.
#include <unistd.h>

#include <cerrno>
#include <string>

#include "apps/desktop/agent/internal/nativepair/host.h"
#include "base/fs/fs.h"
#include "base/fs/wait.h"
#include "base/rt/task_group.h"
#include "config/settings.h"

namespace hv::agentd::nativepair {
namespace {

// What reading gives once the watcher has ended the connection.
const Sentinel ErrInputClosed{"read /dev/stdin: file already closed"};

// Standard input as the connection reads it. Closing fd 0 would not wake
// a read blocked on it, so the watcher ends the connection through
// `ended` and every read waits on both.
class InputReader final : public Reader {
 public:
  InputReader(int fd, fs::CancelFd ended) : fd_(fd), ended_(std::move(ended)) {}

  Result<size_t> Read(char* buf, size_t n) override {
    for (;;) {
      auto ready = HV_TRY(fs::WaitFd(fd_, POLLIN, ended_.Get(), fs::Forever()));
      if (ready == fs::Ready::Canceled) return AfterEnd();
      auto got = fs::Read(fd_, buf, n, "/dev/stdin");
      if (got || fs::ErrnoOf(got.error()) != EAGAIN) return got;
    }
  }

 private:
  // Nothing more is read once the connection has ended; only a browser
  // that had already closed its end still ends cleanly.
  Result<size_t> AfterEnd() {
    auto ready = fs::WaitFd(fd_, POLLIN, -1, std::chrono::steady_clock::now());
    char probe;
    if (ready && *ready == fs::Ready::Fd) {
      auto got = fs::Read(fd_, &probe, 1, "/dev/stdin");
      if (got && *got == 0) return size_t{0};
    }
    return ErrInputClosed;
  }

  int fd_;
  fs::CancelFd ended_;
};

class OutputWriter final : public Writer {
 public:
  explicit OutputWriter(int fd) : fd_(fd) {}
  Result<size_t> Write(const char* buf, size_t n) override {
    for (;;) {
      ssize_t k = ::write(fd_, buf, n);
      if (k >= 0) return static_cast<size_t>(k);
      if (errno != EINTR) return fs::PathErr("write", "/dev/stdout", errno);
    }
  }

 private:
  int fd_;
};

}  // namespace

Result<std::string> ProgramFolder() {
  const std::string exe = HV_TRY(fs::ReadLink("/proc/self/exe"));
  size_t slash = exe.rfind('/');
  if (slash == std::string::npos) return fs::PathErr("readlink", "/proc/self/exe", ENOENT);
  return slash == 0 ? std::string("/") : exe.substr(0, slash);
}

Status Run(const std::vector<std::string>& args) {
  if (args.size() == 1 && args[0] == "--version") {
    return fs::WriteAll(STDOUT_FILENO, std::string(settings::kVersion) + "\n", "/dev/stdout");
  }
  if (args.empty() || args.size() > 3) return ErrRefused;
  const std::string folder = HV_TRY(ProgramFolder());

  auto [ended, endConnection] = rt::WithCancel(rt::Background());
  auto [stopped, stopWatcher] = rt::WithCancel(rt::Background());
  InputReader in(STDIN_FILENO, HV_TRY(fs::CancelFd::Watch(ended)));
  OutputWriter out(STDOUT_FILENO);

  // The watcher reads the state on its own, through a backend of its own.
  DesktopBackend watched(folder);
  rt::TaskGroup tasks;
  HV_TRY(tasks.Spawn("state-watcher", [&, stopped = stopped, end = endConnection] {
    Watch(stopped, WatchOptions{&watched, nullptr, Limits{}.watchPeriod}, end);
  }));

  DesktopBackend backend(folder);
  // A successful stop ends the connection the way the watcher does; the
  // watcher alone would miss a pairing prepared and stopped between two of
  // its readings.
  Status result =
      Serve(in, out, ServeOptions{args[0], settings::kBrowserExtensionID, &backend, nullptr, endConnection});
  stopWatcher();
  tasks.Join();
  return result;
}

}  // namespace hv::agentd::nativepair
