#include "base/rt/clock.h"

#include "base/rt/time.h"

namespace hv::rt {

WallTime SystemClock::Now() const { return std::chrono::system_clock::now(); }

SteadyTime SystemClock::Monotonic() const { return std::chrono::steady_clock::now(); }

Status SystemClock::SleepUntil(const ContextPtr& ctx, SteadyTime t) const {
  if (ctx->WaitUntil(t)) return ctx->Err();
  return Ok();
}

Clock& RealClock() {
  static SystemClock* clock = new SystemClock();  // never destroyed
  return *clock;
}

Status Sleep(const ContextPtr& ctx, const Clock& clock, std::chrono::nanoseconds d) {
  if (d.count() <= 0) return ctx->Err();
  return clock.SleepUntil(ctx, AddSaturated(clock.Monotonic(), d));
}

// Monotonic time starts far from the clock's epoch so that code may
// subtract intervals from it freely.
FakeClock::FakeClock(WallTime wall) : wall_(wall), mono_(SteadyTime(std::chrono::hours(24 * 365))) {}

WallTime FakeClock::Now() const {
  std::lock_guard<std::mutex> lock(mu_);
  return wall_;
}

SteadyTime FakeClock::Monotonic() const {
  std::lock_guard<std::mutex> lock(mu_);
  return mono_;
}

Status FakeClock::SleepUntil(const ContextPtr& ctx, SteadyTime t) const {
  Registration wake = ctx->OnDone([this] {
    std::lock_guard<std::mutex> lock(mu_);
    changed_.notify_all();
  });
  std::unique_lock<std::mutex> lock(mu_);
  sleepers_++;
  changed_.notify_all();
  changed_.wait(lock, [&] { return mono_ >= t || ctx->Done(); });
  sleepers_--;
  bool reached = mono_ >= t;
  lock.unlock();  // before `wake` goes: its callback takes the lock
  if (reached) return Ok();
  return ctx->Err();
}

void FakeClock::Advance(std::chrono::nanoseconds d) {
  std::lock_guard<std::mutex> lock(mu_);
  wall_ = AddSaturated(wall_, d);
  mono_ = AddSaturated(mono_, d);
  changed_.notify_all();
}

void FakeClock::Set(WallTime wall) {
  std::lock_guard<std::mutex> lock(mu_);
  wall_ = wall;
  changed_.notify_all();
}

size_t FakeClock::Sleepers() const {
  std::lock_guard<std::mutex> lock(mu_);
  return sleepers_;
}

void FakeClock::AwaitSleepers(size_t n) const {
  std::unique_lock<std::mutex> lock(mu_);
  changed_.wait(lock, [&] { return sleepers_ >= n; });
}

}  // namespace hv::rt
