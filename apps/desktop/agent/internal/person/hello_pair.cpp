#include <unistd.h>

#include "apps/desktop/agent/internal/dispatch/decode.h"
#include "apps/desktop/agent/internal/enroll/api_url.h"
#include "apps/desktop/agent/internal/enroll/enrolment.h"
#include "apps/desktop/agent/internal/ipc/ipc.h"
#include "apps/desktop/agent/internal/machine/machine.h"
#include "apps/desktop/agent/internal/machine/supervisor.h"
#include "apps/desktop/agent/internal/patterns/patterns.h"
#include "apps/desktop/agent/internal/person/person.h"
#include "apps/desktop/agent/internal/services/services.h"
#include "apps/desktop/agent/internal/redact/redact.h"
#include "base/fmt/fmt.h"

namespace hv::agentd::person {

std::map<std::string, std::string> Person::SessionEnv() const {
  std::lock_guard<std::mutex> lock(mu_);
  return sessionEnv_;
}

Result<json::Value> Person::Hello(std::string_view params) {
  HelloParams p;
  HV_TRY(dispatch::decode(params, p));
  // A value that fails its check is dropped without a word; what earlier
  // calls set stays.
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [name, value] : p.sessionEnv) {
      if (sessionValueOK(name, value)) sessionEnv_[name] = value;
    }
  }
  WithState([&](Stored& st) {
    if (appPathOK(p.appPath)) st.appPath = p.appPath;
    if (dirOK(p.resourcesDir)) st.resourcesDir = p.resourcesDir;
    (void)st.save();
  });
  HelloAnswer a;
  a.version = identity_.version;
  a.pid = ::getpid();
  a.upgradeNeeded = !p.appVersion.empty() && p.appVersion != identity_.version;
  a.remoteHelperId = identity_.remoteHelperId;
  return json::ToValue(a);
}

Result<json::Value> Person::Pair(const rt::ContextPtr& ctx, std::string_view params) {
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
  if (enrolment_.Running()) {
    return ipc::NewError("enroll_in_progress", "another enrollment is already running on this computer");
  }
  // Masked before the agent runs, so no line about the run can show it.
  redactor_.Add(p.code);

  auto paired = agent_->Pair(ctx, p.apiUrl, p.code, p.name, p.labels);
  if (!paired) {
    const std::string text = redactor_.String(paired.error().Message());
    services_.Audit("pair.failed", text);
    return ipc::NewError("pair_failed", "%s", text);
  }

  Status saved = Ok();
  WithState([&](Stored& st) {
    st.enabled = true;
    st.apiUrl = p.apiUrl;
    st.orgId = p.orgId;  // the organization asked for, not the one answered
    st.pairedAt = gotime::Time::FromTimePoint(services_.Clock().Now()).UTC();
    st.paused = false;
    saved = st.save();
  });
  HV_TRY(saved);
  machine::Supervisor* sup = services_.Supervisor();
  std::string detail = Sprintf("enrolled as machine id %s in org id %s", paired->machineId, paired->orgId);
  if (!p.name.empty()) detail += Sprintf(" as %q", p.name);
  services_.Audit("pair", detail);
  if (sup != nullptr) sup->Kick();
  return RefreshedSnapshot(ctx);
}

}  // namespace hv::agentd::person
