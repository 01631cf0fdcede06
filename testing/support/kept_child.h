// For tests: a child process that makes something only a process can hold
// (a lock, an open file, a folder made as another user) and keeps it until
// the test lets it go. Header only; never used by a program.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>

namespace hv::testsupport {

class KeptChild {
 public:
  // Forks a child that becomes `uid` (its group too, with no others) when
  // one is given, runs `make` and keeps what it made until End. `make`
  // makes async-signal-safe calls only (the test may run threads) and
  // answers true when they all worked.
  template <class Make>
  explicit KeptChild(Make make, std::optional<uid_t> uid = std::nullopt) {
    int ready[2];
    int release[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    if (::pipe2(release, O_CLOEXEC) != 0) {
      ::close(ready[0]);
      ::close(ready[1]);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(release[1]);
      const bool became =
          !uid || (::setgroups(0, nullptr) == 0 && ::setgid(*uid) == 0 && ::setuid(*uid) == 0);
      char ok = became && make() ? 'y' : 'n';
      (void)!::write(ready[1], &ok, 1);
      (void)!::read(release[0], &ok, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    char ok = 'n';
    made_ = pid_ > 0 && ::read(ready[0], &ok, 1) == 1 && ok == 'y';
    ::close(ready[0]);
  }
  KeptChild(const KeptChild&) = delete;
  KeptChild& operator=(const KeptChild&) = delete;
  ~KeptChild() { End(); }

  // Whether the child made what it was asked to.
  bool Made() const { return made_; }
  pid_t Pid() const { return pid_; }
  // Lets go of what it made: the child's read ends with the pipe, it exits
  // and is reaped, so that its id names no process from here on (until
  // the system gives it to another).
  void End() {
    if (release_ >= 0) ::close(release_);
    release_ = -1;
    if (pid_ > 0 && !reaped_) ::waitpid(pid_, nullptr, 0);
    reaped_ = true;
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool made_ = false;
  bool reaped_ = false;
};

}  // namespace hv::testsupport
