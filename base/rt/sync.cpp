#include "base/rt/sync.h"

#include <algorithm>

#include "base/rt/time.h"

namespace hv::rt {

void Awaitable::Wait() const {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return Ready(); });
}

bool Awaitable::WaitFor(std::chrono::nanoseconds d) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_until(lock, AddSaturated(std::chrono::steady_clock::now(), d),
                        [this] { return Ready(); });
}

Status Awaitable::Wait(const ContextPtr& ctx) const {
  if (detail::AwaitOrEnd(mu_, cv_, *ctx, [this] { return Ready(); }, [] {})) return Ok();
  return ctx->Err();
}

void Event::Set() {
  Change([this] { set_.store(true, std::memory_order_release); });
}

void WaitGroup::Add(int64_t n) {
  Change([this, n] {
    // A count below zero is a caller's bug; waiters are released rather
    // than left hanging.
    count_ = std::max<int64_t>(count_ + n, 0);
  });
}

bool Slots::TryAcquire() {
  size_t n = inUse_.load(std::memory_order_relaxed);
  while (n < capacity_) {
    if (inUse_.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel)) return true;
  }
  return false;
}

void Slots::Release() {
  size_t n = inUse_.load(std::memory_order_relaxed);
  // Releasing more than was acquired must not wrap around to "all taken".
  while (n > 0 && !inUse_.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel)) {
  }
}

}  // namespace hv::rt
