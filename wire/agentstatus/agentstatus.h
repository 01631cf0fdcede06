// The status object of one machine agent: what its local control's
// /v1/status answers and what `havelo-machine status` prints, which the
// desktop daemon reads. Keys are declared in byte order, as every reader of
// the object has always seen them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/json/record.h"
#include "wire/peer/peer.h"

namespace hv::wire::agentstatus {

// The lease of the latest admitted command under a lease.
using CurrentLease = peer::Lease<peer::LeaseForm::Current>;

// The latest admitted command.
struct LastCommand {
  std::string kind;
  std::string principal;  // the principal's label
  std::string at;         // RFC 3339, UTC, whole seconds

  static constexpr auto JsonFields() {
    return json::Fields(json::F("kind", &LastCommand::kind), json::F("principal", &LastCommand::principal),
                        json::F("at", &LastCommand::at));
  }
};

struct AgentStatus {
  int64_t adbServerPort = 0;
  std::string agentVersion;
  std::string arch;
  std::string auditLog;  // while the policy in force audits
  // The advertised capabilities that the policy allows, in advertised order.
  std::vector<std::string> capabilities;
  // Present while FullControl is on, also at 0.
  std::optional<int64_t> fullControlEndsInSeconds;
  std::string fullControlInactive;
  std::string fullControlRefused;
  std::string fullControlSince;
  std::string fullControlUntil;
  // Null when the configuration never had labels.
  std::optional<std::vector<std::string>> labels;
  std::optional<LastCommand> lastCommand;
  std::string lastError;
  int64_t lastHeartbeatAt = 0;  // Unix ms
  // Absent before the first leased command; null once that lease ended.
  std::optional<std::optional<CurrentLease>> lease;
  std::string machineId;
  std::string mode;
  std::string name;
  bool online = false;
  std::string orgId;
  std::string os;
  bool paired = false;
  bool paused = false;
  bool pausedByServer = false;
  bool pausedLocally = false;
  std::string recording;  // the id of the recording whose capture runs
  std::string tier;
  bool underDesktopHost = false;
  std::string url;
  std::string version;

  static constexpr auto JsonFields() {
    using S = AgentStatus;
    return json::Fields(
        json::F("adbServerPort", &S::adbServerPort, json::kOmitEmpty),
        json::F("agentVersion", &S::agentVersion), json::F("arch", &S::arch),
        json::F("auditLog", &S::auditLog, json::kOmitEmpty), json::F("capabilities", &S::capabilities),
        json::F("fullControlEndsInSeconds", &S::fullControlEndsInSeconds, json::kOmitEmpty),
        json::F("fullControlInactive", &S::fullControlInactive, json::kOmitEmpty),
        json::F("fullControlRefused", &S::fullControlRefused, json::kOmitEmpty),
        json::F("fullControlSince", &S::fullControlSince, json::kOmitEmpty),
        json::F("fullControlUntil", &S::fullControlUntil, json::kOmitEmpty), json::F("labels", &S::labels),
        json::F("lastCommand", &S::lastCommand, json::kOmitEmpty),
        json::F("lastError", &S::lastError, json::kOmitEmpty),
        json::F("lastHeartbeatAt", &S::lastHeartbeatAt, json::kOmitEmpty),
        json::F("lease", &S::lease, json::kOmitEmpty), json::F("machineId", &S::machineId),
        json::F("mode", &S::mode), json::F("name", &S::name), json::F("online", &S::online),
        json::F("orgId", &S::orgId), json::F("os", &S::os), json::F("paired", &S::paired),
        json::F("paused", &S::paused), json::F("pausedByServer", &S::pausedByServer),
        json::F("pausedLocally", &S::pausedLocally), json::F("recording", &S::recording),
        json::F("tier", &S::tier), json::F("underDesktopHost", &S::underDesktopHost), json::F("url", &S::url),
        json::F("version", &S::version));
  }
};

// What `havelo-machine status` knows of one organization from its own
// files. When the organization's agent answers, its AgentStatus is laid
// over this object key by key (a key it shares keeps its place, a new one
// is added at the end), and "running" says whether it answered.
struct MemberFiles {
  std::optional<CurrentLease> lease;  // null until the agent says
  bool paired = true;
  std::string name;
  std::string machineId;
  std::string orgId;
  std::string url;
  std::optional<std::vector<std::string>> labels;  // null when there are none
  bool paused = false;
  bool pausedLocally = false;
  bool online = false;
  std::string lastError;
  std::string agentVersion;
  std::string service;  // the service manager's sentence
  std::string tier;     // empty when the policy could not be read
  std::optional<std::string> policyError;
  // Present while the policy configures full control.
  std::optional<std::string> fullControlSince;
  std::optional<std::string> fullControlUntil;
  std::optional<std::string> fullControlInactive;  // why it is not in force

  static constexpr auto JsonFields() {
    using M = MemberFiles;
    return json::Fields(json::F("lease", &M::lease), json::F("paired", &M::paired), json::F("name", &M::name),
                        json::F("machineId", &M::machineId), json::F("orgId", &M::orgId),
                        json::F("url", &M::url), json::F("labels", &M::labels), json::F("paused", &M::paused),
                        json::F("pausedLocally", &M::pausedLocally), json::F("online", &M::online),
                        json::F("lastError", &M::lastError), json::F("agentVersion", &M::agentVersion),
                        json::F("service", &M::service), json::F("tier", &M::tier),
                        json::F("policyError", &M::policyError, json::kOmitEmpty),
                        json::F("fullControlSince", &M::fullControlSince, json::kOmitEmpty),
                        json::F("fullControlUntil", &M::fullControlUntil, json::kOmitEmpty),
                        json::F("fullControlInactive", &M::fullControlInactive, json::kOmitEmpty));
  }
};

// `havelo-machine status` before pairing.
struct Unpaired {
  bool paired = false;

  static constexpr auto JsonFields() { return json::Fields(json::F("paired", &Unpaired::paired)); }
};

// The lease a remote controller holds on the machine, as the desktop
// daemon reads it from `status`.
using StatusLease = peer::Lease<peer::LeaseForm::Held>;

// `havelo-machine status --json` as the desktop daemon reads it (leniently:
// keys in any case, unknown keys ignored): the primary organization's
// agent, with the further enrolled organizations in `machines`. The daemon
// shows it as read.
struct MachineStatus {
  std::vector<MachineStatus> machines;
  bool paired = false;
  std::string machineId;
  std::string orgId;
  std::string name;
  std::vector<std::string> labels;
  bool online = false;
  bool paused = false;
  std::string lastError;
  std::optional<StatusLease> lease;
  std::string agentVersion;
  std::vector<std::string> capabilities;

  static constexpr auto JsonFields() {
    return json::Fields(
        json::F("machines", &MachineStatus::machines, json::kOmitEmpty),
        json::F("paired", &MachineStatus::paired), json::F("machineId", &MachineStatus::machineId),
        json::F("orgId", &MachineStatus::orgId), json::F("name", &MachineStatus::name),
        json::F("labels", &MachineStatus::labels), json::F("online", &MachineStatus::online),
        json::F("paused", &MachineStatus::paused), json::F("lastError", &MachineStatus::lastError),
        json::F("lease", &MachineStatus::lease), json::F("agentVersion", &MachineStatus::agentVersion),
        json::F("capabilities", &MachineStatus::capabilities));
  }
};

}  // namespace hv::wire::agentstatus
