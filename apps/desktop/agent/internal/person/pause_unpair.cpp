#include "apps/desktop/agent/internal/controllers/controllers.h"
#include "apps/desktop/agent/internal/enroll/enrolment.h"
#include "apps/desktop/agent/internal/grants/methods.h"
#include "apps/desktop/agent/internal/ipc/ipc.h"
#include "apps/desktop/agent/internal/machine/machine.h"
#include "apps/desktop/agent/internal/person/person.h"
#include "apps/desktop/agent/internal/status/status.h"
#include "apps/desktop/agent/internal/services/services.h"
#include "apps/desktop/agent/internal/state/state.h"
#include "apps/desktop/agent/internal/redact/redact.h"

namespace hv::agentd::person {

namespace {

// The program missing is no failure of these commands: nothing runs that
// could be told.
bool FailedPresent(const Status& s) { return !s && !Is(s.error(), machine::ErrNotInstalled); }

}  // namespace

Result<json::Value> Person::Pause(const rt::ContextPtr& ctx, bool pause) {
  const std::string_view method = pause ? "pause" : "resume";
  enroll::Interruption stopped;
  // A failed save is logged by the state; the change holds in memory all
  // the same, and only a restart would miss it.
  WithState([&](Stored& st) {
    st.paused = pause;
    if (pause) stopped = enrolment_.Interrupt();
    (void)st.save();
  });
  // Running privileged operations are judged again at once.
  controllers_.Broker().Nudge();

  Status ran = Ok();
  if (pause) {
    stopped.Wait(ctx);
    bool enabled = false;
    WithState([&](Stored& st) { enabled = st.enabled; });
    // A stopped enrolment left nothing paired that the agent could pause.
    if (!stopped.StoppedAStep() || enabled) ran = agent_->Pause(ctx);
  } else {
    ran = agent_->Resume(ctx);
  }

  services_.Audit(method, "");
  json::Value snap = RefreshedSnapshot(ctx);
  if (FailedPresent(ran)) {
    return ipc::NewError("agent_unreachable", "%s here, but the agent did not confirm: %s", method,
                         ran.error().Message());
  }
  return snap;
}

void Person::WithState(const std::function<void(Stored&)>& fn) {
  state_.Mutate([&fn](state::Persisted& st, const state::State::SaveFn& save) {
    Stored view{st.enabled,      st.paused,   st.apiUrl,        st.orgId,          st.appPath,
                st.resourcesDir, st.pairedAt, st.enrollBegunAt, st.enrollingSince, save};
    fn(view);
  });
}

json::Value Person::RefreshedSnapshot(const rt::ContextPtr& ctx) {
  services_.Refresh(ctx);
  return services_.Snapshot();
}

Result<json::Value> Person::StopLease(const rt::ContextPtr& ctx) {
  controllers_.EndLease(controllers_.CurrentLease(ctx));
  for (const machine::Lease& lease : controllers_.SeenLeases()) controllers_.EndLease(lease);
  // The last refresh's and the last read's, which the bounded table of
  // observed leases may have dropped.
  for (const machine::Lease& lease : status_.KnownLeases()) controllers_.EndLease(lease);
  controllers_.Broker().Nudge();
  controllers_.StopCommandsForStop(ctx);
  Status released = agent_->Release(ctx);
  services_.Audit("lease.stop", "stopped by the person at this computer");
  json::Value snap = RefreshedSnapshot(ctx);
  // Unlike pause, a missing agent is a failure here: the lease may live on
  // at the service.
  if (!released) {
    return ipc::NewError("agent_unreachable", "could not end the lease: %s (use Pause to stop everything)",
                         released.error().Message());
  }
  return snap;
}

Result<json::Value> Person::Unpair(const rt::ContextPtr& ctx) {
  enrolment_.Interrupt().Wait(ctx);

  Status revoked = agent_->Revoke(ctx);
  WithState([](Stored& st) {
    st.enabled = false;
    st.paused = false;
    st.pairedAt = {};
    st.enrollBegunAt.reset();
    st.enrollingSince.reset();
    (void)st.save();
  });
  (void)grants_.Store().Clear();

  std::string detail = "this computer was removed from Havelo";
  if (!revoked) detail += "; the server could not be told: " + revoked.error().Message();
  services_.Audit("unpair", detail);
  json::Value snap = RefreshedSnapshot(ctx);
  if (FailedPresent(revoked)) {
    return ipc::NewError(
        "unpair_partial",
        "removed here, but Havelo could not be told (%s); remove it in Settings > Machines too",
        redactor_.String(revoked.error().Message()));
  }
  return snap;
}

}  // namespace hv::agentd::person
