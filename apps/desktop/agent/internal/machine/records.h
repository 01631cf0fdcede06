// What havelo-machine prints for the daemon: one JSON record per command,
// read leniently (keys in any case, unknown keys ignored), and the typed
// failure it reports through its error document.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "apps/desktop/agent/internal/broker/decide.h"
#include "base/json/record.h"
#include "wire/agentstatus/agentstatus.h"

namespace hv::agentd::machine {

// A failure reported by havelo-machine itself (its error document).
// Found with hv::As<CLIError>(err); the error's text is
// "machine: <cmd>: <message> (<code>)".
struct CLIError {
  std::string cmd;      // the command word
  std::string code;     // the error code; may be empty
  std::string message;  // never empty
};

// `pair`: the machine the service made.
struct PairResult {
  std::string machineId;
  std::string orgId;
  std::string name;

  static constexpr auto JsonFields() {
    return json::Fields(json::F("machineId", &PairResult::machineId), json::F("orgId", &PairResult::orgId),
                           json::F("name", &PairResult::name));
  }
};

// `identity`: the device key and the facts shown before pairing.
struct MachineIdentity {
  std::string publicKey;
  std::string hostname;
  std::string os;
  std::string arch;
  std::string agentVersion;

  static constexpr auto JsonFields() {
    return json::Fields(json::F("publicKey", &MachineIdentity::publicKey),
                           json::F("hostname", &MachineIdentity::hostname),
                           json::F("os", &MachineIdentity::os), json::F("arch", &MachineIdentity::arch),
                           json::F("agentVersion", &MachineIdentity::agentVersion));
  }
};

// One machine an enrolment made.
struct EnrolledMachine {
  std::string id;
  std::string orgId;

  static constexpr auto JsonFields() {
    return json::Fields(json::F("id", &EnrolledMachine::id), json::F("orgId", &EnrolledMachine::orgId));
  }
};

// `enroll`.
struct EnrollResult {
  std::string enrollmentId;
  std::vector<EnrolledMachine> machines;

  static constexpr auto JsonFields() {
    return json::Fields(json::F("enrollmentId", &EnrollResult::enrollmentId),
                           json::F("machines", &EnrollResult::machines));
  }
};

// `status`, as the shared wire declares it.
using Lease = wire::agentstatus::StatusLease;
using MachineStatus = wire::agentstatus::MachineStatus;

// `consent-report` and `consent-answer`: the service's resolution.
struct ConsentAnswer {
  std::string askId;
  std::string status;
  std::string answer;

  static constexpr auto JsonFields() {
    return json::Fields(json::F("askId", &ConsentAnswer::askId), json::F("status", &ConsentAnswer::status),
                           json::F("answer", &ConsentAnswer::answer));
  }
};

}  // namespace hv::agentd::machine
