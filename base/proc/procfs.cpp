#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>

#include "base/fmt/fmt.h"
#include "base/fs/fs.h"
#include "base/proc/proc.h"
#include "base/proc/procfs.h"

namespace hv::proc {
namespace {

using internal::Number;

// /proc files are small, but a command line may be long.
constexpr size_t kProcFileLimit = 1 << 20;

std::string ProcPath(pid_t pid, std::string_view file) {
  return "/proc/" + std::to_string(pid) + "/" + std::string(file);
}

// The first value of the "Uid:" line of /proc/<pid>/status.
std::optional<uid_t> RealUid(std::string_view status) {
  constexpr std::string_view kKey = "\nUid:";
  size_t at = status.find(kKey);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = status.substr(at + kKey.size());
  size_t start = rest.find_first_not_of(" \t");
  if (start == std::string_view::npos) return std::nullopt;
  rest.remove_prefix(start);
  uid_t uid = 0;
  if (!Number(rest.substr(0, rest.find_first_of(" \t\n")), uid)) return std::nullopt;
  return uid;
}

// One line of /proc/locks: "1: FLOCK  ADVISORY  WRITE 123 08:01:456 0 EOF";
// a line of a waiting request has "->" after its number.
struct LockLine {
  std::string kind;
  pid_t pid = 0;
  unsigned major = 0, minor = 0;
  uint64_t inode = 0;
};

std::optional<LockLine> ParseLockLine(std::string_view line) {
  std::vector<std::string_view> f;
  while (!line.empty()) {
    size_t start = line.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    line.remove_prefix(start);
    size_t end = line.find(' ');
    f.push_back(line.substr(0, end));
    line.remove_prefix(end == std::string_view::npos ? line.size() : end);
  }
  if (f.size() < 6 || f[1] == "->") return std::nullopt;
  LockLine out;
  out.kind = std::string(f[1]);
  std::string_view id = f[5];
  size_t c1 = id.find(':');
  size_t c2 = id.find(':', c1 == std::string_view::npos ? 0 : c1 + 1);
  if (c1 == std::string_view::npos || c2 == std::string_view::npos) return std::nullopt;
  if (!Number(f[4], out.pid) || !Number(id.substr(0, c1), out.major, 16) ||
      !Number(id.substr(c1 + 1, c2 - c1 - 1), out.minor, 16) || !Number(id.substr(c2 + 1), out.inode)) {
    return std::nullopt;
  }
  return out;
}

}  // namespace

bool internal::Opens(pid_t pid, dev_t dev, uint64_t ino) {
  const std::string dir = ProcPath(pid, "fd");
  auto names = fs::ReadDirNames(dir);
  if (!names) return false;
  for (const std::string& name : *names) {
    struct stat st {};
    if (::stat((dir + "/" + name).c_str(), &st) == 0 && st.st_dev == dev && st.st_ino == ino) return true;
  }
  return false;
}

std::vector<pid_t> internal::FlockHoldersIn(std::string_view locks, dev_t dev, uint64_t ino,
                                            const std::function<bool(pid_t)>& opens) {
  std::vector<pid_t> out;
  std::string_view rest = locks;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    auto line = ParseLockLine(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (!line || line->kind != "FLOCK" || line->inode != ino) continue;
    // The same device is the same file; another device may still be it,
    // seen through a subvolume, or a file of another file system.
    if ((line->major == ::major(dev) && line->minor == ::minor(dev)) || opens(line->pid)) {
      out.push_back(line->pid);
    }
  }
  return out;
}

Result<ProcInfo> Inspect(pid_t pid) {
  ProcInfo info;
  std::string stat = HV_TRY(fs::ReadFileLimit(ProcPath(pid, "stat"), 4096));
  auto parsed = ParseStat(stat);
  if (!parsed) return Errorf("%s: unreadable", ProcPath(pid, "stat"));
  info.stat = *parsed;
  std::string status = HV_TRY(fs::ReadFileLimit(ProcPath(pid, "status"), 64 << 10));
  auto uid = RealUid(status);
  if (!uid) return Errorf("%s: no Uid line", ProcPath(pid, "status"));
  info.uid = *uid;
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

Result<std::vector<pid_t>> FlockHolders(std::string_view path) {
  struct stat st {};
  if (::stat(std::string(path).c_str(), &st) != 0) return fs::PathErr("stat", path, errno);
  std::string locks = HV_TRY(fs::ReadFileLimit("/proc/locks", 64 << 20));
  return internal::FlockHoldersIn(locks, st.st_dev, st.st_ino,
                                  [&st](pid_t pid) { return internal::Opens(pid, st.st_dev, st.st_ino); });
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
