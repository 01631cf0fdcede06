// For fuzz targets that feed their input to a reader of stored files: one
// scratch folder for the whole run and a plain write into it. A failure
// of either is the harness's, so it aborts like a finding would.
#pragma once

#include <fcntl.h>
#include <stdlib.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "base/fs/fd.h"

namespace hv::testsupport {

// Aborts when `ok` is false: the fuzzer reports it as a crash.
inline void FuzzRequire(bool ok) {
  if (!ok) std::abort();
}

// A folder /tmp/<prefix>-XXXXXX made on the first call; every later call
// returns the same one, whatever its prefix.
inline const std::string& FuzzFolder(const std::string& prefix) {
  static const std::string dir = [&] {
    std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
    FuzzRequire(::mkdtemp(tmpl.data()) != nullptr);
    return tmpl;
  }();
  return dir;
}

// `path` holding exactly `text`, private to this user.
inline void FuzzPut(const std::string& path, std::string_view text) {
  fs::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  FuzzRequire(fd.Get() >= 0);
  FuzzRequire(fs::WriteAll(fd.Get(), text, path).has_value());
}

}  // namespace hv::testsupport
