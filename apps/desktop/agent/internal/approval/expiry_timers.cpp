/*
 * Each action sleeps on its own task under one shared cancellable context.
 */
#include "apps/desktop/agent/internal/approval/expiry_timers.h"

#include <utility>

namespace hv::agentd::approval {

ExpiryTimers::ExpiryTimers(const rt::Clock& clock) : clock_(clock) {
  std::tie(life_, end_) = rt::WithCancel(rt::Background());
}

ExpiryTimers::~ExpiryTimers() {
  // Must precede the join, which would otherwise wait for every deadline.
  end_();
  tasks_.Join();
}

Status ExpiryTimers::At(rt::SteadyTime at, std::function<void()> fn) {
  return tasks_.Spawn("expiry", [this, at, fn = std::move(fn)] {
    if (clock_.SleepUntil(life_, at)) fn();
  });
}

}  // namespace hv::agentd::approval
