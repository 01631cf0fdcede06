// Small synchronisation pieces that work with cancellation contexts:
// Event, WaitGroup, Slots, Snapshot<T>, DropQueue<T>.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/error/error.h"
#include "base/rt/context.h"

namespace hv::rt {

namespace detail {

// Waits on `cv` until `ready()` holds (checked under `mu`) or `ctx` ends.
// When ready, runs `then()` still under `mu` and returns true. The context
// callback takes `mu` to notify, so it is registered before the lock is
// taken and removed after it is released.
template <class Ready, class Then>
bool AwaitOrEnd(std::mutex& mu, std::condition_variable& cv, Context& ctx, Ready ready, Then then) {
  Registration wake = ctx.OnDone([&mu, &cv] {
    std::lock_guard<std::mutex> lock(mu);
    cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(mu);
  cv.wait(lock, [&] { return ready() || ctx.Done(); });
  if (!ready()) return false;
  then();
  return true;
}

}  // namespace detail

// Something a caller waits for: until it holds, for at most a while, or
// until a context ends.
class Awaitable {
 public:
  virtual ~Awaitable() = default;
  void Wait() const;
  // True when it held within `d`.
  bool WaitFor(std::chrono::nanoseconds d) const;
  // Ok once it holds; the context's error when the context ends first.
  Status Wait(const ContextPtr& ctx) const;

 protected:
  // Checked under mu_.
  virtual bool Ready() const = 0;
  // Changes the state under mu_ and wakes the waiters.
  template <class Fn>
  void Change(Fn fn) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      fn();
    }
    cv_.notify_all();
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
};

// A one-shot flag: once set, stays set and releases every waiter.
class Event : public Awaitable {
 public:
  void Set();
  bool IsSet() const { return set_.load(std::memory_order_acquire); }

 private:
  bool Ready() const override { return IsSet(); }
  std::atomic<bool> set_{false};
};

// Counts outstanding work, as Go's sync.WaitGroup; waits end at zero.
class WaitGroup : public Awaitable {
 public:
  void Add(int64_t n = 1);
  void Done() { Add(-1); }

 private:
  bool Ready() const override { return count_ == 0; }
  int64_t count_ = 0;
};

// A counting semaphore that never blocks: a caller that finds every slot
// taken gives up (and answers "busy", say).
class Slots {
 public:
  explicit Slots(size_t capacity) : capacity_(capacity) {}
  bool TryAcquire();
  void Release();
  size_t InUse() const { return inUse_.load(std::memory_order_acquire); }
  size_t Capacity() const { return capacity_; }

 private:
  const size_t capacity_;
  std::atomic<size_t> inUse_{0};
};

// Takes what `slot` holds (a smart pointer) under `mu`, leaving it empty,
// so that it can be closed without the lock.
template <class T>
T TakeUnder(std::mutex& mu, T& slot) {
  std::lock_guard<std::mutex> lock(mu);
  return std::move(slot);
}

// A published immutable value: readers take a pointer that stays valid
// however often the value is replaced.
template <class T>
class Snapshot {
 public:
  using Ptr = std::shared_ptr<const T>;

  Snapshot() = default;
  explicit Snapshot(Ptr initial) : value_(std::move(initial)) {}

  Ptr Load() const {
    std::lock_guard<std::mutex> lock(mu_);
    return value_;
  }
  void Store(Ptr v) {
    Ptr old;  // released outside the lock
    std::lock_guard<std::mutex> lock(mu_);
    old = std::exchange(value_, std::move(v));
  }
  void Store(T v) { Store(std::make_shared<const T>(std::move(v))); }
  // Replaces the value with `desired` only if it is still `expected` (the
  // same pointer, not an equal value); reports whether it did.
  bool CompareAndSwap(const Ptr& expected, Ptr desired) {
    Ptr old;
    std::lock_guard<std::mutex> lock(mu_);
    if (value_ != expected) return false;
    old = std::exchange(value_, std::move(desired));
    return true;
  }

 private:
  mutable std::mutex mu_;
  Ptr value_;
};

// What Pop reports once a closed queue has been drained.
inline const Sentinel ErrQueueClosed{"queue closed"};

// A bounded queue whose producers never block: an item that finds the
// queue full is dropped.
template <class T>
class DropQueue {
 public:
  explicit DropQueue(size_t capacity) : capacity_(capacity) {}

  // False (and the item dropped) when the queue is full or closed.
  bool TryPush(T item) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (closed_ || items_.size() >= capacity_) {
        dropped_++;
        return false;
      }
      items_.push_back(std::move(item));
    }
    cv_.notify_one();
    return true;
  }

  // Blocks until an item arrives (returning it), the context ends (its
  // error), or the queue is closed and empty (ErrQueueClosed).
  Result<T> Pop(const ContextPtr& ctx) {
    std::optional<T> item;
    bool ready = detail::AwaitOrEnd(
        mu_, cv_, *ctx, [&] { return !items_.empty() || closed_; },
        [&] {
          if (items_.empty()) return;
          item.emplace(std::move(items_.front()));
          items_.pop_front();
        });
    if (item) return std::move(*item);
    if (ready) return ErrQueueClosed;
    return ctx->Err().error();
  }

  std::optional<T> TryPop() {
    std::lock_guard<std::mutex> lock(mu_);
    if (items_.empty()) return std::nullopt;
    std::optional<T> item(std::move(items_.front()));
    items_.pop_front();
    return item;
  }

  // Refuses further items; waiting Pops drain what is left, then return
  // ErrQueueClosed.
  void Close() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  size_t Size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return items_.size();
  }
  // How many items were dropped so far.
  uint64_t Dropped() const {
    std::lock_guard<std::mutex> lock(mu_);
    return dropped_;
  }

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  bool closed_ = false;
  uint64_t dropped_ = 0;
};

}  // namespace hv::rt
