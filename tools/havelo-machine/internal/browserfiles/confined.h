// A folder handle through which every name is resolved beneath the folder.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/error/error.h"
#include "base/fs/fd.h"

namespace hv::machine::browserfiles {

class ConfinedDir {
 public:
  // Opens the folder itself; a relative path starts at the working folder.
  static Result<ConfinedDir> Open(const std::string& root);

  // Opens `name` beneath the folder: a ".." or a symbolic link (absolute,
  // or relative and leading out) that would leave the folder fails, as
  // does any failure of the system; a link that stays inside is followed.
  // A name with a ".." step whose walk the kernel could not vouch for,
  // because something on the system was renamed or mounted meanwhile, is
  // walked again, up to a bound.
  Result<fs::Fd> OpenAt(const std::string& name, int flags, mode_t mode = 0) const;

 private:
  explicit ConfinedDir(fs::Fd fd) : fd_(std::move(fd)) {}
  fs::Fd fd_;
};

}  // namespace hv::machine::browserfiles
