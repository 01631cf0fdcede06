#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs/fd.h"
#include "base/fs/fs.h"
#include "tools/havelo-machine/internal/files/files.h"

namespace hv::machine::files {

Result<ReadResult> Read(std::string_view path, int64_t offset, int64_t length, const Scope& scope) {
  const std::string real = HV_TRY(Resolve(path, Access::Read, scope));
  if (offset < 0 || length < 0) return fs::PathErr("read", real, EINVAL);
  // Non-blocking: opening a pipe would otherwise wait for a writer, and a
  // positioned read of one fails anyway.
  fs::Fd fd(::open(real.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return fs::PathErr("open", real, errno);
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return fs::PathErr("stat", real, errno);
  if (S_ISDIR(st.st_mode)) return Error("is a directory");

  ReadResult out;
  out.size = st.st_size;
  out.data.resize(static_cast<size_t>(length));
  size_t got = 0;
  while (got < out.data.size()) {
    ssize_t n = ::pread(fd.Get(), out.data.data() + got, out.data.size() - got,
                        static_cast<off_t>(offset) + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fs::PathErr("read", real, errno);
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.data.resize(got);
  out.eof = offset + static_cast<int64_t>(got) >= out.size;
  return out;
}

}  // namespace hv::machine::files
