#include "tools/havelo-machine/internal/browserfiles/confined.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs/fs.h"

namespace hv::machine::browserfiles {

namespace {
// How many walks one open may take while renames keep spoiling its ".."
// steps. A loop of renames elsewhere spoils about one walk in two hundred;
// at this bound a spurious refusal is out of reach, and an open still ends.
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
  // EAGAIN: a ".." step was taken while something on the system was
  // renamed or mounted, so the kernel could not be sure it stayed beneath.
  // Nothing was opened; the walk is taken again, a bounded number of times,
  // so that renames elsewhere cannot keep it going for ever.
  int again = 0;
  for (;;) {
    long fd = ::syscall(SYS_openat2, fd_.Get(), name.c_str(), &how, sizeof how);
    if (fd >= 0) return fs::Fd(static_cast<int>(fd));
    if (errno == EAGAIN && ++again < kOpenAttempts) continue;
    if (errno != EINTR) return fs::PathErr("openat2", name, errno);
  }
}

}  // namespace hv::machine::browserfiles
