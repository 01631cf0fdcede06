// Waiting on descriptors under cancellation: what processes and sockets
// both need.
#pragma once

#include <poll.h>

#include <memory>

#include "base/error/error.h"
#include "base/fs/fd.h"
#include "base/rt/context.h"

namespace hv::fs {

// An eventfd that becomes readable when a context ends. The descriptor is
// shared with the context's callback, so it stays open while the callback
// may still write to it. Copies share one descriptor and one callback, so
// waits of many connections under one context can watch a single watch;
// both stay until the last copy goes.
class CancelFd {
 public:
  // A null context never ends (the descriptor never becomes readable).
  static Result<CancelFd> Watch(const rt::ContextPtr& ctx);
  int Get() const { return watch_ ? watch_->fd->Get() : -1; }

 private:
  struct Shared {
    std::shared_ptr<Fd> fd;
    rt::Registration reg;
  };
  std::shared_ptr<const Shared> watch_;
};

// A point in time to give up at; Forever() waits without limit.
using Deadline = rt::SteadyTime;
inline Deadline Forever() { return Deadline::max(); }

// Milliseconds until `deadline` for poll(): -1 when there is none, rounded
// up so that a wait never ends before its deadline.
int PollTimeout(Deadline deadline);

// What WaitFd saw.
enum class Ready { Fd, Canceled, Timeout };

// Waits until `fd` has one of `events`, `cancelFd` turns readable (when it
// is >= 0) or `deadline` passes. Retries on EINTR.
Result<Ready> WaitFd(int fd, short events, int cancelFd, Deadline deadline);

// Sets or clears O_NONBLOCK.
Status SetNonBlocking(int fd, bool on);

}  // namespace hv::fs
