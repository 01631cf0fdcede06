// The status snapshot: everything the desktop application shows, the
// result of `status` and the data of the `status` event.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "apps/desktop/agent/internal/audit/audit.h"
#include "apps/desktop/agent/internal/broker/decide.h"
#include "apps/desktop/agent/internal/approval/administrator.h"
#include "apps/desktop/agent/internal/approval/consent_approval.h"
#include "apps/desktop/agent/internal/approval/consent_gate.h"
#include "apps/desktop/agent/internal/approval/control_policy.h"
#include "apps/desktop/agent/internal/controllers/blocks.h"
#include "apps/desktop/agent/internal/machine/records.h"
#include "apps/desktop/agent/internal/machine/supervisor.h"
#include "base/json/record.h"

namespace hv::agentd::status {

struct ElevationInfo {
  bool available = false;
  std::string why;
  std::string mechanism;

  static constexpr auto JsonFields() {
    return json::Fields(json::F("available", &ElevationInfo::available),
                           json::F("why", &ElevationInfo::why, json::kOmitEmpty),
                           json::F("mechanism", &ElevationInfo::mechanism));
  }
};

// The consent question the broker is showing.
struct PendingConsent {
  std::string code;  // the check code in the dialog
  std::string agentName;
  std::string summary;

  static constexpr auto JsonFields() {
    return json::Fields(json::F("code", &PendingConsent::code),
                           json::F("agentName", &PendingConsent::agentName),
                           json::F("summary", &PendingConsent::summary));
  }
};

// Empties come in three kinds: null (machine, pendingConsent), left out
// (the members marked so) and [] (the lists).
struct StatusSnapshot {
  std::string version;
  int64_t pid = 0;
  broker::Timestamp startedAt;
  bool enabled = false;
  bool paused = false;
  std::string apiUrl;
  std::string orgId;
  std::optional<broker::Timestamp> pairedAt;  // left out when never paired
  bool agentPresent = false;
  std::string agentError;
  std::optional<machine::MachineStatus> machine;
  machine::SupervisorStatus supervisor;
  ElevationInfo elevation;
  std::string keystore;
  std::vector<broker::Grant> grants;
  std::optional<PendingConsent> pendingConsent;
  bool inputBlocked = false;
  // The approval gate's request, or the administrator notice.
  std::optional<approval::ControlConsent> controlConsent;
  approval::ControlAccessPolicy controlPolicy;
  std::vector<approval::AdministratorCapability> administratorCapabilities;
  std::optional<approval::RemoteConsent> remoteConsent;
  controllers::BlockList blockedPrincipals;
  std::vector<audit::Record> recent;  // left out of the event
  // Entries were left out so that the snapshot fits in one IPC line.
  bool trimmed = false;

  static constexpr auto JsonFields() {
    return json::Fields(
        json::F("version", &StatusSnapshot::version), json::F("pid", &StatusSnapshot::pid),
        json::F("startedAt", &StatusSnapshot::startedAt), json::F("enabled", &StatusSnapshot::enabled),
        json::F("paused", &StatusSnapshot::paused),
        json::F("apiUrl", &StatusSnapshot::apiUrl, json::kOmitEmpty),
        json::F("orgId", &StatusSnapshot::orgId, json::kOmitEmpty),
        json::F("pairedAt", &StatusSnapshot::pairedAt, json::kOmitEmpty),
        json::F("agentPresent", &StatusSnapshot::agentPresent),
        json::F("agentError", &StatusSnapshot::agentError, json::kOmitEmpty),
        json::F("machine", &StatusSnapshot::machine), json::F("supervisor", &StatusSnapshot::supervisor),
        json::F("elevation", &StatusSnapshot::elevation), json::F("keystore", &StatusSnapshot::keystore),
        json::F("grants", &StatusSnapshot::grants),
        json::F("pendingConsent", &StatusSnapshot::pendingConsent),
        json::F("inputBlocked", &StatusSnapshot::inputBlocked),
        json::F("controlConsent", &StatusSnapshot::controlConsent, json::kOmitEmpty),
        json::F("controlPolicy", &StatusSnapshot::controlPolicy),
        json::F("administratorCapabilities", &StatusSnapshot::administratorCapabilities),
        json::F("remoteConsent", &StatusSnapshot::remoteConsent, json::kOmitEmpty),
        json::F("blockedPrincipals", &StatusSnapshot::blockedPrincipals),
        json::F("recent", &StatusSnapshot::recent, json::kOmitEmpty),
        json::F("trimmed", &StatusSnapshot::trimmed, json::kOmitEmpty));
  }
};

// Leaves out the oldest entries of the lists a display can best do
// without, until `s` encodes in at most `budget` bytes, and marks it
// trimmed then: the audit records, the policy's own blocks (the effective
// block list shows them too), the trusted requesters, the block list and
// the grants, in that order. A snapshot that fits is left as it is; one
// that still does not fit has all those lists empty.
void FitSnapshot(StatusSnapshot& s, size_t budget);

// Whether `s`, or one entry of its machines, is paired, not paused and
// is the machine `machineId` of the organization `orgId`.
bool PairedAs(const machine::MachineStatus& s, const std::string& orgId, const std::string& machineId);

}  // namespace hv::agentd::status
