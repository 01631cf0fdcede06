// For root tests: a small tmpfs that a test fills to the brim, to see what
// a full disk does to the code that writes there. The calling thread first
// enters a private mount namespace of its own, which every thread and
// process it starts afterwards inherits, so the machine's mounts never see
// the file system and it goes with the test process however that ends.
// Every member is called from the thread that made the object. Header
// only; never used by a program.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "testing/support/mount_namespace.h"

namespace hv::testsupport {

class SmallTmpfs {
 public:
  // An empty tmpfs of `bytes` on a fresh folder under the system's
  // temporary folder. Path() is empty when that failed; Why() says why.
  explicit SmallTmpfs(size_t bytes = 256 * 1024) {
    if (auto no = WhyNoMountNamespace()) {
      why_ = *no;
      return;
    }
    // Private first: a mount below a shared one would reach the
    // machine's namespace.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      why_ = std::string("private mount namespace: ") + std::strerror(errno);
      return;
    }
    std::string dir = (std::filesystem::temp_directory_path() / "hv-tmpfs-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) {
      why_ = std::string("mkdtemp: ") + std::strerror(errno);
      return;
    }
    const std::string opts = "size=" + std::to_string(bytes) + ",mode=0700";
    if (::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, opts.c_str()) != 0) {
      why_ = std::string("mount tmpfs: ") + std::strerror(errno);
      ::rmdir(dir.c_str());
      return;
    }
    path_ = dir;
  }
  ~SmallTmpfs() {
    if (path_.empty()) return;
    ::umount2(path_.c_str(), MNT_DETACH);
    ::rmdir(path_.c_str());
  }
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;

  const std::string& Path() const { return path_; }
  std::string Join(const std::string& name) const { return path_ + "/" + name; }
  const std::string& Why() const { return why_; }

  // Writes a filler file until the file system takes no further byte;
  // false when something else than a full disk stopped it.
  bool Fill() {
    const std::string filler = Join(kFiller);
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    static const char kPage[4096] = {};
    // Pages first, then single bytes for whatever a page would not fit.
    for (size_t chunk : {sizeof kPage, size_t{1}}) {
      while (::write(fd, kPage, chunk) > 0) {
      }
      if (errno != ENOSPC) {
        ::close(fd);
        return false;
      }
    }
    return ::close(fd) == 0;
  }
  // Removes the filler: the space is back.
  bool Free() { return ::unlink(Join(kFiller).c_str()) == 0; }

 private:
  static constexpr const char* kFiller = ".filler";
  std::string path_;
  std::string why_;
};

}  // namespace hv::testsupport
