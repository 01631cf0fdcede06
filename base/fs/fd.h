// Descriptors: the one owned-descriptor type and the calls every writer
// of a file needs. Errors read as the rest of this package's do
// ("write /a/b: no space left on device").
#pragma once

#include <cstddef>
#include <string_view>

#include "base/error/error.h"

namespace hv::fs {

// An owned descriptor: closed on destruction, never copied.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.Release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) Reset(o.Release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  explicit operator bool() const { return Valid(); }
  // Gives up ownership without closing.
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes what it holds (errors ignored) and takes fd.
  void Reset(int fd = -1);
  void Close() { Reset(); }
  // Closes and reports what close(2) says (some file systems report
  // deferred write errors only there), naming path; nothing to do for an
  // invalid descriptor. It is closed either way and never retried.
  Status Close(std::string_view path);

 private:
  int fd_ = -1;
};

// Writes all of data, retrying on EINTR; a write that moves no byte fails
// (EIO), so a full device never spins. Errors name path. When written is
// given it receives how many bytes reached the file, also on failure.
Status WriteAll(int fd, std::string_view data, std::string_view path, size_t* written = nullptr);

// read(2) retried on EINTR: how many bytes arrived, 0 at the end.
Result<size_t> Read(int fd, char* buf, size_t n, std::string_view path);

// fsync(2), retried on EINTR.
Status Sync(int fd, std::string_view path);
// fdatasync(2), retried on EINTR: the data and the size, not the times.
Status SyncData(int fd, std::string_view path);
// Makes the entries of a folder (a rename, a new file) durable. Some file
// systems cannot sync a folder and say EINVAL; that is not an error.
Status SyncDir(std::string_view dir);

}  // namespace hv::fs
