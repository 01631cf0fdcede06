#include "apps/desktop/agent/internal/enroll/enroll.h"

#include <algorithm>
#include <array>

#include "base/fmt/fmt.h"

namespace hv::agentd::enroll {

bool passThroughCodes(std::string_view code) {  // NOLINT(readability-identifier-naming)
  static constexpr std::array<std::string_view, 14> kCodes = {
      "no_identity", "bad_api_url", "already_enrolled", "enrollment_invalid", "machine_auth_failed",
      "machines_off", "grant_stale", "limit", "not_configured", "server_error",
      "refused", "network", "multi_org_unsupported", "state_write_failed"};
  return std::find(kCodes.begin(), kCodes.end(), code) != kCodes.end();
}

std::string machineAuditDetail(std::string_view id, std::string_view orgId,  // NOLINT(readability-identifier-naming)
                               std::string_view name) {
  std::string detail = Sprintf("enrolled as machine id %s in org id %s", id, orgId);
  if (!name.empty()) detail += " as " + gofmt::Quote(name);
  return detail;
}

bool allMachinesConnected(const std::vector<machine::EnrolledMachine>& machines,  // NOLINT(readability-identifier-naming)
                          const machine::MachineStatus& status) {
  if (machines.size() == 1 && status.machines.empty()) {
    return status.machineId == machines[0].id && status.orgId == machines[0].orgId;
  }
  if (status.machines.size() != machines.size()) return false;
  return std::all_of(machines.begin(), machines.end(), [&](const machine::EnrolledMachine& m) {
    return std::any_of(status.machines.begin(), status.machines.end(), [&](const machine::MachineStatus& s) {
      return s.machineId == m.id && s.orgId == m.orgId && s.paired && s.online;
    });
  });
}

std::string BudgetText(std::chrono::nanoseconds d) {
  return gofmt::FormatDuration(std::chrono::round<std::chrono::seconds>(d));
}

}  // namespace hv::agentd::enroll
