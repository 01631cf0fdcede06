// Cancellation contexts, as Go's context package: a tree of contexts that
// end by cancel or deadline; an ended context wakes everything that waits
// on it. Always held by shared_ptr.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error/error.h"

namespace hv::rt {

// The two ways a context ends. Their texts are Go's.
inline const Sentinel Canceled{"context canceled"};
inline const Sentinel DeadlineExceeded{"context deadline exceeded"};

using SteadyTime = std::chrono::steady_clock::time_point;

class Context;
using ContextPtr = std::shared_ptr<Context>;

// Unregisters its callback when destroyed (or Reset). Movable only.
// When the callback is running on another thread at that moment, Reset
// waits for it to return, so nothing it captured is used afterwards: do not
// destroy a Registration while holding a lock its callback takes.
class Registration {
 public:
  Registration() = default;
  Registration(Registration&&) noexcept;
  Registration& operator=(Registration&&) noexcept;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration();
  void Reset();

 private:
  friend class Context;
  Registration(std::weak_ptr<Context> ctx, uint64_t id) : ctx_(std::move(ctx)), id_(id) {}
  std::weak_ptr<Context> ctx_;
  uint64_t id_ = 0;
};

class Context : public std::enable_shared_from_this<Context> {
 public:
  virtual ~Context();

  // True once the context has ended.
  bool Done() const;
  // False for a context that can never end (Background(), Detached()):
  // a wait on its end needs nothing that could wake it.
  bool CanEnd() const;
  // Canceled or DeadlineExceeded once ended; an empty Status before.
  Status Err() const;
  // The deadline, when there is one (the earliest along the chain).
  std::optional<SteadyTime> Deadline() const;

  // Blocks until the context ends or `d` passes; true when it ended.
  bool WaitFor(std::chrono::nanoseconds d) const;
  bool WaitUntil(SteadyTime t) const;
  // Blocks until the context ends.
  void Wait() const;

  // Runs `fn` once when the context ends (at once, on this thread, when it
  // already has). Callbacks only signal: they run under no lock of the
  // context but may run on the timer thread or a canceller's thread.
  [[nodiscard]] Registration OnDone(std::function<void()> fn);

 protected:
  Context();

 private:
  friend class Registration;
  friend struct ContextAccess;
  struct State;
  std::shared_ptr<State> state_;
};

using CancelFunc = std::function<void()>;

// The root context: never ends.
ContextPtr Background();
// A child that ends with its parent or when `cancel` is called.
std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr& parent);
// A child that also ends at `deadline` (DeadlineExceeded).
std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr& parent, SteadyTime deadline);
std::pair<ContextPtr, CancelFunc> WithTimeout(const ContextPtr& parent, std::chrono::nanoseconds timeout);
// A context that keeps nothing of the parent's ending (Go's WithoutCancel):
// for work that must finish even when the caller's context ends.
ContextPtr Detached(const ContextPtr& parent);

namespace detail {
// Cancels `c` if it is still alive, without keeping it alive; for links
// that must not hold the context (a signal subscription, say).
CancelFunc WeakCancel(const ContextPtr& c);
// Ends `c` with DeadlineExceeded unless it has ended already; for clocks
// that keep deadlines of their own (Clock::WithDeadline).
void Expire(const ContextPtr& c);
// How many callbacks wait on `c` (children's links included); for tests.
size_t CallbackCount(const Context& c);
}  // namespace detail

}  // namespace hv::rt
