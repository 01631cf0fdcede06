// Temporary folders.
#include <stdlib.h>

#include <cerrno>

#include "base/fs/fs.h"
#include "base/fs/path.h"

namespace hv::fs {

std::string TempDir() {
  const char* t = ::getenv("TMPDIR");
  return t != nullptr && *t != '\0' ? std::string(t) : std::string("/tmp");
}

Result<std::string> MkdirTemp(std::string_view dir, std::string_view prefix) {
  std::string tmpl = Join(dir.empty() ? TempDir() : std::string(dir), std::string(prefix) + "XXXXXX");
  if (::mkdtemp(tmpl.data()) == nullptr) return PathErr("mkdirtemp", tmpl, errno);
  return tmpl;
}

}  // namespace hv::fs
