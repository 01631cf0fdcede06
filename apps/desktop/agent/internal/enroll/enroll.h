// Enrolment of the computer through the machine agent: the limits and
// records of the enroll.* methods and the pure rules they share with pair
// and with each other.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "apps/desktop/agent/internal/machine/records.h"
#include "base/json/record.h"
#include "wire/agentd/enroll.h"

namespace hv::agentd::enroll {

// One computer serves at most this many organizations.
inline constexpr size_t kMaxEnrolledMachines = 10;

// The budgets of enrolment; a zero or negative Limits value takes these.
inline constexpr std::chrono::seconds kDefaultBeginBudget{25};
inline constexpr std::chrono::minutes kDefaultEnrollWindow{10};
inline constexpr std::chrono::seconds kDefaultEnrollBudget{85};
inline constexpr std::chrono::seconds kDefaultConnectTimeout{45};
inline constexpr std::chrono::milliseconds kDefaultConnectPoll{500};

using wire::agentd::EnrollAddParams;
using wire::agentd::EnrollCompleteParams;
using wire::agentd::FullPower;

inline constexpr std::string_view kFullPowerNote =
    "Full power is opened only by the person at this computer typing the confirmation phrase; the computer "
    "stays at its normal level until then";

struct EnrollCompleteResult {
  std::string enrollmentId;
  std::vector<machine::EnrolledMachine> machines;
  bool connected = true;
  FullPower fullPower;

  static constexpr auto JsonFields() {
    return json::Fields(json::F("enrollmentId", &EnrollCompleteResult::enrollmentId),
                           json::F("machines", &EnrollCompleteResult::machines),
                           json::F("connected", &EnrollCompleteResult::connected),
                           json::F("fullPower", &EnrollCompleteResult::fullPower));
  }
};

// enroll.add.complete's answer: the added machines only.
struct EnrollAddResult {
  std::string enrollmentId;
  std::vector<machine::EnrolledMachine> machines;
  bool connected = true;

  static constexpr auto JsonFields() {
    return json::Fields(json::F("enrollmentId", &EnrollAddResult::enrollmentId),
                           json::F("machines", &EnrollAddResult::machines),
                           json::F("connected", &EnrollAddResult::connected));
  }
};

// Whether a refusal code of the agent's enroll reaches the app unchanged;
// every other failure is enroll_failed.
bool passThroughCodes(std::string_view code);  // NOLINT(readability-identifier-naming)

// "enrolled as machine id %s in org id %s", then " as " and the name in
// Go-quoted form when there is one (pair passes the computer's name).
std::string machineAuditDetail(std::string_view id, std::string_view orgId,  // NOLINT(readability-identifier-naming)
                               std::string_view name);

// Every expected machine is paired and online in the agent's status. One
// machine may match a status without a machines list; otherwise the list
// holds exactly the expected machines. Ids compare exactly, with case.
bool allMachinesConnected(const std::vector<machine::EnrolledMachine>& machines,  // NOLINT(readability-identifier-naming)
                          const machine::MachineStatus& status);

// A budget as messages show it: rounded to whole seconds, in Go's form
// ("25s", "1m25s").
std::string BudgetText(std::chrono::nanoseconds d);

}  // namespace hv::agentd::enroll
