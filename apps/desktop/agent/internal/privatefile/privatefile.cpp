#include "apps/desktop/agent/internal/privatefile/privatefile.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/fs/fs.h"

namespace hv::agentd::privatefile {

Status Check(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fs::SysError("fstat", errno);
  if (!S_ISREG(st.st_mode) || (st.st_mode & 0077) != 0) return ErrRefused;
  return Ok();
}

}  // namespace hv::agentd::privatefile
