#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <tuple>
#include <utility>

#include "base/fmt/fmt.h"
#include "base/fs/fs.h"
#include "base/proc/proc.h"
#include "base/proc/procfs.h"
#include "base/text/text.h"

namespace hv::proc {
namespace {

using internal::Number;

// /proc files are small, but a command line may be long.
constexpr size_t kProcFileLimit = 1 << 20;
// A stat line, whatever the command's name.
constexpr size_t kStatLimit = 4096;
// How far OpenDescriptors asks, one number at a time, without /proc.
constexpr rlim_t kProbeLimit = 1 << 16;

// The id of the boot this system runs in.
Result<std::string> BootID() {
  constexpr std::string_view kPath = "/proc/sys/kernel/random/boot_id";
  std::string id = HV_TRY(fs::ReadFileLimit(kPath, 64));
  while (!id.empty() && id.back() == '\n') id.pop_back();
  if (id.empty()) return Errorf("%s: empty", kPath);
  return id;
}

std::string ProcPath(pid_t pid, std::string_view file) {
  return "/proc/" + std::to_string(pid) + "/" + std::string(file);
}

// The identity of the process whose stat file is at `path`, with the id
// that file shows (the one of its /proc's namespace).
Result<Identity> IdentityAt(const std::string& path) {
  auto stat = ParseStat(HV_TRY(fs::ReadFileLimit(path, kStatLimit)));
  if (!stat) return Errorf("%s: unreadable", path);
  return Identity{stat->pid, stat->start, HV_TRY(BootID())};
}

// The first two values of the "Uid:" line of /proc/<pid>/status: the real
// and the effective user id.
std::optional<std::pair<uid_t, uid_t>> Uids(std::string_view status) {
  constexpr std::string_view kKey = "\nUid:";
  size_t at = status.find(kKey);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = status.substr(at + kKey.size());
  rest = rest.substr(0, rest.find('\n'));
  std::vector<std::string_view> f = text::Fields(rest);
  uid_t real = 0, effective = 0;
  if (f.size() < 2 || !Number(f[0], real) || !Number(f[1], effective)) return std::nullopt;
  return std::pair<uid_t, uid_t>(real, effective);
}

// Whether the /proc/<pid>/fdinfo/<fd> text `fdinfo` shows a flock() write
// lock on inode `ino` taken through that descriptor: a line
// "lock:\t1: FLOCK  ADVISORY  WRITE 123 08:01:456 0 EOF". The inode counts
// as well, in case the number was given to another file since the
// descriptor was looked at.
bool ShowsFlockWrite(std::string_view fdinfo, uint64_t ino) {
  constexpr std::string_view kKey = "lock:";
  std::string_view rest = fdinfo;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (!line.starts_with(kKey)) continue;
    // "1:", "FLOCK", "ADVISORY", "WRITE", the taker's id, device:inode, range.
    std::vector<std::string_view> f = text::Fields(line.substr(kKey.size()));
    if (f.size() < 6 || f[1] != "FLOCK" || f[3] != "WRITE") continue;
    const std::string_view id = f[5];
    uint64_t lineIno = 0;
    if (Number(id.substr(id.rfind(':') + 1), lineIno) && lineIno == ino) return true;
  }
  return false;
}

// The answer that a failed read of a process's /proc files gives: the
// process has ended (ENOENT, ESRCH) or is not ours to read (EACCES, EPERM),
// so it holds nothing that counts. Any other failure (no descriptor or
// memory left) leaves the question open and is returned.
Result<bool> NotHolding(const Error& err) {
  switch (fs::ErrnoOf(err)) {
    case ENOENT:
    case ESRCH:
    case EACCES:
    case EPERM: return false;
    default: return err;
  }
}

// A file of the process whose /proc folder is open at `dir` (`dirPath`),
// read through that folder, so never another process's given the same id
// since.
Result<std::string> ReadAt(const fs::Fd& dir, const std::string& dirPath, const std::string& name) {
  const std::string path = dirPath + "/" + name;
  fs::Fd fd(::openat(dir.Get(), name.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fs::PathErr("open", path, errno);
  return fs::ReadOpened(fd, path, kProcFileLimit);
}

// Whether the descriptor `name` of the "fd" folder open at `fds` (of the
// process whose /proc folder is open at `dir`) is the file `file` and
// holds a flock() write lock on it.
Result<bool> LocksThrough(const fs::Fd& dir, const std::string& dirPath, int fds, const char* name,
                          const struct stat& file) {
  struct stat st {};
  // Follows the descriptor's link to the file it is open on. One that
  // cannot be looked at (closed since, or on a file system gone bad) is
  // not the lock file, which was; only a want of memory leaves it untold.
  if (::fstatat(fds, name, &st, 0) != 0) {
    if (errno == ENOMEM) return fs::PathErr("stat", dirPath + "/fd/" + name, errno);
    return false;
  }
  if (st.st_dev != file.st_dev || st.st_ino != file.st_ino) return false;
  auto info = ReadAt(dir, dirPath, std::string("fdinfo/") + name);
  if (!info) return NotHolding(info.error());
  return ShowsFlockWrite(*info, file.st_ino);
}

// Whether one of the descriptors of the process whose /proc folder is open
// at `dir` holds a flock() write lock on `file`.
Result<bool> AnyLocksThrough(const fs::Fd& dir, const std::string& dirPath, const struct stat& file) {
  fs::Fd fds(::openat(dir.Get(), "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fds) return NotHolding(fs::PathErr("open", dirPath + "/fd", errno));
  DIR* list = ::fdopendir(fds.Get());
  if (list == nullptr) return fs::PathErr("fdopendir", dirPath + "/fd", errno);
  fds.Release();  // closedir closes it
  Result<bool> holds = false;
  while (true) {
    errno = 0;
    const dirent* e = ::readdir(list);
    if (e == nullptr) {
      if (errno != 0) holds = NotHolding(fs::PathErr("readdir", dirPath + "/fd", errno));
      break;
    }
    if (e->d_name[0] == '.') continue;
    holds = LocksThrough(dir, dirPath, ::dirfd(list), e->d_name, file);
    if (!holds || *holds) break;
  }
  ::closedir(list);
  return holds;
}

}  // namespace

Result<ProcInfo> Inspect(pid_t pid) {
  ProcInfo info;
  std::string stat = HV_TRY(fs::ReadFileLimit(ProcPath(pid, "stat"), kStatLimit));
  auto parsed = ParseStat(stat);
  if (!parsed) return Errorf("%s: unreadable", ProcPath(pid, "stat"));
  info.stat = *parsed;
  std::string status = HV_TRY(fs::ReadFileLimit(ProcPath(pid, "status"), 64 << 10));
  auto uids = Uids(status);
  if (!uids) return Errorf("%s: no Uid line", ProcPath(pid, "status"));
  std::tie(info.uid, info.euid) = *uids;
  std::string cmdline = HV_TRY(fs::ReadFileLimit(ProcPath(pid, "cmdline"), kProcFileLimit));
  // Every argument ends with a NUL.
  std::string_view rest = cmdline;
  while (!rest.empty()) {
    size_t end = rest.find('\0');
    info.argv.emplace_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  return info;
}

Result<bool> HoldsFlock(pid_t pid, std::string_view path) {
  if (pid <= 0) return false;
  struct stat file {};
  if (::stat(std::string(path).c_str(), &file) != 0) {
    // No file, or a link loop that the lock's holder would not have opened
    // either.
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return false;
    return fs::PathErr("stat", path, errno);
  }
  // Every later read goes through this folder: once the process has ended,
  // they fail rather than reach a later process given the same id.
  const std::string dirPath = "/proc/" + std::to_string(pid);
  fs::Fd dir(::open(dirPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) {
    const int err = errno;
    // No such process, unless there is no /proc to tell.
    if (err == ENOENT && ::access("/proc/self", F_OK) != 0) return fs::PathErr("open", "/proc/self", errno);
    return NotHolding(fs::PathErr("open", dirPath, err));
  }
  return AnyLocksThrough(dir, dirPath, file);
}

Result<Identity> IdentityOf(pid_t pid) { return IdentityAt(ProcPath(pid, "stat")); }

Result<Identity> SelfIdentity() { return IdentityAt("/proc/self/stat"); }

Seen Alive(const Identity& id) {
  if (id.pid <= 0) return Seen::Ended;
  // Whether any process has the id, asked where /proc does not tell.
  auto none = [&id] { return ::kill(id.pid, 0) != 0 && errno == ESRCH; };
  if (::access("/proc/self", F_OK) != 0) return none() ? Seen::Ended : Seen::Untold;
  const bool complete = id.start != 0 && !id.boot.empty();
  auto boot = BootID();
  if (complete && boot && *boot != id.boot) return Seen::Ended;
  auto stat = fs::ReadFileLimit(ProcPath(id.pid, "stat"), kStatLimit);
  // Gone, unless only hidden from this reader.
  if (!stat) return none() ? Seen::Ended : Seen::Untold;
  auto parsed = ParseStat(*stat);
  if (!parsed) return Seen::Untold;
  if (parsed->Ended()) return Seen::Ended;
  // By its id alone it may be any process that has the id now.
  if (!complete) return Seen::Untold;
  // Whichever boot the identity is of, this is not its process.
  if (parsed->start != id.start) return Seen::Ended;
  return boot ? Seen::Running : Seen::Untold;
}

std::vector<int> OpenDescriptors() {
  std::vector<int> out;
  if (DIR* list = ::opendir("/proc/self/fd")) {
    while (const dirent* e = ::readdir(list)) {
      int fd = -1;
      if (Number(std::string_view(e->d_name), fd) && fd > 2 && fd != ::dirfd(list)) out.push_back(fd);
    }
    ::closedir(list);
    std::sort(out.begin(), out.end());
    return out;
  }
  rlimit lim{};
  rlim_t last = kProbeLimit;
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0) last = std::min(lim.rlim_cur, kProbeLimit);
  for (int fd = 3; static_cast<rlim_t>(fd) < last; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0) out.push_back(fd);
  }
  return out;
}

Result<PidRef> PidRef::Open(pid_t pid) {
  if (pid <= 0) return fs::SysError("pidfd_open", ESRCH);
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return fs::SysError("pidfd_open", errno);
  // pidfd_open gives no O_CLOEXEC flag of its own, but its descriptors
  // are always close-on-exec.
  return PidRef(pid, fs::Fd(fd));
}

Result<PidRef> PidRef::Parent() {
  const pid_t parent = ::getppid();
  auto ref = Open(parent);
  // Held before the check, so the id cannot pass to a stranger in between.
  if (::getppid() != parent || (!ref && fs::ErrnoOf(ref.error()) == ESRCH)) return Error(ErrParentGone);
  // Any other failure (no descriptor left, a pidfd refused) says nothing
  // of the parent.
  return ref;
}

bool PidRef::Ended() const {
  pollfd p{fd_.Get(), POLLIN, 0};
  int n;
  do {
    n = ::poll(&p, 1, 0);
  } while (n < 0 && errno == EINTR);
  return n > 0;
}

Status PidRef::WaitEnded(const rt::ContextPtr& ctx) const {
  auto cancel = HV_TRY(fs::CancelFd::Watch(ctx));
  auto ready = HV_TRY(fs::WaitFd(fd_.Get(), POLLIN, cancel.Get(), fs::Forever()));
  if (ready == fs::Ready::Fd) return Ok();
  return ctx->Err();
}

Status PidRef::Signal(int sig) const {
  if (::syscall(SYS_pidfd_send_signal, fd_.Get(), sig, nullptr, 0) != 0) {
    return fs::SysError("pidfd_send_signal", errno);
  }
  return Ok();
}

}  // namespace hv::proc
