// For root tests: shell text run in a mount namespace of its own, so that a
// test may bind folders of its own over system ones (/etc, /var/lib) and
// the programs it runs there see those, while the machine's stay untouched.
// Header only; never used by a program.
#pragma once

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

namespace hv::testsupport {

// The first lines of every namespaced script: stop at the first failure,
// and keep every mount made after them out of the machine's namespace.
inline constexpr const char* kPrivateMounts =
    "set -e\n"
    "mount --make-rprivate /\n";

// Why this process cannot run a namespaced script (not root, or
// unshare(CLONE_NEWNS) refused, as in some containers); none when it can.
inline std::optional<std::string> WhyNoMountNamespace() {
  if (::geteuid() != 0) return "needs root";
  // Tried in a child: the test process keeps its own namespace.
  const pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) ::_exit(::unshare(CLONE_NEWNS) == 0 ? 0 : 1);
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return "unshare(CLONE_NEWNS) is refused here";
  }
  return std::nullopt;
}

// The program and its arguments that run `script` (beginning with
// kPrivateMounts) under /bin/sh in a new mount namespace, with `args` as
// $1, $2 and so on.
inline std::vector<std::string> InMountNamespace(const std::string& script,
                                                 const std::vector<std::string>& args = {}) {
  std::vector<std::string> argv{"/usr/bin/unshare", "-m", "/bin/sh", "-c", script, "sh"};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

}  // namespace hv::testsupport
