#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/fs/fs.h"
#include "base/net/net.h"

namespace hv::net {

Conn::Conn(fs::Fd fd) : fd_(std::move(fd)) {
  if (fd_) (void)fs::SetNonBlocking(fd_.Get(), true);
}

Result<std::string> Conn::ReadLine(const rt::ContextPtr& ctx, size_t maxBytes, Deadline deadline) {
  if (readErr_) return *readErr_;
  if (!fd_) return ErrClosed;
  for (;;) {
    size_t avail = buf_.size() - start_;
    const char* base = buf_.data() + start_;
    if (const void* nl = std::memchr(base + scanned_, '\n', avail - scanned_)) {
      size_t len = static_cast<size_t>(static_cast<const char*>(nl) - base);
      if (len > maxBytes) break;
      std::string line(base, len);
      start_ += len + 1;
      scanned_ = 0;
      return line;
    }
    scanned_ = avail;
    if (avail > maxBytes) break;
    if (eof_) {
      if (avail == 0) return ErrEOF;
      std::string line(base, avail);
      start_ = buf_.size();
      scanned_ = 0;
      return line;
    }

    // Drop what was returned before reading more.
    if (start_ > 0) {
      buf_.erase(0, start_);
      start_ = 0;
    }
    HV_TRY(Fill(ctx, deadline));
  }
  readErr_ = Error(ErrLineTooLong);
  buf_.clear();
  start_ = scanned_ = 0;
  return *readErr_;
}

Result<std::string> Conn::Read(const rt::ContextPtr& ctx, size_t maxBytes, Deadline deadline) {
  if (readErr_) return *readErr_;
  if (!fd_) return ErrClosed;
  for (;;) {
    if (size_t avail = buf_.size() - start_; avail > 0) {
      size_t n = std::min(avail, maxBytes);
      std::string out = buf_.substr(start_, n);
      start_ += n;
      scanned_ = 0;
      if (start_ == buf_.size()) buf_.clear(), start_ = 0;
      return out;
    }
    if (eof_) return ErrEOF;
    HV_TRY(Fill(ctx, deadline));
  }
}

Result<int> Conn::ReadCancelFd(const rt::ContextPtr& ctx) {
  if (!ctx || !ctx->CanEnd()) return -1;
  if (!readWatch_ || readWatch_->ctx.lock() != ctx) {
    readWatch_.reset();  // its descriptor goes before a new one is made
    readWatch_ = Watched{ctx, HV_TRY(fs::CancelFd::Watch(ctx))};
  }
  return readWatch_->fd.Get();
}

void Conn::WatchReads(const rt::ContextPtr& ctx, fs::CancelFd watch) {
  readWatch_.reset();
  // Without a descriptor a read makes its own watch, as it would anyway.
  if (ctx && watch.Get() >= 0) readWatch_ = Watched{ctx, std::move(watch)};
}

Result<fs::Ready> Conn::WaitReadable(const rt::ContextPtr& ctx, Deadline deadline) {
  const int cancelFd = HV_TRY(ReadCancelFd(ctx));
  return fs::WaitFd(fd_.Get(), POLLIN, cancelFd, deadline);
}

Status Conn::Fill(const rt::ContextPtr& ctx, Deadline deadline) {
  // After a write, wait first and spare a read that finds nothing. What
  // that wait saw counts only when the read after it finds nothing, as if
  // the read had come first: bytes that are there win over an ended
  // context or a passed deadline, and over a wait that failed (the read's
  // own wait then fails the same way).
  std::optional<fs::Ready> seen;
  if (wrote_.on.exchange(false, std::memory_order_relaxed)) {
    if (auto waited = WaitReadable(ctx, deadline)) seen = *waited;
  }
  for (;;) {
    char chunk[16 * 1024];
    ssize_t n = ::read(fd_.Get(), chunk, sizeof chunk);
    if (n > 0) {
      buf_.append(chunk, static_cast<size_t>(n));
      return Ok();
    }
    if (n == 0) {
      eof_ = true;
      return Ok();
    }
    int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) {
      readErr_ = fs::SysError("read", err);
      return *readErr_;
    }
    const fs::Ready ready = seen ? *seen : HV_TRY(WaitReadable(ctx, deadline));
    seen.reset();
    if (ready == fs::Ready::Canceled) return ctx->Err().error();
    if (ready == fs::Ready::Timeout) return ErrTimeout;
  }
}

Status Conn::WriteAll(std::string_view data, Deadline deadline, const rt::ContextPtr& ctx) {
  if (writeErr_) return *writeErr_;
  if (!fd_) return ErrClosed;
  std::optional<fs::CancelFd> cancel;
  bool started = false;
  while (!data.empty()) {
    ssize_t n = ::send(fd_.Get(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
      started = started || n > 0;
      if (started) wrote_.on.store(true, std::memory_order_relaxed);
      continue;
    }
    int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) {
      writeErr_ = fs::SysError("write", err);
      return *writeErr_;
    }
    if (!cancel && ctx && ctx->CanEnd()) cancel = HV_TRY(fs::CancelFd::Watch(ctx));
    auto ready = HV_TRY(fs::WaitFd(fd_.Get(), POLLOUT, cancel ? cancel->Get() : -1, deadline));
    if (ready != fs::Ready::Fd) {
      Error failed = ready == fs::Ready::Canceled ? ctx->Err().error() : Error(ErrTimeout);
      // Half a message on the wire: nothing sent after it can be framed.
      if (started) writeErr_ = failed;
      return failed;
    }
  }
  return Ok();
}

}  // namespace hv::net
