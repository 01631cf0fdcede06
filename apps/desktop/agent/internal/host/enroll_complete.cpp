// enroll.complete: the one-time secret exchanged through the agent, the
// enrolment committed, and the answer only once every machine is online;
// any failure after the start is rolled back whole.
#include <algorithm>

#include "apps/desktop/agent/internal/host/api_url.h"
#include "apps/desktop/agent/internal/dispatch/decode.h"
#include "apps/desktop/agent/internal/host/enroll.h"
#include "apps/desktop/agent/internal/host/host.h"
#include "apps/desktop/agent/internal/host/patterns.h"
#include "apps/desktop/agent/internal/machine/supervisor.h"
#include "base/text/text.h"

namespace hv::agentd::host {

namespace {

// How long the agent may take to say whether it is enrolled already.
constexpr std::chrono::seconds kStatusCheckLimit{10};

// The words of a cut-short code in a rollback's reason.
std::string CutShortReason(const std::string& code) {
  // Only "timed_out" gets the first wording; any other code reads as the host stopping, so callers
  // pass a code from CutShortCode that is not empty.
  return code == "timed_out" ? "out of time" : "interrupted by the host stopping";
}

Error NotBegun() {
  return ipc::NewError("enroll_not_begun",
                       "start the enrollment again: this computer's device key is not waiting for one");
}

Error StateNotSaved() {
  return ipc::NewError("state_write_failed", "could not store the enrollment on this computer");
}

// Every id well formed, and no organization or machine named twice,
// ignoring case.
bool DistinctMachines(const std::vector<machine::EnrolledMachine>& machines) {
  // Compares each machine with those before it, so three machines take three pair checks. "Org-A"
  // and "org-a" count as the same organization. An empty list passes, which is why EnrollComplete
  // checks the count first.
  for (size_t i = 0; i < machines.size(); ++i) {
    const auto& m = machines[i];
    if (!EnrolledIDOK(m.id) || !EnrolledIDOK(m.orgId)) return false;
    for (size_t j = 0; j < i; ++j) {
      if (text::EqualFold(machines[j].orgId, m.orgId) || text::EqualFold(machines[j].id, m.id)) return false;
    }
  }
  return true;
}

}  // namespace

// An enrolment step keeps the epoch it started with; a different enrollEpoch_ means the person
// stopped it meanwhile. The answer holds only for the moment of the call, so EnrollComplete asks
// again after each slow agent call, and CommitEnroll repeats the test under its own lock.
bool Host::PersonStopped(uint64_t epoch) {
  std::lock_guard<std::mutex> lock(mu_);
  return enrollEpoch_ != epoch;
}

// Rolls back by itself, unlike CutShort, so callers return it directly without calling
// RollbackEnroll first.
Error Host::EnrollStopped(std::string_view kind) {
  RollbackEnroll("the person turned remote control off or paused it while this computer was being enrolled");
  Audit(kind, "interrupted: the person stopped remote control during the enrollment");
  return ipc::NewError("interrupted",
                       "remote control was turned off or paused at this computer while it was being enrolled; "
                       "nothing was kept");
}

// Tells why a step ended early: "interrupted" when the request's own context is done, "timed_out"
// when only the budget's deadline passed, empty when neither. The request context is tested first
// because the budget is made from it and may be done for the same reason.
std::string Host::CutShortCode(const rt::ContextPtr& ctx, const rt::ContextPtr& budget) {
  if (ctx->Done()) return "interrupted";
  if (budget->Done() && !budget->Err() && Is(budget->Err().error(), rt::DeadlineExceeded)) return "timed_out";
  return "";
}

// Only audits and words the answer. The message says nothing was kept, so the caller must have
// rolled back before this.
Error Host::CutShort(const std::string& code, std::chrono::nanoseconds budget) {
  Audit("enroll.failed", code);
  if (code == "timed_out") {
    return ipc::NewError("timed_out", "the enrollment did not finish within %s; nothing was kept", BudgetText(budget));
  }
  return ipc::NewError("interrupted", "the host stopped while this computer was being enrolled; nothing was kept");
}

// A failure seen after the context or budget ended is usually just its consequence, so the
// cut-short code takes precedence over the error itself.
Error Host::EnrollFailureCut(const rt::ContextPtr& ctx, const rt::ContextPtr& budget, std::chrono::nanoseconds limit,
                             std::string_view kind, const Error& err) {
  if (std::string code = CutShortCode(ctx, budget); !code.empty()) return CutShort(code, limit);
  return EnrollFailure(ctx, kind, err);
}

// Three outcomes: true when the person stopped the step and nothing was written, false when the
// enrolment is saved, an error when the save failed. In the last case st_ already holds the new
// values in memory, so the caller must roll back.
Result<bool> Host::CommitEnroll(uint64_t epoch, const std::string& apiUrl, const std::string& orgId,
                                const std::vector<std::string>& orgIds) {
  std::lock_guard<std::mutex> lock(mu_);
  // Tested under the same lock as the writes below, so the epoch cannot change under mu_ between
  // this test and the save.
  if (enrollEpoch_ != epoch) return true;
  st_.enabled = true;
  st_.apiUrl = apiUrl;
  st_.orgId = orgId;
  st_.pairedAt = gofmt::Time::FromTimePoint(clock_.Now()).UTC();
  st_.paused = false;
  // An empty list leaves the stored organizations as they were.
  if (!orgIds.empty()) st_.orgIds = orgIds;
  st_.enrollingSince.reset();
  HV_TRY(SaveStateLocked());
  return false;
}

bool Host::SupervisorRunning() {
  machine::Supervisor* sup = SupervisorOrNull();
  return sup != nullptr && sup->StatusReport().running;
}

// Polls the agent until one single report shows it paired, online and with every machine connected
// while the supervisor runs. The wait ends at ConnectTimeout or when ctx ends, whichever comes
// first; the last reason seen goes into the error.
Status Host::WaitConnected(const rt::ContextPtr& ctx, const std::vector<machine::EnrolledMachine>& machines) {
  const auto poll = ConnectPoll();
  auto [waitCtx, cancel] = clock_.WithDeadline(ctx, clock_.Monotonic() + ConnectTimeout());
  std::string reason = "it never answered";
  rt::SteadyTime next = clock_.Monotonic();
  for (;;) {
    auto st = agent_->StatusReport(waitCtx);
    if (!st) {
      // An error from a read that the end of the wait cut off says nothing about the agent, so the
      // earlier reason is kept.
      if (!waitCtx->Done()) reason = redactor_.String(st.error().Message());
    } else if (st->paired && st->online && SupervisorRunning() && allMachinesConnected(machines, *st)) {
      cancel();
      return Ok();
    } else if (!st->lastError.empty()) {
      reason = redactor_.String(st->lastError);
    } else {
      reason = !st->online ? "it did not reach Havelo" : "it is not running under the host";
    }
    // As a ticker: the next tick after now, missed ones dropped.
    const rt::SteadyTime now = clock_.Monotonic();
    while (next <= now) next += poll;
    // With a 0.5 s step, a report that returns 1.2 s after the start moves next to 1.5 s, so a
    // slow agent is not asked several times in a row.
    if (waitCtx->Done() || !clock_.SleepUntil(waitCtx, next)) break;
  }
  cancel();
  // ctx is the caller's budget here: its end is told apart from the connect timeout, which ends
  // only waitCtx.
  if (ctx->Done()) return hv::New("the enrollment ended before its agent came online; nothing was kept");
  return Errorf("this computer enrolled but its agent did not come online within %s (%s); nothing was kept",
                BudgetText(ConnectTimeout()), reason);
}

Result<json::Value> Host::EnrollComplete(const rt::ContextPtr& ctx, std::string_view params) {
  EnrollCompleteParams p;
  HV_TRY(dispatch::decode(params, p));
  if (Status ok = CheckAPIURL(p.apiUrl); !ok) return ipc::NewError("bad_request", "%s", ok.error().Message());
  if (!EnrollSecretOK(p.enrollSecret)) return ipc::NewError("bad_request", "that is not a Havelo enrollment secret");
  // From here no log line, audit entry or message can show it.
  redactor_.Add(p.enrollSecret);
  if (!agent_->Present()) return ipc::NewError("agent_missing", "the Havelo agent is not installed with this app");

  EnrollStep step;
  uint64_t beginEpoch = 0;
  bool saved = true;
  {
    // One lock covers the stopping, busy and begun checks and the start of the step, so two
    // requests cannot both pass them.
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return ipc::NewError("interrupted", "the host is stopping; nothing was started");
    if (auto busy = EnrollBusyOrDoneLocked()) return *busy;
    const gofmt::Time now = gofmt::Time::FromTimePoint(clock_.Now()).UTC();
    // An age equal to the window still passes: with 10 minutes, a completion at exactly 10:00 is
    // accepted and one just after it is refused.
    if (!st_.enrollBegunAt || now.Sub(*st_.enrollBegunAt) > EnrollWindow()) return NotBegun();
    step = BeginEnrollStepLocked(ctx, EnrollBudget());
    beginEpoch = beginEpoch_;
    st_.enrollBegunAt.reset();
    st_.enrollingSince = now;
    // A failed save is only noted here and handled once the lock is released.
    saved = static_cast<bool>(SaveStateLocked());
  }
  EnrollStepEnd end{this, step};
  const rt::ContextPtr& budget = step.budget;
  const uint64_t epoch = step.epoch;
  const auto limit = EnrollBudget();

  // The epoch noted at the begin must still be this step's; otherwise the person stopped remote
  // control between the two calls.
  if (epoch != beginEpoch) return EnrollStopped("enroll.failed");
  if (!saved) {
    RollbackEnroll("the host could not save its own state");
    return StateNotSaved();
  }

  {
    // The check gets at most 10 s and never more than what is left of the budget.
    auto [checkCtx, cancelCheck] = clock_.WithDeadline(budget, clock_.Monotonic() + kStatusCheckLimit);
    auto status = agent_->StatusReport(checkCtx);
    cancelCheck();
    if (!status || status->paired) {
      if (PersonStopped(epoch)) return EnrollStopped("enroll.failed");
      if (!status) {
        // Looks at the budget, not checkCtx: when only the 10 s check limit ran out, the code is
        // empty and the answer is enroll_failed, not timed_out.
        if (std::string code = CutShortCode(ctx, budget); !code.empty()) {
          RollbackEnroll("the enrollment was " + CutShortReason(code) + " before the exchange");
          return CutShort(code, limit);
        }
        RollbackEnroll("the agent could not say whether this computer is already enrolled");
        return ipc::NewError("enroll_failed",
                             "the Havelo agent could not say whether this computer is already enrolled (%s)",
                             redactor_.String(status.error().Message()));
      }
      // The agent keeps the enrolment it has; only the stamp goes.
      {
        std::lock_guard<std::mutex> lock(mu_);
        st_.enrollingSince.reset();
        (void)SaveStateLocked();
      }
      return ipc::NewError("already_enrolled",
                           "this computer is already enrolled in Havelo; turn remote control off first");
    }
  }

  auto enrolled = agent_->Enroll(budget, false, p.apiUrl, p.enrollSecret);
  // Asked before the result is looked at, since a stop must undo a successful exchange as well as
  // a failed one.
  if (PersonStopped(epoch)) return EnrollStopped("enroll.failed");
  if (!enrolled) {
    RollbackEnroll("the exchange failed");
    return EnrollFailureCut(ctx, budget, limit, "enroll.failed", enrolled.error());
  }
  const auto& machines = enrolled->machines;
  // The upper bound also limits the pairwise comparison in DistinctMachines.
  if (machines.empty() || machines.size() > kMaxEnrolledMachines) {
    RollbackEnroll("the agent's answer named an invalid number of machines");
    return ipc::NewError("enroll_failed", "the agent did not name every enrolled machine");
  }
  if (!DistinctMachines(machines)) {
    RollbackEnroll("the agent's answer named invalid or duplicate machines");
    return ipc::NewError("enroll_failed", "the agent did not name distinct enrolled machines");
  }
  std::vector<std::string> orgIds;
  orgIds.reserve(machines.size());
  for (const auto& m : machines) orgIds.push_back(m.orgId);

  // ErrNotInstalled is no failure here; any other error ends the enrolment, as an agent left
  // paused is not taken as enrolled.
  if (Status resumed = agent_->Resume(budget); !resumed && !Is(resumed.error(), machine::ErrNotInstalled)) {
    if (PersonStopped(epoch)) return EnrollStopped("enroll.failed");
    if (std::string code = CutShortCode(ctx, budget); !code.empty()) {
      RollbackEnroll("the enrollment was " + CutShortReason(code) + " while clearing an earlier pause");
      return CutShort(code, limit);
    }
    RollbackEnroll("the agent could not clear an earlier pause");
    return ipc::NewError("enroll_failed", "the Havelo agent could not clear an earlier pause (%s)",
                         redactor_.String(resumed.error().Message()));
  }

  // The first machine's organization becomes the main orgId; orgIds holds all of them in the
  // agent's order.
  auto committed = CommitEnroll(epoch, p.apiUrl, machines.front().orgId, orgIds);
  if (committed && *committed) return EnrollStopped("enroll.failed");
  if (!committed) {
    RollbackEnroll("the host could not save its own state");
    return StateNotSaved();
  }

  // Unlike the Audit calls, this record is required: without it the enrolment just committed is
  // undone.
  if (!AuditChecked("enroll", machineAuditDetail(machines.front().id, machines.front().orgId, ""))) {
    RollbackEnroll("the enrollment could not be recorded in the audit log");
    return ipc::NewError("audit_failed",
                         "could not record the enrollment in this computer's audit log; nothing was kept");
  }

  if (machine::Supervisor* sup = SupervisorOrNull()) sup->Kick();

  if (Status connected = WaitConnected(budget, machines); !connected) {
    // Asked before the rollback because EnrollStopped does its own, with the person's stop as the
    // reason.
    if (PersonStopped(epoch)) return EnrollStopped("enroll.failed");
    const std::string text = connected.error().Message();
    RollbackEnroll(text);
    if (std::string code = CutShortCode(ctx, budget); !code.empty()) return CutShort(code, limit);
    Audit("enroll.failed", "not_connected: " + text);
    return ipc::NewError("not_connected", "%s", redactor_.String(text));
  }

  // The request for full power is recorded and echoed in the result, but the enrolment succeeds
  // with it not opened.
  if (p.fullPower) {
    Audit("enroll.full_power", "requested in the app, not opened: " + std::string(kFullPowerNote));
  }
  Refresh(budget);
  EnrollCompleteResult result;
  result.enrollmentId = enrolled->enrollmentId;
  result.machines = machines;
  result.fullPower = FullPower{p.fullPower, false, std::string(kFullPowerNote)};
  return json::ToValue(result);
}

}  // namespace hv::agentd::host
