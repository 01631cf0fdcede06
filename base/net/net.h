// Unix-domain stream sockets: listen with a file mode, accept and connect
// under cancellation, the peer's credentials, and a buffered connection
// that reads newline-delimited lines with a cap and writes with a deadline.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "base/fs/wait.h"
#include "base/rt/context.h"

namespace hv::net {

using fs::Deadline;
using fs::Forever;

// A line longer than the reader's cap. The connection is unusable after it:
// where the next line starts is unknown.
inline const Sentinel ErrLineTooLong{"line too long"};
// The peer closed the connection and every line has been read.
inline const Sentinel ErrEOF{"EOF"};
// A read or write deadline passed.
inline const Sentinel ErrTimeout{"i/o timeout"};
// An operation on a closed connection or listener.
inline const Sentinel ErrClosed{"use of closed network connection"};

// Who is at the other end, as the kernel saw it at connect time.
struct Cred {
  uid_t uid = 0;
  gid_t gid = 0;
  pid_t pid = 0;
};

Result<Cred> PeerCred(int fd);

// One thread may read while another writes; each side is used by one
// thread at a time.
class Conn {
 public:
  Conn() = default;
  // Takes a connected stream socket (made non-blocking here).
  explicit Conn(fs::Fd fd);
  Conn(Conn&&) noexcept = default;
  Conn& operator=(Conn&&) noexcept = default;

  int Fd() const { return fd_.Get(); }
  bool Valid() const { return fd_.Valid(); }

  // The next line without its '\n'. A last line without a newline is
  // returned as it is, then ErrEOF. A line of more than `maxBytes` bytes is
  // ErrLineTooLong, and so is every later call. Ends with the context's
  // error or ErrTimeout at `deadline`; what was read so far stays buffered
  // for the next call.
  Result<std::string> ReadLine(const rt::ContextPtr& ctx, size_t maxBytes,
                               Deadline deadline = Forever());
  // Up to `maxBytes` bytes (at least one): what is buffered first, else one
  // read from the socket. ErrEOF at the end; otherwise as ReadLine.
  Result<std::string> Read(const rt::ContextPtr& ctx, size_t maxBytes, Deadline deadline = Forever());
  // Writes all of `data` or fails. A write cut short by the deadline or by
  // `ctx` leaves the stream in an unknown state, so later writes fail too.
  Status WriteAll(std::string_view data, Deadline deadline = Forever(), const rt::ContextPtr& ctx = nullptr);

  // Reads under `ctx` wait on `watch`, a watch of `ctx` that other
  // connections may share, instead of making one of their own (they still
  // do when `watch` holds no descriptor).
  void WatchReads(const rt::ContextPtr& ctx, fs::CancelFd watch);

  Result<Cred> PeerCred() const { return net::PeerCred(fd_.Get()); }
  // Only the owner closes; a reader on another thread is woken through its
  // context instead.
  void Close() { fd_.Close(); }

 private:
  // Reads once more into buf_ (or sees the end), waiting while there is
  // nothing to read.
  Status Fill(const rt::ContextPtr& ctx, Deadline deadline);
  // Waits until the socket is readable, `ctx` ends or `deadline` passes.
  Result<fs::Ready> WaitReadable(const rt::ContextPtr& ctx, Deadline deadline);
  // The descriptor that wakes a read waiting on `ctx`: -1 for a context
  // that can never end, else the one kept from the last wait when that
  // was on the same context (a connection's reads mostly share one).
  Result<int> ReadCancelFd(const rt::ContextPtr& ctx);

  struct Watched {
    std::weak_ptr<rt::Context> ctx;
    fs::CancelFd fd;
  };
  // Set by a write, taken by the next read: just after a write the peer's
  // answer is seldom there yet, so that read waits before it reads. Moves
  // as a plain value; the writer and the reader may be two threads.
  struct Wrote {
    std::atomic<bool> on{false};
    Wrote() = default;
    Wrote(Wrote&& o) noexcept : on(o.on.load(std::memory_order_relaxed)) {}
    Wrote& operator=(Wrote&& o) noexcept {
      on.store(o.on.load(std::memory_order_relaxed), std::memory_order_relaxed);
      return *this;
    }
  };

  fs::Fd fd_;
  std::optional<Watched> readWatch_;
  std::string buf_;    // buf_[start_..] is read but not yet returned
  size_t start_ = 0;
  size_t scanned_ = 0;  // bytes after start_ known to hold no newline
  bool eof_ = false;
  Wrote wrote_;
  std::optional<Error> readErr_, writeErr_;  // sticky failures
};

class Listener {
 public:
  Listener() = default;
  Listener(Listener&&) noexcept;
  Listener& operator=(Listener&&) noexcept;
  ~Listener();

  int Fd() const { return fd_.Get(); }
  const std::string& Path() const { return path_; }
  // Stops listening and removes the socket file when it is still ours.
  void Close();

 private:
  friend Result<Listener> Listen(const std::string& path, mode_t mode);
  fs::Fd fd_;
  std::string path_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

// Listen creates the socket at `path` with file mode `mode`. A socket file
// left there by a dead listener is replaced; a live one, or anything that
// is not a socket, is an error. Paths too long for a socket address are
// bound through the folder's descriptor.
Result<Listener> Listen(const std::string& path, mode_t mode);

// Waits for the next connection; the context's error when it ends first.
Result<Conn> Accept(const Listener& listener, const rt::ContextPtr& ctx);
// As Accept, for a loop that accepts under one context: `watch` is a watch
// of `ctx` that the loop made once, so no wait makes a descriptor of its own.
Result<Conn> Accept(const Listener& listener, const rt::ContextPtr& ctx, const fs::CancelFd& watch);

// Connects to the socket at `path`, waiting at most `timeout` for room in
// a busy listener's queue.
Result<Conn> Connect(const std::string& path, std::chrono::nanoseconds timeout);

}  // namespace hv::net
