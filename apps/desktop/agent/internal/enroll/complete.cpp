// enroll.complete: the one-time secret exchanged through the agent, the
// enrolment committed, and the answer only once every machine is online;
// any failure after the start is rolled back whole.
#include <algorithm>

#include "apps/desktop/agent/internal/dispatch/decode.h"
#include "apps/desktop/agent/internal/enroll/api_url.h"
#include "apps/desktop/agent/internal/enroll/checks.h"
#include "apps/desktop/agent/internal/enroll/enroll.h"
#include "apps/desktop/agent/internal/enroll/enrolment.h"
#include "apps/desktop/agent/internal/machine/machine.h"
#include "apps/desktop/agent/internal/machine/supervisor.h"
#include "apps/desktop/agent/internal/redact/redact.h"
#include "base/text/text.h"

namespace hv::agentd::enroll {

namespace {

// How long the agent may take to say whether it is enrolled already.
constexpr std::chrono::seconds kStatusCheckLimit{10};

// The words of a cut-short code in a rollback's reason.
std::string CutShortReason(const std::string& code) {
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

bool Enrolment::PersonStopped(uint64_t epoch) const {
  Lock lock(*this);
  return epoch_ != epoch;
}

Error Enrolment::Stopped(std::string_view kind) {
  Rollback("the person turned remote control off or paused it while this computer was being enrolled");
  Audit(kind, "interrupted: the person stopped remote control during the enrollment");
  return ipc::NewError("interrupted",
                       "remote control was turned off or paused at this computer while it was being enrolled; "
                       "nothing was kept");
}

std::string Enrolment::CutShortCode(const rt::ContextPtr& ctx, const rt::ContextPtr& budget) {
  if (ctx->Done()) return "interrupted";
  if (budget->Done() && !budget->Err() && Is(budget->Err().error(), rt::DeadlineExceeded)) return "timed_out";
  return "";
}

Error Enrolment::CutShort(const std::string& code, std::chrono::nanoseconds budget) {
  Audit("enroll.failed", code);
  if (code == "timed_out") {
    return ipc::NewError("timed_out", "the enrollment did not finish within %s; nothing was kept", BudgetText(budget));
  }
  return ipc::NewError("interrupted", "the host stopped while this computer was being enrolled; nothing was kept");
}

Error Enrolment::FailureCut(const rt::ContextPtr& ctx, const rt::ContextPtr& budget,
                            std::chrono::nanoseconds limit, std::string_view kind, const Error& err) {
  if (std::string code = CutShortCode(ctx, budget); !code.empty()) return CutShort(code, limit);
  return Failure(ctx, kind, err);
}

Result<bool> Enrolment::Commit(uint64_t epoch, const std::string& apiUrl, const std::string& orgId,
                               const std::vector<std::string>& orgIds) {
  Result<bool> stopped = false;
  WithState([&](Stored& st) {
    if (PersonStopped(epoch)) {
      stopped = true;
      return;
    }
    st.enabled = true;
    st.apiUrl = apiUrl;
    st.orgId = orgId;
    st.pairedAt = gotime::Time::FromTimePoint(clock_.Now()).UTC();
    st.paused = false;
    if (!orgIds.empty()) st.orgIds = orgIds;
    st.enrollingSince.reset();
    if (Status saved = st.save(); !saved) stopped = saved.error();
  });
  return stopped;
}

bool Enrolment::SupervisorRunning() const {
  machine::Supervisor* sup = Supervisor();
  return sup != nullptr && sup->StatusReport().running;
}

Status Enrolment::WaitConnected(const rt::ContextPtr& ctx,
                                const std::vector<machine::EnrolledMachine>& machines) {
  const auto poll = limits_.connectPoll;
  auto [waitCtx, cancel] = clock_.WithDeadline(ctx, clock_.Monotonic() + limits_.connectTimeout);
  std::string reason = "it never answered";
  rt::SteadyTime next = clock_.Monotonic();
  for (;;) {
    auto st = agent_->StatusReport(waitCtx);
    if (!st) {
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
    if (waitCtx->Done() || !clock_.SleepUntil(waitCtx, next)) break;
  }
  cancel();
  if (ctx->Done()) return hv::New("the enrollment ended before its agent came online; nothing was kept");
  return Errorf("this computer enrolled but its agent did not come online within %s (%s); nothing was kept",
                BudgetText(limits_.connectTimeout), reason);
}

// enroll.complete once its params are read, one step a function. Every
// way out after the step's start ends the step (StepEnd); a failure after
// the start rolls the enrolment back whole.
class Completion {
 public:
  Completion(Enrolment& h, const rt::ContextPtr& ctx, const EnrollCompleteParams& p)
      : h_(h), ctx_(ctx), p_(p) {}

  Result<json::Value> Run() {
    if (auto bad = CheckRequest()) return *bad;
    HV_TRY(Start());
    Enrolment::StepEnd end{&h_, step_};
    if (step_.epoch != beginEpoch_) return h_.Stopped("enroll.failed");
    if (!saved_) {
      h_.Rollback("the host could not save its own state");
      return StateNotSaved();
    }
    if (auto refused = RefuseIfEnrolled()) return *refused;
    const machine::EnrollResult enrolled = HV_TRY(Exchange());
    if (auto failed = ClearEarlierPause()) return *failed;
    if (auto failed = Keep(enrolled.machines)) return *failed;
    if (machine::Supervisor* sup = h_.Supervisor()) sup->Kick();
    if (auto failed = AwaitOnline(enrolled.machines)) return *failed;
    return Answer(enrolled);
  }

 private:
  // The params and the agent's program; from here no log line, audit
  // entry or message can show the secret.
  std::optional<Error> CheckRequest() {
    if (Status ok = CheckAPIURL(p_.apiUrl); !ok)
      return ipc::NewError("bad_request", "%s", ok.error().Message());
    if (!EnrollSecretOK(p_.enrollSecret)) {
      return ipc::NewError("bad_request", "that is not a Havelo enrollment secret");
    }
    h_.redactor_.Add(p_.enrollSecret);
    if (!h_.agent_->Present())
      return ipc::NewError("agent_missing", "the Havelo agent is not installed with this app");
    return std::nullopt;
  }

  // Under the state lock and then the enrolment lock: the admission
  // checks, then the step's start with the begin's stamp traded for the
  // enrolling one.
  Status Start() {
    Status started = Ok();
    h_.WithState([&](Stored& st) { started = StartLocked(st); });
    return started;
  }
  Status StartLocked(Stored& st) {
    const gotime::Time now = gotime::Time::FromTimePoint(h_.clock_.Now()).UTC();
    {
      Enrolment::Lock lock(h_);
      if (h_.stopping_) return ipc::NewError("interrupted", "the host is stopping; nothing was started");
      if (auto busy = h_.BusyOrDoneLocked(st.enabled)) return *busy;
      if (!st.enrollBegunAt || now.Sub(*st.enrollBegunAt) > h_.limits_.window) return NotBegun();
      step_ = h_.BeginStepLocked(ctx_, h_.limits_.complete);
      beginEpoch_ = h_.beginEpoch_;
    }
    st.enrollBegunAt.reset();
    st.enrollingSince = now;
    saved_ = static_cast<bool>(st.save());
    return Ok();
  }

  // already_enrolled when the agent is paired; the agent keeps the
  // enrolment it has, only the stamp goes.
  std::optional<Error> RefuseIfEnrolled() {
    auto [checkCtx, cancelCheck] =
        h_.clock_.WithDeadline(step_.budget, h_.clock_.Monotonic() + kStatusCheckLimit);
    auto status = h_.agent_->StatusReport(checkCtx);
    cancelCheck();
    if (status && !status->paired) return std::nullopt;
    if (h_.PersonStopped(step_.epoch)) return h_.Stopped("enroll.failed");
    if (!status) {
      if (auto cut = CutShortWith("before the exchange")) return cut;
      h_.Rollback("the agent could not say whether this computer is already enrolled");
      return ipc::NewError("enroll_failed",
                           "the Havelo agent could not say whether this computer is already enrolled (%s)",
                           h_.redactor_.String(status.error().Message()));
    }
    h_.WithState([](Stored& st) {
      st.enrollingSince.reset();
      (void)st.save();
    });
    return ipc::NewError("already_enrolled",
                         "this computer is already enrolled in Havelo; turn remote control off first");
  }

  // The secret exchanged through the agent, and its answer checked.
  Result<machine::EnrollResult> Exchange() {
    auto enrolled = h_.agent_->Enroll(step_.budget, false, p_.apiUrl, p_.enrollSecret);
    if (h_.PersonStopped(step_.epoch)) return h_.Stopped("enroll.failed");
    if (!enrolled) {
      h_.Rollback("the exchange failed");
      return h_.FailureCut(ctx_, step_.budget, h_.limits_.complete, "enroll.failed", enrolled.error());
    }
    const auto& machines = enrolled->machines;
    if (machines.empty() || machines.size() > kMaxEnrolledMachines) {
      h_.Rollback("the agent's answer named an invalid number of machines");
      return ipc::NewError("enroll_failed", "the agent did not name every enrolled machine");
    }
    if (!DistinctMachines(machines)) {
      h_.Rollback("the agent's answer named invalid or duplicate machines");
      return ipc::NewError("enroll_failed", "the agent did not name distinct enrolled machines");
    }
    return enrolled;
  }

  std::optional<Error> ClearEarlierPause() {
    Status resumed = h_.agent_->Resume(step_.budget);
    if (resumed || Is(resumed.error(), machine::ErrNotInstalled)) return std::nullopt;
    if (h_.PersonStopped(step_.epoch)) return h_.Stopped("enroll.failed");
    if (auto cut = CutShortWith("while clearing an earlier pause")) return cut;
    h_.Rollback("the agent could not clear an earlier pause");
    return ipc::NewError("enroll_failed", "the Havelo agent could not clear an earlier pause (%s)",
                         h_.redactor_.String(resumed.error().Message()));
  }

  // The enrolment saved in the host's state and recorded in the audit log.
  std::optional<Error> Keep(const std::vector<machine::EnrolledMachine>& machines) {
    std::vector<std::string> orgIds;
    orgIds.reserve(machines.size());
    for (const auto& m : machines) orgIds.push_back(m.orgId);
    auto committed = h_.Commit(step_.epoch, p_.apiUrl, machines.front().orgId, orgIds);
    if (committed && *committed) return h_.Stopped("enroll.failed");
    if (!committed) {
      h_.Rollback("the host could not save its own state");
      return StateNotSaved();
    }
    if (!h_.AuditChecked("enroll", machineAuditDetail(machines.front().id, machines.front().orgId, ""))) {
      h_.Rollback("the enrollment could not be recorded in the audit log");
      return ipc::NewError("audit_failed",
                           "could not record the enrollment in this computer's audit log; nothing was kept");
    }
    return std::nullopt;
  }

  std::optional<Error> AwaitOnline(const std::vector<machine::EnrolledMachine>& machines) {
    Status connected = h_.WaitConnected(step_.budget, machines);
    if (connected) return std::nullopt;
    if (h_.PersonStopped(step_.epoch)) return h_.Stopped("enroll.failed");
    const std::string text = connected.error().Message();
    h_.Rollback(text);
    if (std::string code = Enrolment::CutShortCode(ctx_, step_.budget); !code.empty()) {
      return h_.CutShort(code, h_.limits_.complete);
    }
    h_.Audit("enroll.failed", "not_connected: " + text);
    return ipc::NewError("not_connected", "%s", h_.redactor_.String(text));
  }

  json::Value Answer(const machine::EnrollResult& enrolled) {
    if (p_.fullPower) {
      h_.Audit("enroll.full_power", "requested in the app, not opened: " + std::string(kFullPowerNote));
    }
    h_.Refresh(step_.budget);
    EnrollCompleteResult result;
    result.enrollmentId = enrolled.enrollmentId;
    result.machines = enrolled.machines;
    result.fullPower = FullPower{p_.fullPower, false, std::string(kFullPowerNote)};
    return json::ToValue(result);
  }

  // When the request's context or the step's budget has ended: rolled
  // back with `when` in the reason, and the cut-short error.
  std::optional<Error> CutShortWith(std::string_view when) {
    const std::string code = Enrolment::CutShortCode(ctx_, step_.budget);
    if (code.empty()) return std::nullopt;
    h_.Rollback("the enrollment was " + CutShortReason(code) + " " + std::string(when));
    return h_.CutShort(code, h_.limits_.complete);
  }

  Enrolment& h_;
  const rt::ContextPtr& ctx_;
  const EnrollCompleteParams& p_;
  Step step_;
  uint64_t beginEpoch_ = 0;
  bool saved_ = true;
};

Result<json::Value> Enrolment::Complete(const rt::ContextPtr& ctx, std::string_view params) {
  EnrollCompleteParams p;
  HV_TRY(dispatch::decode(params, p));
  return Completion(*this, ctx, p).Run();
}

}  // namespace hv::agentd::enroll
