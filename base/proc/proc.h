// Child processes on Linux: start with a full description of the child's
// streams, session and environment; wait with cancellation through a pidfd;
// signal the child or its whole group.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/fs/fd.h"
#include "base/fs/wait.h"
#include "base/rt/context.h"

namespace hv::proc {

inline const Sentinel ErrNotFound{"executable file not found in $PATH"};
inline const Sentinel ErrDot{"cannot run executable found relative to current directory"};

// LookPath finds `file` as a shell would: a name with a slash is tried as
// it is; otherwise each folder of $PATH in turn (an empty entry is "."). A
// hit found through a relative folder is refused with ErrDot.
// Errors read `exec: "name": <reason>`.
Result<std::string> LookPath(std::string_view file);
// The same with the search list given (tests and callers with their own).
Result<std::string> LookPathIn(std::string_view file, std::string_view pathList);

// DedupEnv keeps one "K=V" entry per name: the last value wins, at the
// position where the name first appeared. Entries without '=' are kept.
std::vector<std::string> DedupEnv(const std::vector<std::string>& env);

// What one of the child's standard streams is connected to.
struct Stream {
  enum class Kind { Null, Pipe, Pty, Inherit };
  Kind kind = Kind::Null;
  int fd = -1;  // Inherit: our descriptor that the child receives

  static Stream Null() { return {}; }
  static Stream Pipe() { return {Kind::Pipe, -1}; }
  static Stream Pty() { return {Kind::Pty, -1}; }
  static Stream Inherit(int fd) { return {Kind::Inherit, fd}; }
};

struct WindowSize {
  unsigned short rows = 24;
  unsigned short cols = 80;
};

struct Rlimit {
  int resource = 0;  // RLIMIT_*
  unsigned long soft = 0;
  unsigned long hard = 0;
};

// Spec describes a child before it starts.
struct Spec {
  // An absolute path, a path with a slash (used as it is, relative to
  // `dir`), or a name looked up in our $PATH.
  std::string program;
  // The whole argument vector; when empty, argv is {program}.
  std::vector<std::string> argv;
  // "K=V" entries (de-duplicated, last wins). With inheritEnv the child
  // gets our environment with these entries laid over it; without it,
  // exactly these (an empty list is an empty environment).
  std::vector<std::string> env;
  bool inheritEnv = false;
  std::string dir;  // working folder; empty keeps ours
  bool setsid = false;   // new session (forced when a stream is a pty)
  bool setpgid = false;  // own process group, id = the child's pid
  Stream stdIn, stdOut, stdErr;
  WindowSize window;  // of the pty, when a stream is one
  // Our descriptors that the child receives as 3, 4, ... in order.
  std::vector<int> extraFds;
  // Our descriptors above 2 that the child receives at the same numbers
  // (what a wrapper was itself started with, for the program it wraps);
  // each once, and none a number that extraFds fills.
  std::vector<int> keepFds;
  std::vector<Rlimit> rlimits;
  // Sent to the child when the thread that started it ends, with the
  // process or alone (the kernel ties it to that thread); 0 for none. A
  // child that finds, once it has set it, that its starter is already gone
  // ends before it runs anything. Kept across exec.
  int parentDeathSignal = 0;
  // Every signal starts at its default action, as a login starts a
  // program: also those this process ignores and those ignored by
  // whoever started it (SIGINT and SIGQUIT after a shell's `&`, SIGHUP
  // under nohup). Without it a signal ignored here stays ignored in the
  // child, SIGPIPE excepted. Either way a handler of ours is reset and no
  // signal is blocked.
  bool defaultSignals = false;
};

// How a child ended.
struct ExitState {
  bool exited = false;      // ended by exit(); otherwise by a signal
  int status = 0;           // exit code, or the signal number
  bool coreDumped = false;

  // The exit code, -1 when the child was killed by a signal.
  int ExitCode() const { return exited ? status : -1; }
  bool Success() const { return exited && status == 0; }
  // Go's texts: "exit status 3", "signal: killed",
  // "signal: segmentation fault (core dumped)".
  std::string String() const;
};

// Go's name of a signal ("killed", "terminated", "hangup", ...).
std::string SignalName(int sig);

class Process;

// Start runs the child described by `spec`. It returns after the child has
// exec'ed (its session and group are in place by then), or with the
// reason it could not: `fork/exec <path>: <reason>`, `chdir <dir>: ...`,
// "extra descriptor: ..." or "kept descriptor: ..." for one that is not
// open or (kept) takes a number twice or one taken before, or LookPath's
// error.
// The child holds its three standard streams (or its terminal), extraFds
// and keepFds, and no other descriptor, whatever this process has open:
// inherited from whoever started it, left without close-on-exec by a
// library, or opened by another thread meanwhile.
Result<Process> Start(const Spec& spec);

// The descriptors above the standard three that this process holds now,
// in ascending order: read from /proc/self/fd, else by asking every number
// below the limit of open files, and at most 65536. A program that passes on what it was
// started with asks first thing in main, before it opens anything.
std::vector<int> OpenDescriptors();

// A started child. Wait may be called from several threads; Signal and
// KillGroup are safe at any time, also after the child was reaped. Call
// Wait (or Poll until it answers) once: a child never reaped stays a zombie.
class Process {
 public:
  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  ~Process();

  pid_t Pid() const;
  int PidFd() const;
  // True when the child leads its own group (setsid or setpgid).
  bool OwnGroup() const;

  // Our ends of the streams that are pipes or the pty (invalid otherwise).
  // The caller may take them; taking leaves an invalid Fd behind.
  fs::Fd& StdIn();
  fs::Fd& StdOut();
  fs::Fd& StdErr();
  fs::Fd& PtyMaster();

  // Blocks until the child ends and reaps it; later calls return the same
  // state.
  Result<ExitState> Wait();
  // As Wait, giving up with rt::DeadlineExceeded after `d`.
  Result<ExitState> WaitFor(std::chrono::nanoseconds d);
  // As Wait, giving up with the context's error when it ends. The child
  // is left running.
  Result<ExitState> Wait(const rt::ContextPtr& ctx);
  // Reaps the child if it has ended; never blocks.
  std::optional<ExitState> Poll();
  // The state once reaped.
  std::optional<ExitState> State() const;

  // Sends `sig` to the child (through its pidfd, so never to a stranger
  // that reuses the pid). ESRCH once the child has ended.
  Status Signal(int sig);
  // Sends `sig` to the child's process group; needs OwnGroup(). Also
  // reaches what is left of the group after the child was reaped.
  Status KillGroup(int sig);
  // SIGTERM now, SIGKILL after `grace` unless the child has been reaped by
  // then; both go to the group when the child has one. Calling it again
  // does not start a second killer.
  void Terminate(std::chrono::nanoseconds grace);

 private:
  friend Result<Process> Start(const Spec& spec);
  struct Shared;
  Process(pid_t pid, fs::Fd pidfd, bool ownGroup);
  Result<ExitState> WaitUntil(int cancelFd, fs::Deadline deadline);

  std::shared_ptr<Shared> shared_;
  fs::Fd stdIn_, stdOut_, stdErr_, ptyMaster_;
};

// write() that turns a closed reader into EPIPE without raising SIGPIPE,
// whatever the process does with that signal.
ssize_t WriteNoSigpipe(int fd, const char* data, size_t len);

// The processes whose session id is `sid` (read from /proc), so that what
// a session leader started in groups of their own can be reached too.
std::vector<pid_t> SessionMembers(pid_t sid);

// What /proc/<pid>/stat tells of one process that tells it apart from a
// later process given the same id, and its parent.
struct ProcStat {
  pid_t pid = 0;
  char state = 0;  // 'R', 'S', ..., 'Z' once it has ended and awaits its parent
  pid_t pgrp = 0;
  pid_t session = 0;
  uint64_t start = 0;  // when it started, in clock ticks after boot
  pid_t ppid = 0;

  bool Ended() const { return state == 'Z' || state == 'X'; }
};
// One stat text; nothing when it is malformed.
std::optional<ProcStat> ParseStat(std::string_view stat);
// Every process there is now; one that ends meanwhile is left out.
std::vector<ProcStat> ProcessTable();

// What /proc tells of any process we may look at.
struct ProcInfo {
  ProcStat stat;
  uid_t uid = 0;   // the real user id
  uid_t euid = 0;  // the effective one, which owns the sockets it makes
  // The argument vector as the process holds it now; empty for a kernel
  // thread or a process that has ended.
  std::vector<std::string> argv;
};
// Reads it; fails when no process has that id.
Result<ProcInfo> Inspect(pid_t pid);

// One process told apart from every other that had, has or will have its
// id: ids are reused, an id with the time its process started is not
// within one boot, and with the boot's id it is not across boots either.
struct Identity {
  pid_t pid = 0;
  // When it started, in clock ticks after boot (ProcStat::start).
  uint64_t start = 0;
  // /proc/sys/kernel/random/boot_id of the boot it started in.
  std::string boot;

  bool operator==(const Identity&) const = default;
};
// The process that has the id `pid` now. Fails when /proc cannot tell:
// no such process, or no /proc.
Result<Identity> IdentityOf(pid_t pid);
// This process as /proc shows it, and so as a reader that shares this
// /proc sees it: in a process-id namespace under an outer one's /proc, its
// id is the outer one (not getpid()). Fails where /proc does not show this
// process (no /proc, or one of a namespace it is not in) or hides the boot
// id (a /proc mounted with subset=pid).
Result<Identity> SelfIdentity();

// What can be told of whether a process runs.
enum class Seen {
  // The process with that id started at that time in this boot and has
  // not ended.
  Running,
  // No process has its id; or /proc tells that it has ended (a zombie has
  // let go of its files and sockets) or that its id names another process
  // now; or `id` names no process (no positive id).
  Ended,
  // This reader's view cannot tell: no /proc; `id` names its process by
  // its id alone (no start or no boot), which another process may have
  // now; the process is there but hidden (/proc mounted with hidepid) or
  // cannot be read; the boot id is hidden (subset=pid) and nothing else
  // says it has ended.
  Untold,
};
// What can be told of the process `id` names. Only /proc/<pid>/stat, the
// boot id and, where /proc does not show the id, whether a process has it
// (kill with no signal) are asked: all three can be told of an undumpable
// process of the same user.
// A view that shifts what /proc shows (a time namespace, another
// process-id namespace) tells Ended of a process that runs: callers that
// can ask its sockets instead do so first.
Seen Alive(const Identity& id);

// Whether the process `pid` holds a flock() write lock on the file at
// `path`. Only that process's own descriptors are read, never a table of
// the whole machine, so the answer costs the same whatever other users
// lock, and is one picture however they churn. Who owns the file has no
// part in it.
// - True when one of its descriptors is open on that very file (stat()'s
//   device and inode) and its /proc/<pid>/fdinfo shows a FLOCK WRITE lock
//   on that inode taken through that descriptor.
// - False when `pid` is not positive or no such process runs; when its
//   files cannot be read (EACCES, EPERM: a process that made itself
//   undumpable, /proc mounted with hidepid, a security module's refusal)
//   or it ends meanwhile; and when the file is missing or a link loop.
// - Fails when it cannot tell: there is no /proc, a read of it fails
//   otherwise (no descriptor or memory left), or the file cannot be looked
//   at for another reason.
Result<bool> HoldsFlock(pid_t pid, std::string_view path);

inline const Sentinel ErrParentGone{"the parent process is gone"};

// Any process, not only our child, held through a pidfd: a signal reaches
// it or nothing, never a later process given the same id.
class PidRef {
 public:
  // Fails ("pidfd_open: no such process") when nothing runs under `pid`.
  static Result<PidRef> Open(pid_t pid);
  // The process that started us, once we hold it and it is still our
  // parent; ErrParentGone when we were already handed to another, and
  // pidfd_open's own error when it cannot be held for another reason.
  static Result<PidRef> Parent();

  pid_t Pid() const { return pid_; }
  // True once it has ended, also while it waits as a zombie.
  bool Ended() const;
  // Blocks until it has ended; the context's error when `ctx` ends first.
  Status WaitEnded(const rt::ContextPtr& ctx) const;
  // ESRCH once it has ended.
  Status Signal(int sig) const;

 private:
  PidRef(pid_t pid, fs::Fd fd) : pid_(pid), fd_(std::move(fd)) {}
  pid_t pid_ = 0;
  fs::Fd fd_;
};

// Limits and timings of Run.
struct RunLimits {
  size_t maxStdout = 16u << 20;
  size_t maxStderr = 1u << 20;
  // Between SIGTERM and SIGKILL when the context ends.
  std::chrono::nanoseconds grace = std::chrono::seconds(2);
  // How long to keep reading after the child has exited, for output that
  // is still in the pipes. A grandchild that holds a pipe open cannot keep
  // Run waiting longer than this.
  std::chrono::nanoseconds drainAfterExit = std::chrono::milliseconds(200);
};

struct RunResult {
  std::string stdOut, stdErr;
  // Set when the stream wrote more than its cap; the text holds the
  // first cap bytes and the rest was read and dropped.
  bool stdoutOverflow = false, stderrOverflow = false;
  ExitState state;
  // The context's error when it ended before the child did (the child was
  // then terminated and `state` says how it ended).
  std::optional<Error> interrupted;
};

// Run starts `spec` with its standard streams replaced by pipes (stdin a
// pipe fed with `stdinData`, or /dev/null when it is empty) in a group of
// its own, collects its output and waits for it. When `ctx` ends first the
// group gets SIGTERM and, after `limits.grace`, SIGKILL.
Result<RunResult> Run(const rt::ContextPtr& ctx, Spec spec, std::string_view stdinData,
                      const RunLimits& limits = {});

}  // namespace hv::proc
