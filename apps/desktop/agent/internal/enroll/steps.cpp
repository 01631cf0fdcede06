#include <utility>

#include "apps/desktop/agent/internal/host/host.h"

namespace hv::agentd::host {

EnrollStep Host::BeginEnrollStepLocked(const rt::ContextPtr& ctx, std::optional<std::chrono::nanoseconds> budget) {
  EnrollStep step;
  step.epoch = enrollEpoch_;
  enrolling_ = true;
  enrollSteps_.Add();
  if (!budget) return step;
  std::tie(step.ctx, step.cancel) = rt::WithCancel(ctx);
  std::tie(step.budget, step.cancelBudget) = clock_.WithDeadline(step.ctx, clock_.Monotonic() + *budget);
  step.done = std::make_shared<rt::Event>();
  enrollAbort_ = step.cancel;
  enrollDone_ = step.done;
  return step;
}

void Host::EndEnrollStep(EnrollStep& step) {
  if (step.ended) return;
  step.ended = true;
  if (step.cancelBudget) step.cancelBudget();
  if (step.cancel) step.cancel();
  {
    std::lock_guard<std::mutex> lock(mu_);
    enrolling_ = false;
    enrollAbort_ = nullptr;
    enrollDone_.reset();
  }
  // Set only after the fields are clear, so a waiter released by it finds
  // no step.
  if (step.done) step.done->Set();
  enrollSteps_.Done();
}

std::shared_ptr<rt::Event> Host::InterruptEnrollLocked() {
  ++enrollEpoch_;
  if (enrollAbort_) enrollAbort_();
  return enrollDone_;
}

void Host::WaitEnrollDone(const rt::ContextPtr& ctx, const std::shared_ptr<rt::Event>& done) {
  if (!done) return;
  auto [limited, cancel] = clock_.WithDeadline(ctx, clock_.Monotonic() + kEnrollStopWait);
  (void)done->Wait(limited);
  // Ends the deadline's timer however the wait ended.
  cancel();
}

}  // namespace hv::agentd::host
