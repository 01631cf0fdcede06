// enroll.begin: the agent's device key for the app to register with the
// service, stamped so that enroll.complete may follow within the window.
#include "apps/desktop/agent/internal/enroll/checks.h"
#include "apps/desktop/agent/internal/enroll/enroll.h"
#include "apps/desktop/agent/internal/enroll/enrolment.h"
#include "apps/desktop/agent/internal/machine/machine.h"
#include "apps/desktop/agent/internal/redact/redact.h"

namespace hv::agentd::enroll {

namespace {

constexpr size_t kMaxHostnameBytes = 255;
constexpr size_t kMaxAgentVersionBytes = 64;

}  // namespace

Result<json::Value> Enrolment::Begin(const rt::ContextPtr& ctx) {
  if (!agent_->Present()) return ipc::NewError("agent_missing", "the Havelo agent is not installed with this app");
  Step step;
  std::optional<Error> refused;
  WithState([&](Stored& st) {
    Lock lock(*this);
    if (stopping_) {
      refused = ipc::NewError("interrupted", "the host is stopping; nothing was started");
    } else if (auto busy = BusyOrDoneLocked(st.enabled)) {
      refused = *busy;
    } else {
      step = BeginStepLocked(ctx, limits_.begin);
    }
  });
  if (refused) return *refused;
  StepEnd end{this, step};
  const rt::ContextPtr& budget = step.budget;

  auto status = agent_->StatusReport(budget);
  if (!status) {
    if (std::string code = BeginCutShort(ctx, budget, step.epoch); !code.empty()) {
      return BeginInterrupted(code, false);
    }
    return ipc::NewError("enroll_failed", "the Havelo agent could not say whether this computer is already enrolled (%s)",
                         redactor_.String(status.error().Message()));
  }
  if (status->paired) {
    return ipc::NewError("already_enrolled",
                         "this computer is already enrolled in Havelo; turn remote control off first");
  }

  auto id = agent_->Identity(budget);
  if (!id) {
    if (std::string code = BeginCutShort(ctx, budget, step.epoch); !code.empty()) {
      return BeginInterrupted(code, true);
    }
    ForgetBegunKey("the agent could not make a device key");
    return Failure(ctx, "enroll.begin.failed", id.error());
  }
  if (!DeviceKeyOK(id->publicKey) || id->hostname.size() > kMaxHostnameBytes ||
      id->agentVersion.size() > kMaxAgentVersionBytes) {
    ForgetBegunKey("the agent's identity was not a usable device key");
    return ipc::NewError("enroll_failed", "the Havelo agent answered without a usable device key");
  }
  if (!SupportedOS(id->os) || !SupportedArch(id->arch)) {
    Audit("enroll.begin.failed", "unsupported_platform: " + id->os + "/" + id->arch);
    ForgetBegunKey("this kind of computer cannot enroll");
    return ipc::NewError("unsupported_platform", "Havelo remote control does not support this kind of computer yet (%s %s)",
                         id->os, id->arch);
  }

  std::string code;
  WithState([&](Stored& st) {
    {
      Lock lock(*this);
      if (epoch_ != step.epoch || stopping_ || ctx->Done()) {
        code = "interrupted";
      } else if (budget->Done()) {
        code = "timed_out";
      } else {
        beginEpoch_ = step.epoch;
      }
    }
    if (!code.empty()) return;
    st.enrollBegunAt = gotime::Time::FromTimePoint(clock_.Now()).UTC();
    // The stamp holds in memory even when the file could not be written.
    (void)st.save();
  });
  if (!code.empty()) return BeginInterrupted(code, true);

  Audit("enroll.begin", "device key " + id->publicKey.substr(0, 8) +
                            "... made on this computer; waiting for the signed-in app to start the enrollment");
  return json::ToValue(*id);
}

}  // namespace hv::agentd::enroll
