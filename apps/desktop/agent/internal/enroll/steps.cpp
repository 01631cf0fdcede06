// The running step, the person's stop of it, the lock order and the
// host's hooks.
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "apps/desktop/agent/internal/enroll/enroll.h"
#include "apps/desktop/agent/internal/enroll/enrolment.h"
#include "apps/desktop/agent/internal/machine/machine.h"
#include "apps/desktop/agent/internal/services/services.h"
#include "apps/desktop/agent/internal/state/state.h"

namespace hv::agentd::enroll {

namespace {

// How many enrolment locks this thread holds.
thread_local int tLocksHeld = 0;

template <class D>
std::chrono::nanoseconds OrDefault(std::chrono::nanoseconds d, D def) {
  return d > std::chrono::nanoseconds::zero() ? d : std::chrono::nanoseconds(def);
}

Limits WithDefaults(Limits l) {
  l.begin = OrDefault(l.begin, kDefaultBeginBudget);
  l.window = OrDefault(l.window, kDefaultEnrollWindow);
  l.complete = OrDefault(l.complete, kDefaultEnrollBudget);
  l.connectTimeout = OrDefault(l.connectTimeout, kDefaultConnectTimeout);
  l.connectPoll = OrDefault(l.connectPoll, kDefaultConnectPoll);
  return l;
}

}  // namespace

Enrolment::Enrolment(services::Services& services, state::State& state, std::shared_ptr<machine::Agent> agent,
                     redact::Redactor& redactor, Limits limits)
    : services_(services),
      state_(state),
      clock_(services.Clock()),
      agent_(std::move(agent)),
      redactor_(redactor),
      limits_(WithDefaults(limits)) {}

Enrolment::~Enrolment() = default;

Enrolment::Lock::Lock(const Enrolment& e) : guard_(e.mu_) { ++tLocksHeld; }

Enrolment::Lock::~Lock() { --tLocksHeld; }

void Enrolment::CheckLockOrder() {
  if (tLocksHeld == 0) return;
  std::fputs("havelo-agentd: the host was called with the enrolment lock held\n", stderr);
  std::abort();
}

void Enrolment::WithState(const std::function<void(Stored&)>& fn) const {
  CheckLockOrder();
  state_.Mutate([&fn](state::Persisted& st, const state::State::SaveFn& save) {
    Stored view{st.enabled,  st.paused,        st.apiUrl,         st.orgId, st.orgIds,
                st.pairedAt, st.enrollBegunAt, st.enrollingSince, save};
    fn(view);
  });
}

void Enrolment::Audit(std::string_view kind, std::string_view detail) const {
  (void)AuditChecked(kind, detail);
}

Status Enrolment::AuditChecked(std::string_view kind, std::string_view detail) const {
  CheckLockOrder();
  return services_.AuditChecked(kind, detail);
}

void Enrolment::Refresh(const rt::ContextPtr& ctx) const {
  CheckLockOrder();
  services_.Refresh(ctx);
}

void Enrolment::Log(const std::string& line) const {
  CheckLockOrder();
  services_.Log(line);
}

std::optional<machine::MachineStatus> Enrolment::ReadStatus(const rt::ContextPtr& ctx) const {
  CheckLockOrder();
  services::StatusRead read = services_.ReadStatus(ctx, false);
  if (read.err) return std::nullopt;
  return std::move(read.status);
}

machine::Supervisor* Enrolment::Supervisor() const {
  CheckLockOrder();
  return services_.Supervisor();
}

bool Enrolment::Running() const {
  Lock lock(*this);
  return enrolling_;
}

std::pair<bool, uint64_t> Enrolment::StateForTest() const {
  Lock lock(*this);
  return {enrolling_, epoch_};
}

Step Enrolment::BeginStepForTest(const rt::ContextPtr& ctx, std::optional<std::chrono::nanoseconds> budget) {
  Lock lock(*this);
  return BeginStepLocked(ctx, budget);
}

Step Enrolment::BeginStepLocked(const rt::ContextPtr& ctx, std::optional<std::chrono::nanoseconds> budget) {
  Step step;
  step.epoch = epoch_;
  enrolling_ = true;
  steps_.Add();
  if (!budget) return step;
  std::tie(step.ctx, step.cancel) = rt::WithCancel(ctx);
  std::tie(step.budget, step.cancelBudget) = clock_.WithDeadline(step.ctx, clock_.Monotonic() + *budget);
  step.done = std::make_shared<rt::Event>();
  abort_ = step.cancel;
  done_ = step.done;
  return step;
}

void Enrolment::End(Step& step) {
  if (step.ended) return;
  step.ended = true;
  if (step.cancelBudget) step.cancelBudget();
  if (step.cancel) step.cancel();
  {
    Lock lock(*this);
    enrolling_ = false;
    abort_ = nullptr;
    done_.reset();
  }
  // Set only after the fields are clear, so a waiter released by it finds
  // no step.
  if (step.done) step.done->Set();
  steps_.Done();
}

Interruption Enrolment::Interrupt() {
  Lock lock(*this);
  ++epoch_;
  if (abort_) abort_();
  return Interruption(done_, &clock_);
}

void Interruption::Wait(const rt::ContextPtr& ctx) const {
  if (!done_) return;
  auto [limited, cancel] = clock_->WithDeadline(ctx, clock_->Monotonic() + kStopWait);
  (void)done_->Wait(limited);
  // Ends the deadline's timer however the wait ended.
  cancel();
}

void Enrolment::MarkStopping() {
  Lock lock(*this);
  stopping_ = true;
}

void Enrolment::StopSteps() {
  MarkStopping();
  // No step starts once stopping is set; those running were cancelled
  // with the run context.
  steps_.Wait();
}

}  // namespace hv::agentd::enroll
