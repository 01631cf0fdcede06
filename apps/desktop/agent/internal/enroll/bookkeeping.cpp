// The bookkeeping every enrolment step shares: the running step, the
// cut-short rules, the forgetting of an unused device key, the rollback,
// and what the start, the tick and the stop do with a half-done
// enrolment.
#include <utility>

#include "apps/desktop/agent/internal/audit/audit.h"
#include "apps/desktop/agent/internal/host/enroll.h"
#include "apps/desktop/agent/internal/host/host.h"
#include "base/text/text.h"

namespace hv::agentd::host {

namespace {

// The limit of a rollback's or a forget's revoke, independent of the
// request, so that it also runs after the request or its budget ended.
constexpr std::chrono::seconds kRevokeLimit{30};
// How much of an agent's error text a message keeps.
constexpr size_t kFailureTextBytes = 300;

template <class D>
std::chrono::nanoseconds OrDefault(std::chrono::nanoseconds d, D def) {
  return d > std::chrono::nanoseconds::zero() ? d : std::chrono::nanoseconds(def);
}

}  // namespace

std::chrono::nanoseconds Host::BeginBudget() const { return OrDefault(cfg_.beginBudget, kDefaultBeginBudget); }
std::chrono::nanoseconds Host::EnrollWindow() const { return OrDefault(cfg_.enrollWindow, kDefaultEnrollWindow); }
std::chrono::nanoseconds Host::EnrollBudget() const { return OrDefault(cfg_.enrollBudget, kDefaultEnrollBudget); }
std::chrono::nanoseconds Host::ConnectTimeout() const {
  return OrDefault(cfg_.connectTimeout, kDefaultConnectTimeout);
}
std::chrono::nanoseconds Host::ConnectPoll() const { return OrDefault(cfg_.connectPoll, kDefaultConnectPoll); }

std::optional<Error> Host::EnrollBusyOrDoneLocked() const {
  if (enrolling_) return ipc::NewError("enroll_in_progress", "another enrollment is already running on this computer");
  if (st_.enabled) {
    return ipc::NewError("already_enrolled",
                         "this computer is already enrolled in Havelo; turn remote control off first");
  }
  return std::nullopt;
}

std::string Host::BeginCutShort(const rt::ContextPtr& ctx, const rt::ContextPtr& budget, uint64_t epoch) {
  bool stopped = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopped = enrollEpoch_ != epoch || stopping_;
  }
  if (stopped || ctx->Done()) return "interrupted";
  return CutShortCode(ctx, budget);
}

Error Host::BeginInterrupted(const std::string& code, bool keyMayExist) {
  std::string detail =
      "the begin was interrupted (remote control turned off or paused at this computer, or the host stopping)";
  std::string message =
      "remote control was turned off or paused at this computer, or the host stopped, while this computer was "
      "getting ready to enroll; nothing was kept";
  if (code == "timed_out") {
    detail = "the agent did not make a device key within " + BudgetText(BeginBudget());
    message = detail + "; nothing was kept";
  }
  if (keyMayExist) {
    ForgetBegunKeyHeld(code + ": " + detail);
  } else {
    Audit("enroll.begin.failed", code + ": " + detail);
  }
  return ipc::NewError(code, "%s", message);
}

void Host::ForgetBegunKeyHeld(const std::string& reason) {
  bool unused = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    unused = !st_.enabled && !st_.enrollBegunAt;
  }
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
    Logf("host: could not forget an unused device key: %v", revoked.error());
    return;
  }
  Audit("enroll.begin.failed", reason + "; the unused device key was forgotten");
}

void Host::RollbackEnroll(const std::string& reason) {
  auto [limited, cancel] = rt::WithTimeout(rt::Background(), kRevokeLimit);
  std::string suffix;
  if (agent_->Present()) {
    Status revoked = agent_->Revoke(limited);
    if (!revoked && !Is(revoked.error(), machine::ErrNotInstalled)) {
      suffix = "; the agent could not be told to forget it: " + redactor_.String(revoked.error().Message());
    }
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    st_.orgIds.clear();
    st_.enabled = false;
    st_.apiUrl.clear();
    st_.orgId.clear();
    st_.pairedAt = broker::Timestamp();
    st_.enrollBegunAt.reset();
    st_.enrollingSince.reset();
    (void)SaveStateLocked();
  }
  Audit("enroll.rollback", reason + suffix);
  Logf("host: enrollment rolled back: %s%s", reason, suffix);
  Refresh(limited);
  cancel();
}

Error Host::EnrollFailure(const rt::ContextPtr& ctx, std::string_view kind, const Error& err) {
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

void Host::ExpireEnrollBegin(const rt::ContextPtr&) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!st_.enrollBegunAt || enrolling_ || st_.enabled) return;
    const auto age = gotime::Time::FromTimePoint(clock_.Now()).Sub(*st_.enrollBegunAt);
    // Exactly the window still counts as inside.
    if (age <= EnrollWindow()) return;
    st_.enrollBegunAt.reset();
    (void)SaveStateLocked();
  }
  RollbackEnroll("no enroll.complete arrived within the enrollment window");
}

void Host::DropUnusedIdentity(const std::string& reason) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!st_.enrollBegunAt || enrolling_ || st_.enabled) return;
    st_.enrollBegunAt.reset();
    (void)SaveStateLocked();
  }
  RollbackEnroll(reason);
}

void Host::ReconcileEnroll(const rt::ContextPtr&) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!st_.enrollingSince || st_.enabled) return;
  }
  // Without the agent nothing can be undone; the stamp waits for it.
  if (!agent_->Present()) return;
  RollbackEnroll("found an enrollment this host began and never finished (it stopped part-way)");
}

Status Host::AuditChecked(std::string_view kind, std::string_view detail) const {
  audit::Record rec;
  rec.kind = std::string(kind);
  rec.actor = std::string(kOwnerActor);
  rec.detail = std::string(detail);
  auto appended = audit_->Append(std::move(rec));
  if (!appended) return appended.error();
  return Ok();
}

}  // namespace hv::agentd::host
