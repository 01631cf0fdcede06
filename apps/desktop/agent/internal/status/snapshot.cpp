#include "apps/desktop/agent/internal/status/snapshot.h"

#include <cstddef>
#include <memory>
#include <string_view>
#include <utility>

#include "apps/desktop/agent/internal/audit/audit.h"
#include "apps/desktop/agent/internal/machine/supervisor.h"

namespace hv::agentd::status {

namespace {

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

}  // namespace hv::agentd::status
