#include "tools/havelo-machine/internal/browserfiles/confined.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs/fs.h"

namespace hv::machine::browserfiles {

namespace {
// How many walks one open may take. Each walk is a fresh chance: to fail
// them all, renames or mounts must keep landing inside every walk, and a
// busy machine spoils only a few in a hundred. The bound keeps an open
// from going on for ever under a loop of renames.
constexpr int kOpenAttempts = 128;
}  // namespace

Result<ConfinedDir> ConfinedDir::Open(const std::string& root) {
  fs::Fd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fs::PathErr("open", root, errno);
  return ConfinedDir(std::move(fd));
}

Result<fs::Fd> ConfinedDir::OpenAt(const std::string& name, int flags, mode_t mode) const {
  struct open_how how {};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & O_CREAT) != 0 ? mode : 0;
  // The kernel does the confinement while it walks the name, so nothing
  // swapped in between a check and the open can lead outside.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  // EAGAIN: the name has a ".." step and something on the system was
  // renamed or mounted since the walk began, so the kernel could not be
  // sure the walk stayed beneath. Nothing was opened or created; the whole
  // name is walked again. (An O_NONBLOCK open of a file another process
  // holds a lease on also fails so; it ends refused after the same tries.)
  int again = 0;
  for (;;) {
    long fd = ::syscall(SYS_openat2, fd_.Get(), name.c_str(), &how, sizeof how);
    if (fd >= 0) return fs::Fd(static_cast<int>(fd));
    if (errno == EAGAIN && ++again < kOpenAttempts) continue;
    if (errno != EINTR) return fs::PathErr("openat2", name, errno);
  }
}

}  // namespace hv::machine::browserfiles
