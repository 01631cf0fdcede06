#include "base/proc/proc.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/fs/fs.h"
#include "base/rt/context.h"
#include "base/rt/sync.h"
#include "base/rt/timer.h"
#include "testing/support/kept_child.h"
#include "testing/support/temp_dir.h"

namespace hv::proc {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;
using testsupport::TempDir;

// Writes a file with the given mode into `dir`; returns its path.
std::string WriteFile(const TempDir& dir, const std::string& name, const std::string& body,
                      mode_t mode) {
  std::string p = dir.Path() + "/" + name;
  std::ofstream(p) << body;
  ::chmod(p.c_str(), mode);
  return p;
}

// True once `pid` has ended (gone, or a zombie nobody reaps).
bool Gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

bool GoneWithin(pid_t pid, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!Gone(pid)) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// How a forked child of the test ended: its exit code, or -1 when it was
// not reaped or ended by a signal.
int ExitCodeOf(pid_t child) {
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

Spec Sh(const std::string& script) {
  Spec s;
  s.program = "/bin/sh";
  s.argv = {"sh", "-c", script};
  return s;
}

RunResult MustRun(Spec spec, std::string_view in = {}, RunLimits limits = {},
                  rt::ContextPtr ctx = rt::Background()) {
  auto r = proc::Run(ctx, std::move(spec), in, limits);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
  return r ? *r : RunResult{};
}

// Reads everything from `fd` until end of file (or EIO, as a pty master
// reports a closed terminal).
std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

TEST(LookPath, FindsAndRefuses) {
  TempDir dir;
  WriteFile(dir, "tool", "#!/bin/sh\n", 0755);
  WriteFile(dir, "plain", "data", 0644);
  stdfs::create_directory(dir.Path() + "/sub");
  // The same folder written relative to where we stand.
  std::string rel = stdfs::relative(dir.Path(), stdfs::current_path()).string();
  ASSERT_NE(rel[0], '/');

  struct Case {
    std::string file, pathList, want, wantErr;
  };
  const Case cases[] = {
      {"tool", "/nonexistent:" + dir.Path(), dir.Path() + "/tool", ""},
      {"tool", dir.Path() + "/", dir.Path() + "/tool", ""},
      {"plain", dir.Path(), "", R"(exec: "plain": executable file not found in $PATH)"},
      {"sub", dir.Path(), "", R"(exec: "sub": executable file not found in $PATH)"},
      {"tool", "", "", R"(exec: "tool": executable file not found in $PATH)"},
      {"tool", rel, "",
       R"(exec: "tool": cannot run executable found relative to current directory)"},
      {dir.Path() + "/tool", "", dir.Path() + "/tool", ""},
      {dir.Path() + "/missing", "", "",
       "exec: \"" + dir.Path() + "/missing\": stat " + dir.Path() +
           "/missing: no such file or directory"},
      {dir.Path() + "/plain", "", "", "exec: \"" + dir.Path() + "/plain\": permission denied"},
      {dir.Path() + "/sub", "", "", "exec: \"" + dir.Path() + "/sub\": is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + " in " + c.pathList);
    auto got = LookPathIn(c.file, c.pathList);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().Message(), c.wantErr);
    }
  }
  EXPECT_TRUE(Is(LookPathIn("nope", dir.Path()).error(), ErrNotFound));
  EXPECT_TRUE(Is(LookPathIn("tool", rel).error(), ErrDot));
}

TEST(Env, DedupKeepsLastValueAtFirstPlace) {
  struct Case {
    std::vector<std::string> in, want;
  };
  const Case cases[] = {
      {{}, {}},
      {{"A=1", "B=2", "A=3"}, {"A=3", "B=2"}},
      {{"A=1", "A=", "B=x=y", "B=z"}, {"A=", "B=z"}},
      {{"NOEQ", "A=1", "NOEQ"}, {"NOEQ", "A=1", "NOEQ"}},
      {{"=x", "a=1", "A=2", "=y"}, {"=y", "a=1", "A=2"}},
  };
  for (const Case& c : cases) EXPECT_EQ(DedupEnv(c.in), c.want);
}

TEST(Env, ChildSeesExactlyItsEnvironment) {
  Spec s;
  s.program = "/usr/bin/env";
  s.env = {"B=1", "A=2", "B=3"};
  EXPECT_EQ(MustRun(s).stdOut, "B=3\nA=2\n");

  s.env.clear();
  EXPECT_EQ(MustRun(s).stdOut, "");

  // Inherited, with our entries laid over it.
  ::setenv("HV_PROC_TEST_VAR", "parent", 1);
  s.inheritEnv = true;
  s.env = {"HV_PROC_TEST_VAR=child"};
  std::string out = MustRun(s).stdOut;
  EXPECT_NE(out.find("HV_PROC_TEST_VAR=child\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("HV_PROC_TEST_VAR=parent"), std::string::npos) << out;
  EXPECT_NE(out.find("PATH="), std::string::npos);
  ::unsetenv("HV_PROC_TEST_VAR");
}

TEST(ExitState, GoTexts) {
  struct Case {
    std::string script;
    std::string text;
    int code;
  };
  const Case cases[] = {
      {"exit 0", "exit status 0", 0},
      {"exit 3", "exit status 3", 3},
      {"kill -TERM $$", "signal: terminated", -1},
      {"kill -KILL $$", "signal: killed", -1},
      {"kill -INT $$", "signal: interrupt", -1},
      {"kill -HUP $$", "signal: hangup", -1},
      {"kill -SEGV $$", "signal: segmentation fault", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    Spec s = Sh(c.script);
    s.rlimits = {{RLIMIT_CORE, 0, 0}};  // no core files, so no "(core dumped)"
    RunResult r = MustRun(s);
    EXPECT_EQ(r.state.String(), c.text);
    EXPECT_EQ(r.state.ExitCode(), c.code);
    EXPECT_EQ(r.state.Success(), c.code == 0);
  }
  EXPECT_EQ((ExitState{false, SIGABRT, true}).String(), "signal: aborted (core dumped)");
  EXPECT_EQ((ExitState{false, 40, false}).String(), "signal: signal 40");
  EXPECT_EQ(SignalName(SIGUSR1), "user defined signal 1");
}

TEST(Start, ReportsWhyTheChildCouldNotRun) {
  TempDir dir;
  std::string plain = WriteFile(dir, "plain", "data", 0644);
  std::string noInterp = WriteFile(dir, "badinterp", "#!/nonexistent/interp\n", 0755);
  struct Case {
    Spec spec;
    std::string want;
  };
  Spec missing;
  missing.program = dir.Path() + "/missing";
  Spec notExec;
  notExec.program = plain;
  Spec badInterp;
  badInterp.program = noInterp;
  Spec badDir = Sh("true");
  badDir.dir = dir.Path() + "/nodir";
  Spec notInPath;
  notInPath.program = "hv-no-such-program";
  Spec nulArg = Sh("true");
  nulArg.argv.push_back(std::string("a\0b", 3));
  const Case cases[] = {
      {missing, "fork/exec " + dir.Path() + "/missing: no such file or directory"},
      {notExec, "fork/exec " + plain + ": permission denied"},
      {badInterp, "fork/exec " + noInterp + ": no such file or directory"},
      {badDir, "chdir " + dir.Path() + "/nodir: no such file or directory"},
      {notInPath, R"(exec: "hv-no-such-program": executable file not found in $PATH)"},
      {nulArg, "fork/exec /bin/sh: invalid argument"},
  };
  for (const Case& c : cases) {
    auto p = Start(c.spec);
    ASSERT_FALSE(p.has_value()) << c.want;
    EXPECT_EQ(p.error().Message(), c.want);
  }
  auto p = Start(missing);
  EXPECT_EQ(fs::ErrnoOf(p.error()), ENOENT);
  EXPECT_TRUE(fs::IsNotExist(p.error()));
}

TEST(Start, ArgvDirAndExtraDescriptors) {
  TempDir dir;
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  fs::Fd readEnd(fds[0]), writeEnd(fds[1]);

  // argv[0] is ours to choose; fd 3 is the extra descriptor (and stdout,
  // inherited, is the same pipe); the working folder is `dir`.
  Spec s = Sh("printf '%s|' \"$(tr '\\0' ' ' < /proc/$$/cmdline)\" \"$(pwd)\" >&3; echo end");
  s.argv[0] = "custom-zero";
  s.dir = dir.Path();
  s.extraFds = {writeEnd.Get()};
  s.stdOut = Stream::Inherit(writeEnd.Get());
  auto p = Start(s);
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  writeEnd.Close();
  std::string out = ReadAll(readEnd.Get());
  auto st = p->Wait();
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->Success()) << st->String();
  EXPECT_EQ(out, "custom-zero -c " + s.argv[2] + " |" + stdfs::canonical(dir.Path()).string() + "|end\n");
}

// Descriptors given to the child may be each other's slots: slot k takes
// another pipe's end while our k is the source of slot k+1, so k must be
// read before it is overwritten; and a descriptor that is already in its
// slot must lose its close-on-exec flag.
TEST(Start, ExtraDescriptorsThatAreEachOthersSlots) {
  int a[2], b[2];
  ASSERT_EQ(::pipe2(a, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(b, O_CLOEXEC), 0);
  fs::Fd aRead(a[0]), aWrite(a[1]), bRead(b[0]), bWrite(b[1]);
  const int k = aWrite.Get(), own = bWrite.Get();
  ASSERT_GE(k, 3);
  ASSERT_GT(own, k + 1);
  ASSERT_LT(own, 60);
  // Through /proc: a shell's own redirections stop at descriptor 9.
  auto echo = [](const std::string& text, int fd) {
    return "echo " + text + " >/proc/self/fd/" + std::to_string(fd) + " && ";
  };
  Spec s = Sh(echo("to-b", k) + echo("to-a", k + 1) + echo("own", own) + "true");
  // Slot k is b's write end, slot k+1 a's, slot `own` b's own; the rest
  // are fillers.
  s.extraFds.assign(static_cast<size_t>(own - 2), bRead.Get());
  s.extraFds[static_cast<size_t>(k - 3)] = bWrite.Get();
  s.extraFds[static_cast<size_t>(k + 1 - 3)] = aWrite.Get();
  s.extraFds[static_cast<size_t>(own - 3)] = bWrite.Get();
  auto p = Start(s);
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  aWrite.Close();
  bWrite.Close();
  EXPECT_EQ(ReadAll(aRead.Get()), "to-a\n");
  EXPECT_EQ(ReadAll(bRead.Get()), "to-b\nown\n");
  auto st = p->Wait();
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->Success()) << st->String();
}

// The child holds what it was given and nothing else, whatever we hold
// without close-on-exec: a socket a library made, a file and a pipe end
// we were started with.
TEST(Start, ChildHoldsOnlyWhatItIsGiven) {
  TempDir dir("hv-proc");
  int pair[2], toChild[2], fromChild[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  ASSERT_EQ(::pipe2(toChild, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(fromChild, O_CLOEXEC), 0);
  fs::Fd sockA(pair[0]), sockB(pair[1]), inRead(toChild[0]), inWrite(toChild[1]);
  fs::Fd outRead(fromChild[0]), outWrite(fromChild[1]);
  fs::Fd leaked(::open(WriteFile(dir, "leaked", "", 0600).c_str(), O_RDONLY));
  // Above every number the child is given, too.
  fs::Fd leakedHigh(::fcntl(leaked.Get(), F_DUPFD, 100));
  fs::Fd given(::open(WriteFile(dir, "given", "", 0600).c_str(), O_RDONLY | O_CLOEXEC));
  // Kept at its own number, as a wrapper passes on what it was started with.
  fs::Fd kept(::fcntl(given.Get(), F_DUPFD, 40));
  ASSERT_TRUE(leaked.Valid() && leakedHigh.Get() >= 100 && given.Valid() && kept.Get() == 40);

  Spec s;
  s.program = "/bin/cat";
  s.stdIn = Stream::Inherit(inRead.Get());
  s.stdOut = Stream::Inherit(outWrite.Get());
  s.extraFds = {given.Get()};
  s.keepFds = {kept.Get()};
  auto p = Start(s);
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  inRead.Close();
  outWrite.Close();
  // Once a line has come back, cat is in its loop and opens nothing more.
  ASSERT_EQ(::write(inWrite.Get(), "x\n", 2), 2);
  char echo[2];
  ASSERT_EQ(::read(outRead.Get(), echo, 2), 2);

  std::vector<std::string> held;
  for (const auto& e : stdfs::directory_iterator("/proc/" + std::to_string(p->Pid()) + "/fd")) {
    std::error_code ec;
    held.push_back(e.path().filename().string() + " " + stdfs::read_symlink(e.path(), ec).string());
  }
  std::sort(held.begin(), held.end());
  auto pipe = [](const fs::Fd& end) {
    struct stat st {};
    ::fstat(end.Get(), &st);
    return "pipe:[" + std::to_string(st.st_ino) + "]";
  };
  const std::string givenPath = stdfs::canonical(dir.Path() + "/given").string();
  EXPECT_EQ(held, (std::vector<std::string>{"0 " + pipe(inWrite), "1 " + pipe(outRead), "2 /dev/null",
                                            "3 " + givenPath, "40 " + givenPath}));
  inWrite.Close();
  auto st = p->Wait();
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->Success()) << st->String();
}

// The same without close_range, as on a kernel before 5.9 or under a
// filter that refuses it: what /proc/self/fd lists is closed one by one.
TEST(Start, ChildHoldsOnlyWhatItIsGivenWithoutCloseRange) {
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  fs::Fd outRead(out[0]), outWrite(out[1]);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_close_range, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog prog{static_cast<unsigned short>(std::size(filter)), filter};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) {
      ::_exit(2);
    }
    if (::syscall(SYS_close_range, 1000, 1000, 0) == 0 || errno != ENOSYS) ::_exit(3);
    if (::fcntl(outWrite.Get(), F_DUPFD, 100) < 0) ::_exit(4);  // left open, not close-on-exec
    Spec s = Sh("ls /proc/$$/fd; :");
    s.stdOut = Stream::Inherit(outWrite.Get());
    auto p = Start(s);
    auto st = p ? p->Wait() : Result<ExitState>(p.error());
    ::_exit(st && st->Success() ? 0 : 5);
  }
  outWrite.Close();
  EXPECT_EQ(ReadAll(outRead.Get()), "0\n1\n2\n");
  EXPECT_EQ(ExitCodeOf(child), 0);
}

// Descriptors kept at their own numbers are checked before the start.
TEST(Start, RefusesKeptDescriptorsItCannotGive) {
  TempDir dir("hv-proc");
  fs::Fd file(::open(WriteFile(dir, "f", "", 0600).c_str(), O_RDONLY | O_CLOEXEC));
  fs::Fd high(::fcntl(file.Get(), F_DUPFD_CLOEXEC, 50));
  ASSERT_TRUE(file.Valid() && high.Get() == 50);
  const int closed = 60;
  ASSERT_LT(::fcntl(closed, F_GETFD), 0);
  const struct {
    const char* name;
    std::vector<int> extra, keep;
    std::string err;
  } cases[] = {
      {"a standard stream's number", {}, {1}, "kept descriptor: invalid argument"},
      {"a number an extra descriptor fills",
       {file.Get(), file.Get()},
       {4},
       "kept descriptor: invalid argument"},
      {"a descriptor that is not open", {}, {closed}, "kept descriptor: bad file descriptor"},
      {"the same number twice", {}, {50, 50}, "kept descriptor: invalid argument"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Spec s = Sh("true");
    s.extraFds = c.extra;
    s.keepFds = c.keep;
    auto p = Start(s);
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().Message(), c.err);
  }
}

TEST(Start, ChildGetsItsLimits) {
  Spec s = Sh("ulimit -Sn; ulimit -Hn");
  s.rlimits = {{RLIMIT_NOFILE, 37, 38}};
  EXPECT_EQ(MustRun(s).stdOut, "37\n38\n");
}

void CountSignal(int) {}

TEST(Start, ChildGetsDefaultSignalState) {
  // Our programs ignore SIGPIPE and block signals on most threads; the
  // child gets neither, and a handler of ours is gone. Another ignored
  // signal (as a shell's `&` ignores SIGINT and SIGQUIT, and nohup SIGHUP)
  // stays ignored, as nohup expects, unless the child is to start as a
  // login would start it.
  auto bit = [](int sig) { return 1ull << (sig - 1); };
  const uint64_t inherited = bit(SIGINT) | bit(SIGQUIT) | bit(SIGHUP);
  struct Case {
    bool defaultSignals;
    uint64_t ignored;
  } cases[] = {{false, inherited}, {true, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.defaultSignals ? "default signals" : "inherited signals");
    Spec s;
    s.program = "/bin/grep";
    s.argv = {"grep", "-E", "^Sig(Blk|Ign|Cgt)", "/proc/self/status"};
    s.defaultSignals = c.defaultSignals;
    sigset_t block, oldMask;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR2);
    ::pthread_sigmask(SIG_BLOCK, &block, &oldMask);
    std::vector<std::pair<int, sighandler_t>> saved;
    for (int sig : {SIGPIPE, SIGHUP, SIGINT, SIGQUIT}) saved.emplace_back(sig, ::signal(sig, SIG_IGN));
    saved.emplace_back(SIGUSR1, ::signal(SIGUSR1, CountSignal));
    auto r = proc::Run(rt::Background(), s, {});
    for (auto it = saved.rbegin(); it != saved.rend(); ++it) ::signal(it->first, it->second);
    ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    ASSERT_TRUE(r.has_value());
    const std::string& out = r->stdOut;
    auto mask = [&](std::string_view name) {
      size_t at = out.find(std::string(name) + ":\t");
      return at == std::string::npos ? ~0ull : std::stoull(out.substr(at + name.size() + 2, 16), nullptr, 16);
    };
    EXPECT_EQ(mask("SigBlk"), 0u) << out;
    EXPECT_EQ(mask("SigIgn") & (inherited | bit(SIGPIPE)), c.ignored) << out;
    EXPECT_EQ(mask("SigCgt") & bit(SIGUSR1), 0u) << out;
  }
}

TEST(Start, PtyChildSeesItsWindowSizeAndTerminal) {
  // /dev/tty opens only for a process with a controlling terminal.
  Spec s = Sh("stty size; [ -t 0 ] && [ -t 1 ] && echo tty; : </dev/tty && echo ctty");
  s.stdIn = s.stdOut = s.stdErr = Stream::Pty();
  s.window = {33, 101};
  auto p = Start(s);
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  ASSERT_TRUE(p->PtyMaster().Valid());
  std::string out = ReadAll(p->PtyMaster().Get());
  auto st = p->Wait();
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->Success()) << out;
  EXPECT_EQ(out.substr(0, out.find("\r\n")), "33 101") << out;
  EXPECT_NE(out.find("\r\ntty\r\nctty\r\n"), std::string::npos) << out;
  EXPECT_TRUE(p->OwnGroup());
}

TEST(Process, WaitVariantsAndSignals) {
  auto p = Start(Sh("sleep 100"));
  ASSERT_TRUE(p.has_value());
  EXPECT_FALSE(p->Poll().has_value());

  auto timed = p->WaitFor(50ms);
  ASSERT_FALSE(timed.has_value());
  EXPECT_TRUE(Is(timed.error(), rt::DeadlineExceeded));

  auto [ctx, cancel] = rt::WithCancel(rt::Background());
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(50ms);
    c();
  });
  auto waited = p->Wait(ctx);
  canceller.join();
  ASSERT_FALSE(waited.has_value());
  EXPECT_TRUE(Is(waited.error(), rt::Canceled));
  EXPECT_FALSE(p->State().has_value());

  // Two waiters see the same end.
  Result<ExitState> other = Error("unset");
  std::thread second([&] { other = p->Wait(); });
  EXPECT_FALSE(p->KillGroup(SIGKILL).has_value());  // no group of its own
  ASSERT_TRUE(p->Signal(SIGKILL).has_value());
  auto st = p->Wait();
  second.join();
  ASSERT_TRUE(st.has_value());
  ASSERT_TRUE(other.has_value()) << other.error().Message();
  EXPECT_EQ(st->String(), "signal: killed");
  EXPECT_EQ(other->String(), "signal: killed");

  // Reaped: signals fail instead of reaching a stranger with the same pid.
  auto sig = p->Signal(SIGTERM);
  ASSERT_FALSE(sig.has_value());
  EXPECT_EQ(fs::ErrnoOf(sig.error()), ESRCH);
}

TEST(Process, TerminateEscalatesOnlyWhileTheChildLives) {
  // Ignores SIGTERM: the killer must follow after the grace.
  Spec stubborn = Sh("trap '' TERM; echo ready; sleep 100");
  stubborn.setpgid = true;
  stubborn.stdOut = Stream::Pipe();
  auto p = Start(stubborn);
  ASSERT_TRUE(p.has_value());
  char c;
  ASSERT_EQ(::read(p->StdOut().Get(), &c, 1), 1);  // the trap is set
  auto t0 = std::chrono::steady_clock::now();
  p->Terminate(200ms);
  p->Terminate(200ms);
  auto st = p->Wait();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->String(), "signal: killed");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 190ms);

  // The child dies on SIGTERM while a member of its group ignores it: once
  // the child is reaped the killer stands down and the member lives on.
  Spec polite = Sh("trap '' TERM; sleep 100 & trap - TERM; echo $!; wait");
  polite.setpgid = true;
  polite.stdOut = Stream::Pipe();
  auto q = Start(polite);
  ASSERT_TRUE(q.has_value());
  std::string line;
  while (line.empty() || line.back() != '\n') {
    ASSERT_EQ(::read(q->StdOut().Get(), &c, 1), 1);
    line += c;
  }
  pid_t member = std::stoi(line);
  // The timer thread, which sends the killer's SIGKILL, is held until the
  // child is reaped, however long its SIGTERM takes on a busy machine.
  auto held = std::make_shared<rt::Event>(), release = std::make_shared<rt::Event>();
  (void)rt::AfterFunc(0ns, [held, release] {
    held->Set();
    release->Wait();
  });
  struct Release {
    std::shared_ptr<rt::Event> e;
    ~Release() { e->Set(); }
  } releaseAtTheEnd{release};
  ASSERT_TRUE(held->WaitFor(30s));
  q->Terminate(100ms);
  auto qs = q->Wait();
  release->Set();
  ASSERT_TRUE(qs.has_value());
  EXPECT_EQ(qs->String(), "signal: terminated");
  // The timer thread keeps deadline order: once an action due after the
  // grace has run, the killer would have too.
  auto past = std::make_shared<rt::Event>();
  (void)rt::AfterFunc(200ms, [past] { past->Set(); });
  ASSERT_TRUE(past->WaitFor(30s));
  EXPECT_FALSE(Gone(member));
  EXPECT_TRUE(q->KillGroup(SIGKILL).has_value());  // what is left of the group
  EXPECT_TRUE(GoneWithin(member, 5s));
}

TEST(Run, CollectsOutputAndFeedsStdin) {
  RunResult r = MustRun(Sh("cat; echo err >&2; exit 4"), "hello\nworld");
  EXPECT_EQ(r.stdOut, "hello\nworld");
  EXPECT_EQ(r.stdErr, "err\n");
  EXPECT_EQ(r.state.ExitCode(), 4);
  EXPECT_FALSE(r.interrupted.has_value());

  // More than a pipe holds in both directions at once.
  std::string big(3 << 20, 'x');
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = '\n';
  r = MustRun(Sh("cat; cat /dev/null >&2"), big);
  EXPECT_EQ(r.stdOut.size(), big.size());
  EXPECT_TRUE(r.stdOut == big);

  // A child that never reads its stdin.
  r = MustRun(Sh("exit 0"), big);
  EXPECT_TRUE(r.state.Success());
}

TEST(Run, CapsEachStream) {
  RunLimits limits;
  limits.maxStdout = 1000;
  limits.maxStderr = 10;
  RunResult r = MustRun(Sh("head -c 100000 /dev/zero | tr '\\0' a; echo 0123456789abc >&2"), {},
                        limits);
  EXPECT_TRUE(r.state.Success());
  EXPECT_EQ(r.stdOut, std::string(1000, 'a'));
  EXPECT_TRUE(r.stdoutOverflow);
  EXPECT_EQ(r.stdErr, "0123456789");
  EXPECT_TRUE(r.stderrOverflow);

  r = MustRun(Sh("printf 0123456789"), {}, limits);
  EXPECT_FALSE(r.stderrOverflow);
  EXPECT_FALSE(r.stdoutOverflow);
}

// Cancels `cancel` once the script has written the file `ready`: the
// deadline is armed only after the shell has done what precedes it.
std::thread CancelWhenReady(const std::string& ready, rt::CancelFunc cancel,
                            std::chrono::steady_clock::time_point* at) {
  return std::thread([ready, cancel, at] {
    auto until = std::chrono::steady_clock::now() + 30s;
    while (!std::filesystem::exists(ready) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(5ms);
    }
    *at = std::chrono::steady_clock::now();
    cancel();
  });
}

TEST(Run, CancelKillsTheWholeGroup) {
  TempDir dir("proc");
  // The shell has started its grandchild and said so before it is stopped.
  const std::string ready = dir.Path() + "/ready";
  auto [ctx, cancel] = rt::WithCancel(rt::Background());
  std::chrono::steady_clock::time_point canceledAt;
  std::thread canceler = CancelWhenReady(ready, cancel, &canceledAt);
  RunLimits patient;
  patient.grace = 100s;
  RunResult r = MustRun(Sh("sleep 100 & echo $!; touch " + ready + "; sleep 100"), {}, patient, ctx);
  auto end = std::chrono::steady_clock::now();
  canceler.join();
  auto took = end - canceledAt;
  ASSERT_TRUE(r.interrupted.has_value());
  EXPECT_TRUE(Is(*r.interrupted, rt::Canceled));
  EXPECT_EQ(r.state.String(), "signal: terminated");
  EXPECT_LT(took, 50s);  // SIGTERM was enough; no wait for the grace
  pid_t grandchild = std::stoi(r.stdOut);
  EXPECT_TRUE(GoneWithin(grandchild, 2s));

  // A group that ignores SIGTERM (the trap is set before the stop comes)
  // gets SIGKILL after the grace.
  const std::string trapped = dir.Path() + "/trapped";
  auto [ctx2, cancel2] = rt::WithCancel(rt::Background());
  RunLimits limits;
  limits.grace = 300ms;
  canceler = CancelWhenReady(trapped, cancel2, &canceledAt);
  r = MustRun(Sh("trap '' TERM; sleep 100 & echo $!; touch " + trapped + "; sleep 100"), {}, limits, ctx2);
  end = std::chrono::steady_clock::now();
  canceler.join();
  took = end - canceledAt;
  EXPECT_EQ(r.state.String(), "signal: killed");
  EXPECT_GE(took, 300ms);
  EXPECT_TRUE(GoneWithin(std::stoi(r.stdOut), 2s));

  // An ended context starts nothing.
  auto done = proc::Run(ctx2, Sh("touch /nonexistent/x"), {}, {});
  ASSERT_FALSE(done.has_value());
  EXPECT_TRUE(Is(done.error(), rt::Canceled));
}

TEST(Run, DrainEndsWhenTheChildExitsDespiteAGrandchild) {
  RunLimits limits;
  limits.drainAfterExit = 100ms;
  auto t0 = std::chrono::steady_clock::now();
  // The grandchild holds both pipes open for long after the child is gone.
  RunResult r = MustRun(Sh("sleep 100 & echo $!; echo bye >&2"), {}, limits);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_TRUE(r.state.Success());
  EXPECT_LT(took, 50s);  // not the grandchild's 100 s
  EXPECT_EQ(r.stdErr, "bye\n");
  pid_t grandchild = std::stoi(r.stdOut);
  EXPECT_FALSE(Gone(grandchild));
  ::kill(grandchild, SIGKILL);
}

TEST(ParseStat, ReadsTheFieldsThatTellAProcessApart) {
  const std::string tail =
      " 0 -1 4194304 100 0 0 0 1 1 0 0 20 0 1 0 57377 3133440 384 18446744073709551615 0";
  struct Case {
    std::string stat;
    std::optional<ProcStat> want;
  };
  const Case cases[] = {
      {"21253 (cat) R 21240 21241 5710" + tail, ProcStat{21253, 'R', 21241, 5710, 57377, 21240}},
      // The name may hold spaces and parentheses; the last ')' ends it.
      {"7 (a) b (c)) Z 1 7 7" + tail, ProcStat{7, 'Z', 7, 7, 57377, 1}},
      {"21253 (cat) R 21240 21241 5710 0 -1 4194304", std::nullopt},
      {"x (cat) R 21240 21241 5710" + tail, std::nullopt},
      {"21253 (cat) R 21240 -- 5710" + tail, std::nullopt},
      {"21253 cat R 21240 21241 5710" + tail, std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ParseStat(c.stat);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.stat;
    if (!got) continue;
    EXPECT_EQ(got->pid, c.want->pid);
    EXPECT_EQ(got->state, c.want->state);
    EXPECT_EQ(got->pgrp, c.want->pgrp);
    EXPECT_EQ(got->session, c.want->session);
    EXPECT_EQ(got->start, c.want->start);
    EXPECT_EQ(got->ppid, c.want->ppid);
  }
  EXPECT_TRUE(ParseStat("7 (a) Z 1 7 7" + tail)->Ended());
  // Our own entry of the table is the one the kernel gives for us.
  auto self = fs::ReadFileLimit("/proc/self/stat", 4096);
  ASSERT_TRUE(self.has_value());
  auto mine = ParseStat(*self);
  ASSERT_TRUE(mine.has_value());
  EXPECT_EQ(mine->pid, ::getpid());
  EXPECT_EQ(mine->pgrp, ::getpgrp());
  bool listed = false;
  for (const ProcStat& p : ProcessTable()) listed = listed || (p.pid == ::getpid() && p.start == mine->start);
  EXPECT_TRUE(listed);
}

TEST(SessionMembers, FindsJobsInGroupsOfTheirOwn) {
  Spec spec = Sh("set -m; sleep 100 & echo $!; exec sleep 100");
  // Job control needs a controlling terminal.
  spec.stdIn = Stream::Pty();
  spec.stdOut = Stream::Pipe();
  auto p = Start(spec);
  ASSERT_TRUE(p.has_value());
  std::string line;
  char c;
  while (::read(p->StdOut().Get(), &c, 1) == 1 && c != '\n') line.push_back(c);
  pid_t job = std::stoi(line);
  EXPECT_EQ(::getpgid(job), job);  // not in the leader's group
  auto members = SessionMembers(p->Pid());
  std::sort(members.begin(), members.end());
  std::vector<pid_t> want = {p->Pid(), job};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(members, want);
  EXPECT_TRUE(SessionMembers(0).empty());
  for (pid_t pid : members) ::kill(pid, SIGKILL);
  (void)p->Wait();
  EXPECT_TRUE(GoneWithin(job, 10000ms));
}

// The kernel sends the signal when the thread that started the child ends,
// even while the process goes on.
TEST(Start, ParentDeathSignalFollowsTheStartingThread) {
  for (int sig : {0, SIGTERM}) {
    SCOPED_TRACE(sig);
    Spec spec = Sh("sleep 100");
    spec.parentDeathSignal = sig;
    std::optional<Process> child;
    pid_t starter = 0;
    std::thread([&] {
      starter = static_cast<pid_t>(::gettid());
      auto p = Start(spec);
      ASSERT_TRUE(p.has_value()) << p.error().Message();
      child.emplace(std::move(*p));
    }).join();
    ASSERT_TRUE(child.has_value());
    // The thread is wholly gone, and with it any signal it had to send.
    ASSERT_TRUE(GoneWithin(starter, 30000ms));
    if (sig == 0) {
      EXPECT_FALSE(child->Poll().has_value());
      ASSERT_TRUE(child->Signal(SIGKILL).has_value());
    }
    auto st = child->Wait();
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->String(), sig == 0 ? "signal: killed" : "signal: terminated");
  }
}

TEST(Inspect, ReadsAnotherProcessAsItRuns) {
  Spec spec = Sh("exec sleep 100");
  spec.argv = {"sh", "-c", "echo up; read x", "an argument with spaces", ""};
  spec.stdIn = Stream::Pipe();
  spec.stdOut = Stream::Pipe();
  auto p = Start(spec);
  ASSERT_TRUE(p.has_value());
  // Read once the shell runs: before its exec the process shows nothing.
  char c = 0;
  ASSERT_EQ(::read(p->StdOut().Get(), &c, 1), 1);
  auto info = Inspect(p->Pid());
  ASSERT_TRUE(info.has_value()) << info.error().Message();
  EXPECT_EQ(info->argv, spec.argv);
  EXPECT_EQ(info->uid, ::getuid());
  EXPECT_EQ(info->euid, ::geteuid());
  EXPECT_EQ(info->stat.pid, p->Pid());
  EXPECT_EQ(info->stat.ppid, ::getpid());
  p->StdIn().Close();
  ASSERT_TRUE(p->Wait().has_value());
  EXPECT_FALSE(Inspect(p->Pid()).has_value());
}

TEST(PidRef, SignalsAndWaitsForAnyProcess) {
  auto p = Start(Sh("sleep 100"));
  ASSERT_TRUE(p.has_value());
  auto ref = PidRef::Open(p->Pid());
  ASSERT_TRUE(ref.has_value()) << ref.error().Message();
  EXPECT_EQ(ref->Pid(), p->Pid());
  EXPECT_FALSE(ref->Ended());
  auto [ctx, cancel] = rt::WithCancel(rt::Background());
  cancel();
  Status waited = ref->WaitEnded(ctx);
  ASSERT_FALSE(waited.has_value());
  EXPECT_TRUE(Is(waited.error(), rt::Canceled));

  ASSERT_TRUE(ref->Signal(SIGTERM).has_value());
  ASSERT_TRUE(ref->WaitEnded(rt::Background()).has_value());
  EXPECT_TRUE(ref->Ended());  // a zombie until reaped
  EXPECT_EQ(p->Wait()->String(), "signal: terminated");
  // Never a stranger that takes the id later.
  Status late = ref->Signal(SIGTERM);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(fs::ErrnoOf(late.error()), ESRCH);

  EXPECT_FALSE(PidRef::Open(0).has_value());
  auto parent = PidRef::Parent();
  ASSERT_TRUE(parent.has_value()) << parent.error().Message();
  EXPECT_EQ(parent->Pid(), ::getppid());
}

// A parent that cannot be held for want of a descriptor is not taken for
// one that is gone.
TEST(PidRef, AParentThatCannotBeHeldIsNotGone) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const rlimit none{0, 0};
    if (::setrlimit(RLIMIT_NOFILE, &none) != 0) ::_exit(2);
    auto parent = PidRef::Parent();
    ::_exit(!parent && !Is(parent.error(), ErrParentGone) && fs::ErrnoOf(parent.error()) == EMFILE ? 0 : 1);
  }
  EXPECT_EQ(ExitCodeOf(child), 0);
}

// A flock() write lock through one of the process's own descriptors, and
// nothing else, is holding the file.
TEST(HoldsFlock, AWriteLockThroughOneOfTheProcesssDescriptors) {
  TempDir dir("hv-proc");
  const std::string path = dir.Path() + "/lock", other = dir.Path() + "/other";
  std::ofstream(path) << "";
  std::ofstream(other) << "";
  const struct {
    const char* name;
    const std::string* file;  // the file this process opens
    int lock;                 // flock()'s operation; 0 for none
    bool posix;               // an fcntl() lock in place of flock()'s
    bool holds;
  } cases[] = {
      {"a write lock", &path, LOCK_EX, false, true},
      {"a shared lock", &path, LOCK_SH, false, false},
      {"the file open without a lock", &path, 0, false, false},
      {"a write lock on another file", &other, LOCK_EX, false, false},
      {"a POSIX write lock", &path, 0, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::Fd fd(::open(c.file->c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(fd.Valid());
    if (c.lock != 0) {
      ASSERT_EQ(::flock(fd.Get(), c.lock | LOCK_NB), 0);
    }
    if (c.posix) {
      struct flock range {};
      range.l_type = F_WRLCK;
      range.l_whence = SEEK_SET;
      ASSERT_EQ(::fcntl(fd.Get(), F_SETLK, &range), 0);
    }
    auto held = HoldsFlock(::getpid(), path);
    ASSERT_TRUE(held.has_value()) << held.error().Message();
    EXPECT_EQ(*held, c.holds);
  }

  fs::Fd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_EQ(::flock(fd.Get(), LOCK_EX | LOCK_NB), 0);
  for (pid_t none : {0, -1}) {
    EXPECT_FALSE(HoldsFlock(none, path).value()) << none;
  }
  EXPECT_FALSE(HoldsFlock(::getpid(), dir.Path() + "/missing").value());
  EXPECT_FALSE(HoldsFlock(::getpid(), path + "/below-a-file").value());
}

// Without a descriptor left to read /proc with, whether the process holds
// the lock is not told, rather than told no: a live agent never reads as
// stopped for want of descriptors.
TEST(HoldsFlock, UntoldWithoutADescriptorToReadProcWith) {
  TempDir dir("hv-proc");
  const std::string path = dir.Path() + "/lock";
  std::ofstream(path) << "";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    // A first failed read while descriptors are left (of a process id
    // above any the kernel gives): the sanitizers' checks of the types an
    // error is made of need one the first time round.
    (void)HoldsFlock(0x3fffffff, path);
    const rlimit none{0, 0};
    if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::setrlimit(RLIMIT_NOFILE, &none) != 0) ::_exit(2);
    auto held = HoldsFlock(::getpid(), path);
    ::_exit(!held && fs::ErrnoOf(held.error()) == EMFILE ? 0 : 1);
  }
  EXPECT_EQ(ExitCodeOf(child), 0);
}

// Who owns the file has no part in who holds it: a lock file left by
// another user's earlier run is held by whoever locks it now.
TEST(HoldsFlock, WhoeverOwnsTheFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: another user holds the lock";
  constexpr uid_t kNobody = 65534;
  TempDir dir("hv-proc");
  ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
  const std::string path = dir.Path() + "/lock";
  std::ofstream(path) << "";
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  testsupport::KeptChild nobody(
      [&] {
        const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        return fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
      },
      kNobody);
  ASSERT_TRUE(nobody.Made());
  EXPECT_TRUE(HoldsFlock(nobody.Pid(), path).value()) << "root's file";
  ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0);
  EXPECT_TRUE(HoldsFlock(nobody.Pid(), path).value()) << "nobody's file";
}

// A process id names one process only with its start time and boot: the
// same id with another start, or in another boot, is another process.
TEST(Identity, TellsAProcessFromAnyOtherGivenItsId) {
  auto self = IdentityOf(::getpid());
  ASSERT_TRUE(self.has_value()) << self.error().Message();
  auto stat = ParseStat(fs::ReadFileLimit("/proc/self/stat", 4096).value_or(""));
  ASSERT_TRUE(stat.has_value());
  EXPECT_EQ(self->pid, ::getpid());
  EXPECT_EQ(self->start, stat->start);
  EXPECT_EQ(self->boot + "\n", fs::ReadFileLimit("/proc/sys/kernel/random/boot_id", 64).value_or(""));
  EXPECT_FALSE(IdentityOf(0x3fffffff).has_value()) << "no such process";

  // A child that has ended, reaped or not; read while it still had its id.
  auto zombie = Start(Sh("exit 0"));
  ASSERT_TRUE(zombie.has_value());
  const Identity zombieID = IdentityOf(zombie->Pid()).value_or(Identity{});
  ASSERT_TRUE(PidRef::Open(zombie->Pid()).value().WaitEnded(rt::Background()).has_value());
  // Runs until its input ends.
  Spec cat;
  cat.program = "/bin/cat";
  cat.stdIn = Stream::Pipe();
  auto reaped = Start(cat);
  ASSERT_TRUE(reaped.has_value());
  const Identity reapedID = IdentityOf(reaped->Pid()).value_or(Identity{});
  ASSERT_EQ(Alive(reapedID), Seen::Running) << "while it runs";
  reaped->StdIn().Close();
  ASSERT_TRUE(reaped->Wait().has_value());

  const struct {
    const char* name;
    Identity id;
    Seen seen;
  } cases[] = {
      {"this process", *self, Seen::Running},
      {"this process as /proc shows it", SelfIdentity().value_or(Identity{}), Seen::Running},
      {"a child that ended, not yet reaped", zombieID, Seen::Ended},
      {"a child that ended, not yet reaped, named by its id alone", {zombieID.pid, 0, ""}, Seen::Ended},
      {"a child that ended and was reaped", reapedID, Seen::Ended},
      {"a child that ended and was reaped, named by its id alone", {reapedID.pid, 0, ""}, Seen::Ended},
      {"this id with another start", {self->pid, self->start + 1, self->boot}, Seen::Ended},
      {"this id and start in another boot",
       {self->pid, self->start, "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"},
       Seen::Ended},
      {"an id no process has", {0x3fffffff, self->start, self->boot}, Seen::Ended},
      {"no id", {0, self->start, self->boot}, Seen::Ended},
      {"no start", {self->pid, 0, self->boot}, Seen::Untold},
      {"no boot", {self->pid, self->start, ""}, Seen::Untold},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Alive(c.id), c.seen);
  }
  ASSERT_TRUE(zombie->Wait().has_value());
}

// A process that made itself undumpable keeps even its own user from its
// descriptors, but not from its start time: that user still finds it
// running.
TEST(Identity, AnUndumpableProcessOfTheSameUserRuns) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: both processes become another user";
  constexpr uid_t kNobody = 65534;
  testsupport::KeptChild undumpable([] { return ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0; }, kNobody);
  ASSERT_TRUE(undumpable.Made());
  auto undumpableID = IdentityOf(undumpable.Pid());
  ASSERT_TRUE(undumpableID.has_value()) << undumpableID.error().Message();
  const Identity id = *undumpableID;
  // Asked by a process of that user: 0 running, 1 ended, 2 untold; 3 when
  // the descriptors could be read, which would make the case moot.
  const pid_t asker = ::fork();
  ASSERT_GE(asker, 0);
  if (asker == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(4);
    if (::access(("/proc/" + std::to_string(id.pid) + "/fd").c_str(), R_OK | X_OK) == 0) ::_exit(3);
    const Seen seen = Alive(id);
    ::_exit(seen == Seen::Running ? 0 : seen == Seen::Ended ? 1 : 2);
  }
  EXPECT_EQ(ExitCodeOf(asker), 0);
}

// In a process-id namespace of its own under the machine's /proc, a
// process names itself by the id that /proc shows, which its readers
// there see, not by getpid()'s 1.
TEST(Identity, SelfAsProcShowsIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: a process-id namespace";
  int ids[2];
  ASSERT_EQ(::pipe2(ids, O_CLOEXEC), 0);
  fs::Fd read(ids[0]), write(ids[1]);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::unshare(CLONE_NEWPID) != 0) ::_exit(2);
    const pid_t inner = ::fork();
    if (inner == 0) {
      auto self = SelfIdentity();
      const pid_t seen[2] = {::getpid(), self ? self->pid : 0};
      const bool told = ::write(write.Get(), seen, sizeof seen) == sizeof seen;
      ::_exit(told && self && Alive(*self) == Seen::Running ? 0 : 3);
    }
    const int code = ExitCodeOf(inner);
    const pid_t outer = inner;  // the id this process's /proc knows it by
    if (::write(write.Get(), &outer, sizeof outer) != sizeof outer) ::_exit(4);
    ::_exit(code);
  }
  write.Close();
  pid_t got[3] = {};
  size_t have = 0;
  while (have < sizeof got) {
    const ssize_t n = ::read(read.Get(), reinterpret_cast<char*>(got) + have, sizeof got - have);
    if (n <= 0) break;
    have += static_cast<size_t>(n);
  }
  const int code = ExitCodeOf(child);
  if (code == 2) GTEST_SKIP() << "unshare(CLONE_NEWPID) is refused here";
  EXPECT_EQ(code, 0);
  ASSERT_EQ(have, sizeof got);
  // The inner child wrote its getpid() and what it named itself by, and
  // its parent the id it was born with.
  EXPECT_EQ(got[0], 1);
  EXPECT_EQ(got[1], got[2]);
}

// Views of /proc that hide what would tell: a process hidden from its
// reader (hidepid) or a hidden boot id (subset=pid) leave it untold,
// neither running nor ended. Asked from a mount namespace of its own.
TEST(Identity, HiddenIsUntold) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: a /proc mount of its own";
  auto self = IdentityOf(::getpid());
  ASSERT_TRUE(self.has_value());
  const struct {
    const char* name;
    const char* options;
    uid_t asker;
    Seen seen;
  } cases[] = {
      {"the whole /proc", "", 4242, Seen::Running},
      {"a root process hidden from another user", "hidepid=invisible", 4242, Seen::Untold},
      {"the boot id hidden", "subset=pid", 0, Seen::Untold},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, c.options) != 0) {
        ::_exit(9);
      }
      if (c.asker != 0 &&
          (::setgroups(0, nullptr) != 0 || ::setgid(c.asker) != 0 || ::setuid(c.asker) != 0)) {
        ::_exit(8);
      }
      ::_exit(static_cast<int>(Alive(*self)));
    }
    const int code = ExitCodeOf(child);
    if (code == 9) GTEST_SKIP() << "a /proc of its own cannot be mounted here";
    EXPECT_EQ(code, static_cast<int>(c.seen));
  }
}

}  // namespace
}  // namespace hv::proc
