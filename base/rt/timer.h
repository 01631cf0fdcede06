// The process-wide timer thread: serves context deadlines and delayed
// actions (the SIGKILL that follows a SIGTERM, say). Started on first use.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace hv::rt {

namespace detail {
class TimerQueue;
}

// A pending delayed action. Stop() keeps it from running when it has not
// started yet and reports whether it did so. Destroying the handle does not
// stop the action.
class TimerHandle {
 public:
  TimerHandle() = default;
  bool Stop();

 private:
  friend TimerHandle AfterFunc(std::chrono::nanoseconds, std::function<void()>);
  friend class detail::TimerQueue;
  struct Entry;
  explicit TimerHandle(std::shared_ptr<Entry> e) : entry_(std::move(e)) {}
  std::shared_ptr<Entry> entry_;
};

// Runs `fn` on the timer thread once `d` has passed (monotonic clock).
// `fn` must be short and must not block: it signals, kills or notifies.
TimerHandle AfterFunc(std::chrono::nanoseconds d, std::function<void()> fn);

}  // namespace hv::rt
