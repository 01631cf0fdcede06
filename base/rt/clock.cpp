#include "base/rt/clock.h"

#include "base/rt/time.h"

namespace hv::rt {

WallTime SystemClock::Now() const { return std::chrono::system_clock::now(); }

SteadyTime SystemClock::Monotonic() const { return std::chrono::steady_clock::now(); }

Status SystemClock::SleepUntil(const ContextPtr& ctx, SteadyTime t) const {
  if (ctx->WaitUntil(t)) return ctx->Err();
  return Ok();
}

std::pair<ContextPtr, CancelFunc> Clock::WithDeadline(const ContextPtr& parent, SteadyTime deadline) const {
  return rt::WithDeadline(parent, deadline);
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

std::pair<ContextPtr, CancelFunc> FakeClock::WithDeadline(const ContextPtr& parent, SteadyTime deadline) const {
  auto [child, cancel] = WithCancel(parent);
  // The last reference to a forgotten child may be the one taken here; it
  // is dropped after the lock, so its teardown never runs under it.
  std::vector<ContextPtr> forgotten;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (mono_ < deadline) {
      // Forget children that ended or went away, so the list stays short.
      std::erase_if(deadlines_, [&](const auto& d) {
        ContextPtr c = d.second.lock();
        if (c && !c->Done()) return false;
        if (c) forgotten.push_back(std::move(c));
        return true;
      });
      deadlines_.emplace_back(deadline, child);
      return {child, cancel};
    }
  }
  detail::Expire(child);
  return {child, cancel};
}

void FakeClock::Advance(std::chrono::nanoseconds d) {
  std::vector<ContextPtr> due;
  {
    std::lock_guard<std::mutex> lock(mu_);
    wall_ = AddSaturated(wall_, d);
    mono_ = AddSaturated(mono_, d);
    changed_.notify_all();
    std::erase_if(deadlines_, [&](const auto& dl) {
      if (mono_ < dl.first) return false;
      if (ContextPtr c = dl.second.lock()) due.push_back(std::move(c));
      return true;
    });
  }
  // Outside the lock: their callbacks may read this clock.
  for (const ContextPtr& c : due) detail::Expire(c);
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
