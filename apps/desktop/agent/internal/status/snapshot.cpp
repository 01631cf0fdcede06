#include "apps/desktop/agent/internal/host/snapshot.h"

#include <unistd.h>

#include <cstddef>
#include <memory>
#include <string_view>
#include <utility>

#include "apps/desktop/agent/internal/audit/audit.h"
#include "apps/desktop/agent/internal/storage/audit_tail.h"
#include "apps/desktop/agent/internal/approval/approvals.h"
#include "apps/desktop/agent/internal/approval/consent_gate.h"
#include "apps/desktop/agent/internal/controllers/controllers.h"
#include "apps/desktop/agent/internal/grants/methods.h"
#include "apps/desktop/agent/internal/host/host.h"
#include "apps/desktop/agent/internal/keystore/keystore.h"
#include "apps/desktop/agent/internal/machine/supervisor.h"

namespace hv::agentd::host {

namespace {

// The audit records the status method shows.
constexpr int kRecentRecords = 20;

bool IsMachine(const machine::MachineStatus& s, const std::string& orgId, const std::string& machineId) {
  return s.paired && !s.paused && s.orgId == orgId && s.machineId == machineId;
}

// Drops entries from the front of `list` (its oldest) while `size`, the
// encoded snapshot's length, is above `budget`; each takes its own bytes
// and the comma before the next with it.
template <class T>
void DropOldest(std::vector<T>& list, size_t& size, size_t budget) {
  size_t drop = 0;
  for (; drop < list.size() && size > budget; ++drop) {
    size -= json::Encode(list[drop]).size() + (drop + 1 < list.size() ? 1 : 0);
  }
  list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(drop));
}

}  // namespace

void FitSnapshot(StatusSnapshot& s, size_t budget) {
  size_t size = json::Encode(s).size();
  if (size <= budget) return;
  // Counted rather than encoded again: a snapshot at the limits is
  // megabytes long. The mark is its last key.
  s.trimmed = true;
  size += std::string_view(R"(,"trimmed":true)").size();
  const bool recent = !s.recent.empty();
  DropOldest(s.recent, size, budget);
  // The only one of these lists that is left out once empty.
  if (recent && s.recent.empty()) size -= std::string_view(R"(,"recent":[])").size();
  DropOldest(s.controlPolicy.blockedClients, size, budget);
  DropOldest(s.controlPolicy.blockedPersons, size, budget);
  DropOldest(s.controlPolicy.approved, size, budget);
  DropOldest(s.blockedPrincipals, size, budget);
  DropOldest(s.grants, size, budget);
}

bool PairedAs(const machine::MachineStatus& s, const std::string& orgId, const std::string& machineId) {
  if (IsMachine(s, orgId, machineId)) return true;
  for (const machine::MachineStatus& m : s.machines) {
    if (IsMachine(m, orgId, machineId)) return true;
  }
  return false;
}

StatusSnapshot Host::Snapshot() {
  StatusSnapshot s = BuildSnapshot(true);
  FitSnapshot(s, storage::AnswerBudget());
  return s;
}

StatusSnapshot Host::BuildSnapshot(bool withRecent) {
  Persisted st;
  std::shared_ptr<approval::ConsentGate> consent = approvals_->ConsentReader();
  machine::Supervisor* sup = nullptr;
  StatusSnapshot s;
  {
    std::lock_guard<std::mutex> lock(mu_);
    st = st_;
    s.machine = machine_;
    s.agentError = agentErr_;
    sup = supervisor_.get();
    s.blockedPrincipals = controllers_->EffectiveBlocks();
  }

  s.version = cfg_.version;
  s.pid = ::getpid();
  s.startedAt = started_;
  s.enabled = st.enabled;
  s.paused = st.paused;
  s.apiUrl = st.apiUrl;
  s.orgId = st.orgId;
  s.agentPresent = agent_->Present();
  s.keystore = cfg_.keystore ? std::string(cfg_.keystore->Kind()) : std::string("none");
  s.grants = grants_->Store().List();

  if (consent && !st.paused) {
    auto checked = consent->Check();
    if (checked && s.machine && !checked->consent.orgId.empty() && !checked->consent.machineId.empty() &&
        PairedAs(*s.machine, checked->consent.orgId, checked->consent.machineId)) {
      s.remoteConsent = std::move(checked->consent);
    }
  }
  if (!st.pairedAt.IsZero()) s.pairedAt = st.pairedAt;
  if (sup != nullptr) s.supervisor = sup->StatusReport();
  if (const auto& elevator = controllers_->Elevator()) {
    auto [available, why] = elevator->Available();
    s.elevation = ElevationInfo{available, std::move(why), cfg_.mechanism};
  }
  if (auto ask = controllers_->Broker().PendingAsk())
    s.pendingConsent = PendingConsent{ask->code, ask->agentName, ask->summary};
  s.controlPolicy = approvals_->Policy();
  s.administratorCapabilities = approvals_->Capabilities(s.controlPolicy);
  s.inputBlocked = controllers_->InputGate().Blocked().first;
  s.controlConsent = approvals_->Shown(s.machine, s.paused);
  if (withRecent) {
    if (auto recent = audit_->Tail(kRecentRecords)) s.recent = std::move(*recent);
  }
  return s;
}

Result<json::Value> Host::StatusMethod(const rt::ContextPtr&, const ipc::Peer&, std::string_view) {
  return json::ToValue(Snapshot());
}

}  // namespace hv::agentd::host
