// Waiting on descriptors under cancellation: what processes and sockets
// both need.
#pragma once

#include <poll.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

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

// For a file a person names on the command line or in the environment (a
// key file), which may be a link, a pipe such as <(...) or /dev/stdin, or
// a terminal: links are followed; a regular file, a fifo or a character
// device is read until its end, at most limit bytes: one more fails with
// ErrTooLarge at once, so an endless device ends. A fifo that nobody has
// opened for writing yet, or a terminal nobody types at, is waited for,
// as cat would wait, until ctx ends (Ctrl-C): then ctx's error. A folder
// fails with "read <path>: is a directory"; a socket or block device with
// "read <path>: not a regular file, pipe or character device". A null ctx
// never ends.
Result<std::string> ReadFileOrStream(const rt::ContextPtr& ctx, std::string_view path, size_t limit);

// Sets or clears O_NONBLOCK.
Status SetNonBlocking(int fd, bool on);

}  // namespace hv::fs
