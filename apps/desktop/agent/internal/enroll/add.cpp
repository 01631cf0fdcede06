// enroll.add.begin and enroll.add.complete: further organizations for an
// enrolled computer, exchanged while the supervised agent is stopped. No
// stamp, no budget of their own, no rollback.
#include "apps/desktop/agent/internal/dispatch/decode.h"
#include "apps/desktop/agent/internal/enroll/api_url.h"
#include "apps/desktop/agent/internal/enroll/checks.h"
#include "apps/desktop/agent/internal/enroll/enroll.h"
#include "apps/desktop/agent/internal/enroll/enrolment.h"
#include "apps/desktop/agent/internal/machine/machine.h"
#include "apps/desktop/agent/internal/machine/supervisor.h"
#include "apps/desktop/agent/internal/redact/redact.h"
#include "base/fmt/fmt.h"
#include "base/text/text.h"

namespace hv::agentd::enroll {

namespace {

std::string_view TrimSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace

// Only checks and reports: no step is begun here, so AddComplete tests the state again for itself.
Result<json::Value> Enrolment::AddBegin(const rt::ContextPtr& ctx) {
  bool idle = false;
  WithState([&](Stored& st) { idle = st.enabled && !Running(); });
  if (!idle) return ipc::NewError("enroll_in_progress", "an enrolled, idle computer is required");
  auto id = agent_->Identity(ctx);
  if (!id) return Failure(ctx, "enroll.add.begin.failed", id.error());
  // The new organizations join the identity the computer already has, so its key, system and
  // architecture must pass before it is handed out.
  if (!DeviceKeyOK(id->publicKey) || !SupportedOS(id->os) || !SupportedArch(id->arch)) {
    return ipc::NewError("enroll_failed", "the existing device identity is not usable");
  }
  return json::ToValue(*id);
}

Result<json::Value> Enrolment::AddComplete(const rt::ContextPtr& ctx, std::string_view params) {
  EnrollAddParams p;
  HV_TRY(dispatch::decode(params, p));
  if (!CheckAPIURL(p.apiUrl)) return ipc::NewError("bad_request", "invalid Havelo server");
  if (!EnrollSecretOK(p.enrollSecret))
    return ipc::NewError("bad_request", "invalid enrollment secret");
  // Registered before the secret is used, so that error text passed through the redactor later can
  // have it removed.
  redactor_.Add(p.enrollSecret);
  Step step;
  bool started = false;
  // The tests and the start of the step share one hold of the lock, so two calls cannot both find
  // the computer idle. The lock is taken inside the state callback; the opposite order elsewhere
  // could deadlock.
  WithState([&](Stored& st) {
    const bool sameServer = st.enabled && TrimSlashes(st.apiUrl) == TrimSlashes(p.apiUrl);
    Lock lock(*this);
    if (stopping_ || enrolling_ || !sameServer) return;
    step = BeginStepLocked(ctx, std::nullopt);
    started = true;
  });
  if (!started) {
    return ipc::NewError("enroll_in_progress",
                         "this computer must be enrolled on the same idle Havelo server");
  }
  // Lives until the function returns, so its destructor runs on each way out from here; a call
  // refused above never creates it.
  StepEnd end{this, step};

  // Read before the exchange, while the status still shows just the earlier organizations.
  std::optional<machine::MachineStatus> read = ReadStatus(ctx);
  if (!read || !read->paired)
    return ipc::NewError("not_connected", "could not confirm the existing enrollment");
  std::vector<machine::EnrolledMachine> all;
  for (const auto& m : read->machines) all.push_back({m.machineId, m.orgId});
  // A paired status with no machine list still names one machine, which then stands as the whole
  // list.
  if (all.empty()) all.push_back({read->machineId, read->orgId});
  // Kept apart because all grows as added machines are accepted.
  const size_t existing = all.size();

  Result<machine::EnrollResult> enrolled = hv::New("the exchange did not run");
  machine::Supervisor* sup = Supervisor();
  auto exchange = [&]() -> Status {
    enrolled = agent_->Enroll(ctx, true, p.apiUrl, p.enrollSecret);
    if (!enrolled) return enrolled.error();
    return Ok();
  };
  // With a supervisor the exchange runs inside WithStopped; without one it is called directly.
  Status ran = sup != nullptr ? sup->WithStopped(ctx, exchange) : exchange();
  if (!ran) return Failure(ctx, "enroll.add.failed", ran.error());
  const auto& added = enrolled->machines;

  // Once the agent took the exchange it serves the new organizations
  // whatever this step answers; the record says which it holds.
  auto failedAfterExchange = [&](const Error& err) {
    std::vector<std::string> held;
    for (const auto& m : all) held.push_back(m.orgId);
    // all may already hold some of the added machines, and these are skipped. With 2 existing and
    // 3 added, a failure on the third finds 4 in all, so i starts at 2 and only added[2] is
    // appended.
    for (size_t i = all.size() - existing; i < added.size(); ++i) held.push_back(added[i].orgId);
    // Used without a null check, so each error given to this lambda must be made by ipc::NewError.
    const auto* e = As<ipc::IPCError>(err);
    Audit("enroll.add.failed", Sprintf("%s: %s; the agent now serves the organizations %s", e->code, e->message,
                                       text::Join(held, " ")));
    return err;
  };

  // The limit covers old and new machines together, and a reply that adds none is a failure too.
  if (added.empty() || existing + added.size() > kMaxEnrolledMachines) {
    return failedAfterExchange(ipc::NewError("enroll_failed", "invalid added organizations"));
  }
  std::vector<std::string> seen;
  for (const auto& m : all) seen.push_back(m.orgId);
  for (const auto& m : added) {
    bool repeated = false;
    // Case is ignored, and seen grows with each accepted machine, so a repeat within the reply is
    // caught as well as one of an earlier organization.
    for (const auto& o : seen) repeated = repeated || text::EqualFold(o, m.orgId);
    if (!EnrolledIDOK(m.id) || !EnrolledIDOK(m.orgId) || repeated) {
      return failedAfterExchange(ipc::NewError("enroll_failed", "duplicate added organizations"));
    }
    seen.push_back(m.orgId);
    all.push_back(m);
  }

  Status saved = Ok();
  WithState([&](Stored& st) {
    for (const auto& m : added) st.orgIds.push_back(m.orgId);
    saved = st.save();
  });
  // Comes before the result of the save is looked at, because the agent has taken the exchange
  // either way.
  if (sup != nullptr) sup->Kick();
  if (!saved) return failedAfterExchange(ipc::NewError("state_write_failed", "could not save added organizations"));

  // Waits on the earlier machines as well as the added ones.
  if (Status connected = WaitConnected(ctx, all); !connected) {
    // The message goes in as an argument, so a percent sign in it is not read as a format.
    return failedAfterExchange(ipc::NewError("not_connected", "%s", redactor_.String(connected.error().Message())));
  }

  Audit("enroll.add", "added organizations; previous enrollment and local policy preserved");
  Refresh(ctx);
  return json::ToValue(EnrollAddResult{enrolled->enrollmentId, added, true});
}

}  // namespace hv::agentd::enroll
