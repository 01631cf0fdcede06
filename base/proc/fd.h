// Descriptors and waiting under cancellation: the small pieces that both
// processes and sockets need.
#pragma once

#include <poll.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "base/rt/context.h"

namespace hv::proc {

// "<prefix>: <errno text>" for a failed system call. Like the errors of
// base/fs it carries an fs::PathError payload (fs::ErrnoOf reads the
// errno) and the identity fs::ErrNotExist, ErrExist or ErrPermission
// where the errno says so.
Error SysError(std::string_view prefix, int err);
// Just the errno text, with the same payload and identity.
Error SysError(int err);

// An owned descriptor: closed on destruction, never copied.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.Release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  explicit operator bool() const { return Valid(); }
  // Gives up ownership without closing.
  int Release();
  void Close();

 private:
  int fd_ = -1;
};

// An eventfd that becomes readable when a context ends. The descriptor is
// shared with the context's callback, so it stays open while the callback
// may still write to it.
class CancelFd {
 public:
  // A null context never ends (the descriptor never becomes readable).
  static Result<CancelFd> Watch(const rt::ContextPtr& ctx);
  int Get() const { return fd_ ? fd_->Get() : -1; }

 private:
  std::shared_ptr<Fd> fd_;
  rt::Registration reg_;
};

// A point in time to give up at; Forever() waits without limit.
using Deadline = rt::SteadyTime;
inline Deadline Forever() { return Deadline::max(); }

// Milliseconds until `deadline` for poll(): -1 when there is none, rounded
// up so that a wait never ends before its deadline.
int PollTimeout(Deadline deadline);

// What WaitFd saw.
enum class Ready { kFd, kCanceled, kTimeout };

// Waits until `fd` has one of `events`, `cancelFd` turns readable (when it
// is >= 0) or `deadline` passes. Retries on EINTR.
Result<Ready> WaitFd(int fd, short events, int cancelFd, Deadline deadline);

// Sets or clears O_NONBLOCK.
Status SetNonBlocking(int fd, bool on);

}  // namespace hv::proc
