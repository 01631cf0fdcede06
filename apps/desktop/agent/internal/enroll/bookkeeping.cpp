// The bookkeeping every enrolment step shares: the cut-short rules, the
// forgetting of an unused device key, the rollback, and what the start,
// the tick and the stop do with a half-done enrolment.
#include <utility>

#include "apps/desktop/agent/internal/enroll/enroll.h"
#include "apps/desktop/agent/internal/enroll/enrolment.h"
#include "apps/desktop/agent/internal/machine/machine.h"
#include "apps/desktop/agent/internal/redact/redact.h"
#include "base/fmt/fmt.h"
#include "base/text/text.h"

namespace hv::agentd::enroll {

namespace {

// The limit of a rollback's or a forget's revoke, independent of the
// request, so that it also runs after the request or its budget ended.
constexpr std::chrono::seconds kRevokeLimit{30};
// How much of an agent's error text a message keeps.
constexpr size_t kFailureTextBytes = 300;

}  // namespace

std::optional<Error> Enrolment::BusyOrDoneLocked(bool enabled) const {
  if (enrolling_) return ipc::NewError("enroll_in_progress", "another enrollment is already running on this computer");
  if (enabled) {
    return ipc::NewError("already_enrolled",
                         "this computer is already enrolled in Havelo; turn remote control off first");
  }
  return std::nullopt;
}

std::string Enrolment::BeginCutShort(const rt::ContextPtr& ctx, const rt::ContextPtr& budget,
                                     uint64_t epoch) {
  bool stopped = false;
  {
    Lock lock(*this);
    stopped = epoch_ != epoch || stopping_;
  }
  if (stopped || ctx->Done()) return "interrupted";
  return CutShortCode(ctx, budget);
}

Error Enrolment::BeginInterrupted(const std::string& code, bool keyMayExist) {
  std::string detail =
      "the begin was interrupted (remote control turned off or paused at this computer, or the host stopping)";
  std::string message =
      "remote control was turned off or paused at this computer, or the host stopped, while this computer was "
      "getting ready to enroll; nothing was kept";
  if (code == "timed_out") {
    detail = "the agent did not make a device key within " + BudgetText(limits_.begin);
    message = detail + "; nothing was kept";
  }
  if (keyMayExist) {
    ForgetBegunKey(code + ": " + detail);
  } else {
    Audit("enroll.begin.failed", code + ": " + detail);
  }
  return ipc::NewError(code, "%s", message);
}

void Enrolment::ForgetBegunKey(const std::string& reason) {
  bool unused = false;
  WithState([&](Stored& st) { unused = !st.enabled && !st.enrollBegunAt; });
  if (!unused) {
    Audit("enroll.begin.failed", reason);
    return;
  }
  auto [limited, cancel] = rt::WithTimeout(rt::Background(), kRevokeLimit);
  Status revoked = agent_->Revoke(limited);
  cancel();
  if (!revoked && !Is(revoked.error(), machine::ErrNotInstalled)) {
    Audit("enroll.begin.failed", reason + "; the agent could not forget the unused device key: " +
                                     redactor_.String(revoked.error().Message()));
    Log(Sprintf("host: could not forget an unused device key: %v", revoked.error()));
    return;
  }
  Audit("enroll.begin.failed", reason + "; the unused device key was forgotten");
}

void Enrolment::Rollback(const std::string& reason) {
  auto [limited, cancel] = rt::WithTimeout(rt::Background(), kRevokeLimit);
  std::string suffix;
  if (agent_->Present()) {
    Status revoked = agent_->Revoke(limited);
    if (!revoked && !Is(revoked.error(), machine::ErrNotInstalled)) {
      suffix = "; the agent could not be told to forget it: " + redactor_.String(revoked.error().Message());
    }
  }
  WithState([&](Stored& st) {
    st.orgIds.clear();
    st.enabled = false;
    st.apiUrl.clear();
    st.orgId.clear();
    st.pairedAt = broker::Timestamp();
    st.enrollBegunAt.reset();
    st.enrollingSince.reset();
    (void)st.save();
  });
  Audit("enroll.rollback", reason + suffix);
  Log(Sprintf("host: enrollment rolled back: %s%s", reason, suffix));
  Refresh(limited);
  cancel();
}

Error Enrolment::Failure(const rt::ContextPtr& ctx, std::string_view kind, const Error& err) {
  if (ctx->Done()) {
    Audit(kind, "interrupted");
    return ipc::NewError("interrupted", "the host stopped while this computer was being enrolled; nothing was kept");
  }
  if (Is(err, machine::ErrNotInstalled)) {
    return ipc::NewError("agent_missing", "the Havelo agent is not installed with this app");
  }
  if (const auto* cli = As<machine::CLIError>(err); cli != nullptr && passThroughCodes(cli->code)) {
    std::string message = redactor_.String(cli->message);
    Audit(kind, cli->code + ": " + message);
    return ipc::NewError(cli->code, "%s", message);
  }
  std::string text(text::CutBytesRaw(redactor_.String(err.Message()), kFailureTextBytes));
  Audit(kind, "enroll_failed: " + text);
  return ipc::NewError("enroll_failed", "the Havelo agent could not complete the enrollment (%s)", text);
}

void Enrolment::ExpireBegin(const rt::ContextPtr&) {
  bool expired = false;
  WithState([&](Stored& st) {
    if (!st.enrollBegunAt || Running() || st.enabled) return;
    const auto age = gotime::Time::FromTimePoint(clock_.Now()).Sub(*st.enrollBegunAt);
    // Exactly the window still counts as inside.
    if (age <= limits_.window) return;
    st.enrollBegunAt.reset();
    (void)st.save();
    expired = true;
  });
  if (expired) Rollback("no enroll.complete arrived within the enrollment window");
}

void Enrolment::DropUnusedIdentity(const std::string& reason) {
  bool unused = false;
  WithState([&](Stored& st) {
    if (!st.enrollBegunAt || Running() || st.enabled) return;
    st.enrollBegunAt.reset();
    (void)st.save();
    unused = true;
  });
  if (unused) Rollback(reason);
}

void Enrolment::Reconcile(const rt::ContextPtr&) {
  bool halfDone = false;
  WithState([&](Stored& st) { halfDone = st.enrollingSince && !st.enabled; });
  if (!halfDone) return;
  // Without the agent nothing can be undone; the stamp waits for it.
  if (!agent_->Present()) return;
  Rollback("found an enrollment this host began and never finished (it stopped part-way)");
}

}  // namespace hv::agentd::enroll
