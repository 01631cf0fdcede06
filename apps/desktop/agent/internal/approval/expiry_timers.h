// Actions due at a time of an injected clock, each waiting on a task of
// its own. They cannot outlive their owner: destroying the timers ends
// every wait and joins the tasks, so an action never runs after that.
#pragma once

#include <cstddef>
#include <functional>

#include "base/error/error.h"
#include "base/rt/clock.h"
#include "base/rt/context.h"
#include "base/rt/task_group.h"

namespace hv::agentd::approval {

class ExpiryTimers {
 public:
  // `clock` must outlive the timers.
  explicit ExpiryTimers(const rt::Clock& clock);
  ExpiryTimers(const ExpiryTimers&) = delete;
  ExpiryTimers& operator=(const ExpiryTimers&) = delete;
  // Ends every wait (their actions do not run) and joins the tasks.
  ~ExpiryTimers();

  // Runs `fn` on a task of its own once the clock's monotonic time reaches
  // `at`, unless the timers end first. Fails when no task can be started.
  Status At(rt::SteadyTime at, std::function<void()> fn);

  // How many actions are still waiting or running.
  size_t Waiting() const { return tasks_.Running(); }

 private:
  const rt::Clock& clock_;
  rt::ContextPtr life_;
  rt::CancelFunc end_;
  rt::TaskGroup tasks_;  // after life_: joined before it goes
};

}  // namespace hv::agentd::approval
