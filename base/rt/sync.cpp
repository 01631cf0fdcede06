#include "base/rt/sync.h"

#include "base/rt/time.h"

namespace hv::rt {

void Event::Set() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    set_.store(true, std::memory_order_release);
  }
  cv_.notify_all();
}

void Event::Wait() const {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return IsSet(); });
}

bool Event::WaitFor(std::chrono::nanoseconds d) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_until(lock, AddSaturated(std::chrono::steady_clock::now(), d),
                        [this] { return IsSet(); });
}

Status Event::Wait(const ContextPtr& ctx) const {
  if (detail::AwaitOrEnd(mu_, cv_, *ctx, [this] { return IsSet(); }, [] {})) return Ok();
  return ctx->Err();
}

void WaitGroup::Add(int64_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  count_ += n;
  // A count below zero is a caller's bug; waiters are released rather
  // than left hanging.
  if (count_ <= 0) {
    count_ = 0;
    cv_.notify_all();
  }
}

void WaitGroup::Wait() const {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return count_ == 0; });
}

bool WaitGroup::WaitFor(std::chrono::nanoseconds d) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_until(lock, AddSaturated(std::chrono::steady_clock::now(), d),
                        [this] { return count_ == 0; });
}

Status WaitGroup::Wait(const ContextPtr& ctx) const {
  if (detail::AwaitOrEnd(mu_, cv_, *ctx, [this] { return count_ == 0; }, [] {})) return Ok();
  return ctx->Err();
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
