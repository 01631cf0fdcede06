#include "base/rt/ticker.h"

#include "base/rt/time.h"

namespace hv::rt {

Ticker::Ticker(const Clock& clock, std::chrono::nanoseconds period) : clock_(clock) {
  Reset(period);
}

Ticker::~Ticker() { Stop(); }

void Ticker::Stop() {
  std::unique_lock<std::mutex> lock(mu_);
  stopped_ = true;
  WakeWaiters(lock);
}

void Ticker::Reset(std::chrono::nanoseconds period) {
  std::unique_lock<std::mutex> lock(mu_);
  period_ = period;
  stopped_ = period.count() <= 0;
  next_ = AddSaturated(clock_.Monotonic(), period);
  WakeWaiters(lock);
}

// Sends the current waiters back to read the new schedule.
void Ticker::WakeWaiters(std::unique_lock<std::mutex>& lock) {
  generation_++;
  std::map<uint64_t, CancelFunc> waiters;
  waiters.swap(waiters_);
  lock.unlock();
  for (const auto& [id, wake] : waiters) wake();
}

Result<WallTime> Ticker::Wait(const ContextPtr& ctx) {
  for (;;) {
    // Each wait runs under a child context that Stop and Reset end, so a
    // sleeper never fires on a schedule that has changed under it.
    auto [sleep, wake] = WithCancel(ctx);
    std::unique_lock<std::mutex> lock(mu_);
    bool stopped = stopped_;
    SteadyTime due = next_;
    uint64_t generation = generation_;
    uint64_t id = nextWaiter_++;
    waiters_.emplace(id, wake);
    lock.unlock();

    if (stopped) {
      sleep->Wait();
    } else {
      (void)clock_.SleepUntil(sleep, due);
    }
    wake();  // release the child's link to `ctx` now

    lock.lock();
    waiters_.erase(id);
    if (ctx->Done()) return ctx->Err().error();
    if (generation != generation_ || stopped_) continue;
    SteadyTime now = clock_.Monotonic();
    if (now < next_) continue;  // another waiter took this tick
    SteadyTime tick = next_;
    // The next tick stays on the schedule and falls after now: the ones
    // missed meanwhile are dropped.
    auto missed = (now - tick) / period_;
    next_ = AddSaturated(tick, period_ * (missed + 1));
    WallTime wall = clock_.Now() - std::chrono::duration_cast<WallTime::duration>(now - tick);
    return wall;
  }
}

}  // namespace hv::rt
