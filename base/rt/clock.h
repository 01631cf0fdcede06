// Injected time: code with time rules takes a Clock, so tests drive time
// with a FakeClock instead of sleeping. Contexts' own deadlines always use
// real monotonic time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/error/error.h"
#include "base/rt/context.h"

namespace hv::rt {

using WallTime = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time, for timestamps and dates.
  virtual WallTime Now() const = 0;
  // Monotonic time, for intervals and timeouts.
  virtual SteadyTime Monotonic() const = 0;
  // Blocks until Monotonic() reaches `t` (Ok) or `ctx` ends first (its
  // error).
  virtual Status SleepUntil(const ContextPtr& ctx, SteadyTime t) const = 0;
  // A child of `parent` that also ends with DeadlineExceeded once
  // Monotonic() reaches `deadline`, so a time limit follows this clock. The
  // system clock's is rt::WithDeadline.
  virtual std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr& parent, SteadyTime deadline) const;
};

// The system's clocks.
class SystemClock final : public Clock {
 public:
  WallTime Now() const override;
  SteadyTime Monotonic() const override;
  Status SleepUntil(const ContextPtr& ctx, SteadyTime t) const override;
};

// The process-wide SystemClock.
Clock& RealClock();

// Blocks for `d` on `clock`; returns the context's error when it ends
// first.
Status Sleep(const ContextPtr& ctx, const Clock& clock, std::chrono::nanoseconds d);

// A clock that moves only when told. Sleepers wake when Advance carries
// the monotonic time past their deadline.
class FakeClock final : public Clock {
 public:
  // Starts at `wall` (by default 2024-01-01T00:00:00Z).
  explicit FakeClock(WallTime wall = WallTime(std::chrono::seconds(1704067200)));

  WallTime Now() const override;
  SteadyTime Monotonic() const override;
  Status SleepUntil(const ContextPtr& ctx, SteadyTime t) const override;
  // Ends the child when Advance reaches `deadline` (at once when it has).
  std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr& parent, SteadyTime deadline) const override;

  // Moves both clocks forward by `d`.
  void Advance(std::chrono::nanoseconds d);
  // Steps the wall clock to `wall`, as a clock correction does; monotonic
  // time does not move.
  void Set(WallTime wall);

  // How many callers are in SleepUntil now.
  size_t Sleepers() const;
  // Blocks until at least `n` callers are in SleepUntil, so a test can
  // advance time knowing the sleeper has read its deadline.
  void AwaitSleepers(size_t n) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  WallTime wall_;
  SteadyTime mono_;
  mutable size_t sleepers_ = 0;
  // Children of WithDeadline still waiting for their time.
  mutable std::vector<std::pair<SteadyTime, std::weak_ptr<Context>>> deadlines_;
};

}  // namespace hv::rt
