// The demo on a pseudo-terminal of our own: whichever way it ends, the
// terminal's modes are as they were before, and the alternate screen was
// entered and left.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <string>

#include "base/fs/fd.h"
#include "base/rt/signals.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Private mode 1049 is the alternate screen: "h" at the end switches to it, "l" switches back to
// the normal one.
constexpr std::string_view kEnterAlt = "\x1b[?1049h";
constexpr std::string_view kLeaveAlt = "\x1b[?1049l";

// Compares member by member, so padding or other members of termios cannot make equal modes look
// different.
bool SameModes(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
         std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

// Holds both ends of the terminal. The test's own slave end stays open through the run, so the
// modes can be read before the demo starts and after it has gone.
class PtyRun {
 public:
  PtyRun() {
    int m = -1, s = -1;
    winsize ws{30, 100, 0, 0};
    if (::openpty(&m, &s, nullptr, nullptr, &ws) != 0) ADD_FAILURE() << "openpty: " << std::strerror(errno);
    master_.Reset(m);
    slave_.Reset(s);
    ::fcntl(m, F_SETFD, FD_CLOEXEC);
    ::fcntl(s, F_SETFD, FD_CLOEXEC);
  }

  const termios Modes() const {
    termios t{};
    EXPECT_EQ(::tcgetattr(slave_.Get(), &t), 0);
    return t;
  }

  void Start() {
    // Built before the fork, so the child has nothing left to prepare. These two entries are the
    // demo's whole environment; execve passes on nothing else.
    std::string term = "TERM=xterm-256color";
    std::string lang = "LC_ALL=C.UTF-8";
    char* envp[] = {term.data(), lang.data(), nullptr};
    char* argv[] = {const_cast<char*>(TERMTEST_DEMO), nullptr};
    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    // setsid comes first because only a session leader without a terminal can take one with
    // TIOCSCTTY. The dup2 copies do not carry FD_CLOEXEC, so 0, 1 and 2 survive execve while the
    // two original ends close.
    if (pid_ == 0) {
      hv::rt::ResetSignalsForChild();
      ::setsid();
      ::ioctl(slave_.Get(), TIOCSCTTY, 0);
      ::dup2(slave_.Get(), 0);
      ::dup2(slave_.Get(), 1);
      ::dup2(slave_.Get(), 2);
      ::execve(argv[0], argv, envp);
      ::_exit(127);
    }
  }

  // Reads the terminal's output until it holds `want` (a generous deadline).
  bool ReadUntil(std::string_view want) {
    // Searches all output so far, so text split over two reads is still found, and text that came
    // earlier counts too.
    for (auto end = Clock::now() + 20s; Clock::now() < end;) {
      if (out_.find(want) != std::string::npos) return true;
      ReadSome(100);
    }
    return out_.find(want) != std::string::npos;
  }

  // The exit status, or -1 when it did not end in time.
  int Wait() {
    for (auto end = Clock::now() + 20s; Clock::now() < end;) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // Marks the child as reaped, so the destructor does not signal a pid that may belong to
        // another process by then.
        pid_ = -1;
        // Death by signal is reported as a shell does: SIGTERM (15) gives 143, which cannot pass
        // for the demo's own status 4.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      ReadSome(0);  // keep the output drained, so the program never blocks writing
      std::this_thread::sleep_for(10ms);
    }
    // pid_ is still set here, so the destructor kills and reaps the child.
    return -1;
  }

  ~PtyRun() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  void Type(std::string_view s) { ASSERT_EQ(::write(master_.Get(), s.data(), s.size()), ssize_t(s.size())); }
  pid_t Pid() const { return pid_; }
  const std::string& Output() const { return out_; }

 private:
  void ReadSome(int waitMs) {
    pollfd p{master_.Get(), POLLIN, 0};
    if (::poll(&p, 1, waitMs) > 0) {
      char buf[4096];
      ssize_t n = ::read(master_.Get(), buf, sizeof buf);
      if (n > 0) out_.append(buf, static_cast<size_t>(n));
    }
  }

  hv::fs::Fd master_, slave_;
  pid_t pid_ = -1;
  std::string out_;
};

TEST(TerminalModes, RestoredOnEveryWayOut) {
  struct Case {
    const char* name;
    std::function<void(PtyRun&)> end;
    int status;
  };
  // Each status is the one the demo's main gives for that end: Quit, ErrCancelled through the
  // SIGUSR1 context, and ErrKilled.
  const Case cases[] = {
      {"quit (ctrl+d)", [](PtyRun& r) { r.Type("\x04"); }, 0},
      {"context cancelled", [](PtyRun& r) { ::kill(r.Pid(), SIGUSR1); }, 3},
      {"SIGTERM", [](PtyRun& r) { ::kill(r.Pid(), SIGTERM); }, 4},
  };
  for (const Case& c : cases) {
    PtyRun run;
    termios before = run.Modes();
    run.Start();
    // The prompt shows that the demo is up and drawing; a signal sent before that could hit the
    // child before it had blocked it.
    ASSERT_TRUE(run.ReadUntil("the persona, or /help")) << c.name << ": never drew";
    EXPECT_FALSE(SameModes(before, run.Modes())) << c.name << ": raw mode was not set";
    c.end(run);
    EXPECT_EQ(run.Wait(), c.status) << c.name;
    // Wait can see the exit before the last bytes were read, so the rest is fetched here. The
    // checks below judge the result.
    run.ReadUntil(kLeaveAlt);
    const std::string& out = run.Output();
    size_t entered = out.find(kEnterAlt);
    EXPECT_NE(entered, std::string::npos) << c.name;
    // The search starts at the enter sequence, so only a leave that follows it counts.
    EXPECT_NE(out.find(kLeaveAlt, entered), std::string::npos) << c.name;
    EXPECT_TRUE(SameModes(before, run.Modes())) << c.name;
  }
}

}  // namespace
