#include <unistd.h>

#include "apps/desktop/agent/internal/dispatch/decode.h"
#include "apps/desktop/agent/internal/enroll/api_url.h"
#include "apps/desktop/agent/internal/enroll/enrolment.h"
#include "apps/desktop/agent/internal/host/host.h"
#include "apps/desktop/agent/internal/patterns/patterns.h"
#include "apps/desktop/agent/internal/host/person.h"
#include "apps/desktop/agent/internal/machine/supervisor.h"

namespace hv::agentd::host {

Result<json::Value> Host::HelloMethod(std::string_view params) {
  HelloParams p;
  HV_TRY(dispatch::decode(params, p));
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A value that fails its check is dropped without a word; what earlier
    // calls set stays.
    for (const auto& [name, value] : p.sessionEnv) {
      if (sessionValueOK(name, value)) sessionEnv_[name] = value;
    }
    if (appPathOK(p.appPath)) st_.appPath = p.appPath;
    if (dirOK(p.resourcesDir)) st_.resourcesDir = p.resourcesDir;
    (void)SaveStateLocked();
  }
  HelloAnswer a;
  a.version = cfg_.version;
  a.pid = ::getpid();
  a.upgradeNeeded = !p.appVersion.empty() && p.appVersion != cfg_.version;
  a.remoteHelperId = cfg_.remoteHelperId;
  return json::ToValue(a);
}

Result<json::Value> Host::PairMethod(const rt::ContextPtr& ctx, std::string_view params) {
  PairParams p;
  HV_TRY(dispatch::decode(params, p));
  if (Status s = enroll::CheckAPIURL(p.apiUrl); !s)
    return ipc::NewError("bad_request", "%s", s.error().Message());
  if (!patterns::PairCodeOK(p.code)) return ipc::NewError("bad_request", "that is not a Havelo pairing code");
  if (!patterns::PairOrgIDOK(p.orgId) || !patterns::PairNameOK(p.name) || p.labels.size() > kMaxPairLabels) {
    return ipc::NewError("bad_request", "invalid organisation, name or labels");
  }
  for (const std::string& label : p.labels) {
    if (!patterns::PairLabelOK(label)) return ipc::NewError("bad_request", "invalid label %q", label);
  }
  if (enroll_->Running()) {
    return ipc::NewError("enroll_in_progress", "another enrollment is already running on this computer");
  }
  // Masked before the agent runs, so no line about the run can show it.
  redactor_.Add(p.code);

  auto paired = agent_->Pair(ctx, p.apiUrl, p.code, p.name, p.labels);
  if (!paired) {
    const std::string text = redactor_.String(paired.error().Message());
    Audit("pair.failed", text);
    return ipc::NewError("pair_failed", "%s", text);
  }

  machine::Supervisor* sup = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    st_.enabled = true;
    st_.apiUrl = p.apiUrl;
    st_.orgId = p.orgId;  // the organization asked for, not the one answered
    st_.pairedAt = gotime::Time::FromTimePoint(clock_.Now()).UTC();
    st_.paused = false;
    HV_TRY(SaveStateLocked());
    sup = supervisor_.get();
  }
  std::string detail = Sprintf("enrolled as machine id %s in org id %s", paired->machineId, paired->orgId);
  if (!p.name.empty()) detail += Sprintf(" as %q", p.name);
  Audit("pair", detail);
  if (sup != nullptr) sup->Kick();
  return RefreshedSnapshot(ctx);
}

}  // namespace hv::agentd::host
