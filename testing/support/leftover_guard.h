// For tests that start programs: what the test started is ended and its
// folder removed even when the test itself is killed (SIGKILL, a runner's
// timeout), which no destructor of the test sees. A shell waits on a socket
// whose other end only the test holds; when it ends without the
// test's "done", it kills every process whose command line mentions the
// folder (or another the test named) and every process the test named,
// then removes the folders.
// Header only; never used by a program.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace hv::testsupport {

class LeftoverGuard {
 public:
  // Guards `folder` (absolute, unique to the test). Does nothing when the
  // shell cannot be started.
  explicit LeftoverGuard(const std::string& folder) {
    // A socket rather than a pipe: a write after the shell is gone fails
    // instead of raising SIGPIPE in the test.
    int fds[2];
    if (folder.empty() || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
    // The script never names itself: $$ is left out of the sweep.
    static const char* const kScript =
        "pids=\n"
        "while read -r line; do\n"
        "  [ \"$line\" = done ] && exit 0\n"
        "  case \"$line\" in\n"
        "    /*) set -- \"$@\" \"$line\" ;;\n"
        "    *) pids=\"$pids $line\" ;;\n"
        "  esac\n"
        "done\n"
        "for round in 1 2 3; do\n"
        "  for p in /proc/[0-9]*; do\n"
        "    [ \"${p#/proc/}\" = $$ ] && continue\n"
        "    args=$(tr '\\000' ' ' <\"$p/cmdline\" 2>/dev/null)\n"
        "    for f in \"$@\"; do\n"
        "      case \"$args\" in\n"
        "        *\"$f\"*) kill -KILL \"${p#/proc/}\" 2>/dev/null ;;\n"
        "      esac\n"
        "    done\n"
        "  done\n"
        "done\n"
        "[ -n \"$pids\" ] && kill -KILL $pids 2>/dev/null\n"
        "rm -rf -- \"$@\"\n";
    const pid_t pid = ::fork();
    if (pid == 0) {
      // Only async-signal-safe calls between fork and exec.
      ::dup2(fds[0], STDIN_FILENO);
      const int null = ::open("/dev/null", O_WRONLY);
      if (null >= 0) {
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
      }
      // Its own group: a signal to the test's group leaves it standing.
      ::setpgid(0, 0);
      ::execl("/bin/sh", "sh", "-c", kScript, "sh", folder.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[0]);
    if (pid < 0) {
      ::close(fds[1]);
      return;
    }
    pid_ = pid;
    fd_ = fds[1];
  }
  // The test ended on its own: the shell leaves everything as it is.
  ~LeftoverGuard() {
    if (fd_ < 0) return;
    Say("done\n");
    ::close(fd_);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  LeftoverGuard(const LeftoverGuard&) = delete;
  LeftoverGuard& operator=(const LeftoverGuard&) = delete;

  // A process whose command line may not mention the folder (a double
  // started by path elsewhere), killed too if the test dies.
  void Watch(pid_t pid) {
    if (fd_ >= 0 && pid > 0) Say(std::to_string(pid) + "\n");
  }
  // Another folder (absolute, one line) that a program under test made
  // elsewhere: swept and removed like the first if the test dies.
  void WatchFolder(const std::string& folder) {
    if (fd_ >= 0 && folder.starts_with('/') && folder.find('\n') == std::string::npos) Say(folder + "\n");
  }

 private:
  void Say(const std::string& line) const {
    for (size_t off = 0; off < line.size();) {
      ssize_t n = ::send(fd_, line.data() + off, line.size() - off, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }

  pid_t pid_ = -1;
  int fd_ = -1;
};

}  // namespace hv::testsupport
