// A periodic tick, as Go's time.Ticker: ticks fall on a fixed schedule
// from the start; a receiver that falls behind gets one late tick at once
// and the ones it missed are dropped, not queued.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>

#include "base/error/error.h"
#include "base/rt/clock.h"
#include "base/rt/context.h"

namespace hv::rt {

class Ticker {
 public:
  // Ticks every `period` on `clock`, the first one `period` from now. A
  // period that is not positive never ticks. `clock` must outlive the
  // ticker.
  Ticker(const Clock& clock, std::chrono::nanoseconds period);
  explicit Ticker(std::chrono::nanoseconds period) : Ticker(RealClock(), period) {}
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;
  // Waiters must have returned before the ticker goes.
  ~Ticker();

  // Blocks until the next tick and returns the wall time it fell due, or
  // the context's error when the context ends first. Each tick goes to one
  // waiter.
  Result<WallTime> Wait(const ContextPtr& ctx);

  // No more ticks; waiters keep waiting (for their context), as on a
  // channel that stays open.
  void Stop();
  // Restarts the schedule: ticks every `period` from now.
  void Reset(std::chrono::nanoseconds period);

 private:
  void WakeWaiters(std::unique_lock<std::mutex>& lock);

  const Clock& clock_;
  std::mutex mu_;
  std::chrono::nanoseconds period_;
  SteadyTime next_;
  bool stopped_ = false;
  uint64_t generation_ = 0;  // changes on Stop and Reset
  std::map<uint64_t, CancelFunc> waiters_;  // wakes each current waiter
  uint64_t nextWaiter_ = 0;
};

}  // namespace hv::rt
