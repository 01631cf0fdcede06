// The status the daemon publishes: the agent's status as last read, the
// snapshot built from it and from what the host and the feature packages
// hand over, the `status` method that answers it, the `status` event sent
// when it changes, and the indicator launched while an agent holds a
// lease.
//
// Lock order: nothing is called with the status lock held but the
// controllers' ObserveLease, whose lease lock is taken after this one,
// never before.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "apps/desktop/agent/internal/machine/machine.h"
#include "apps/desktop/agent/internal/services/services.h"
#include "apps/desktop/agent/internal/status/snapshot.h"
#include "base/error/error.h"
#include "base/json/json.h"
#include "base/rt/clock.h"
#include "base/rt/context.h"

namespace hv::agentd::approval {
class Approvals;
}
namespace hv::agentd::controllers {
class Controllers;
}
namespace hv::agentd::dispatch {
template <class T>
struct MethodRow;
}
namespace hv::agentd::grants {
class Grants;
}
namespace hv::agentd::state {
class State;
}

namespace hv::agentd::status {

// Fixed at construction.
struct Identity {
  std::string version;    // the daemon's version
  gotime::Time started;   // when the host was made
  std::string keystore;   // the keystore's kind, "none" without one
  std::string mechanism;  // the elevator's name
};

// What a publisher is made of. Every pointer but `log` must be set, and
// every object outlive the publisher.
struct Config {
  std::shared_ptr<machine::Agent> agent;
  audit::Log* log = nullptr;  // none: no recent records
  // The feature packages' parts of a snapshot: the blocks, the input gate,
  // the elevation and its pending consent (controllers), the grants, the
  // control policy with its consent and the consent-gate reader
  // (approvals). The controllers observe every lease published and the
  // approvals drop what no longer fits the status a refresh published.
  controllers::Controllers* controllers = nullptr;
  grants::Grants* grants = nullptr;
  approval::Approvals* approvals = nullptr;
  Identity id;
  // Opens the desktop application at the path; none: never launched.
  std::function<Status(const std::string& appPath)> launchIndicator;
};

// The agent's status, its error and the revision it was published under.
using AgentRead = services::StatusRead;

class Publisher {
 public:
  // Every reference must outlive the object. Of the services only the
  // clock, the audit, the log, the server and the supervisor are used: the
  // others are this object's own. A snapshot shows what `state` holds.
  Publisher(services::Services& services, state::State& state, Config cfg);

  // The snapshot with the last 20 audit records, trimmed to fit in one
  // IPC answer (FitSnapshot).
  StatusSnapshot Snapshot();

  // The whole snapshot, with the recent records when asked, not trimmed.
  StatusSnapshot Build(bool withRecent);

  // Reads the agent's status afresh, publishes it, launches the indicator
  // when due and sends the status event when the snapshot changed.
  void Refresh(const rt::ContextPtr& ctx);

  // The agent's status; with `reuse`, one published less than 1 s ago. A
  // read that finishes after a later read was published returns that one
  // instead.
  AgentRead ReadAgentStatus(const rt::ContextPtr& ctx, bool reuse);

  // Sends the status event when its JSON differs from the last one sent.
  void BroadcastIfChanged();

  // The agent's status as the last refresh saw it.
  std::optional<machine::MachineStatus> Published() const;
  // The lease of the last refresh's status, and every lease known of the
  // last refresh and the last read, in that order.
  std::optional<machine::Lease> RefreshedLease() const;
  std::vector<machine::Lease> KnownLeases() const;

 private:
  friend std::span<const dispatch::MethodRow<Publisher>> MethodRows();
  void MaybeLaunchIndicator(const std::string& appPath);
  // The feature packages' parts of a snapshot whose machine and paused
  // members are set.
  void AddParts(StatusSnapshot& s);

  services::Services& services_;
  state::State& state_;
  const rt::Clock& clock_;
  const Config cfg_;

  // The status lock: every field below.
  mutable std::mutex mu_;
  std::optional<machine::MachineStatus> status_;  // the published agent status
  std::optional<Error> statusErr_;
  std::optional<rt::WallTime> statusAt_;
  uint64_t statusReadRevision_ = 0;
  uint64_t statusPublishedRevision_ = 0;
  std::optional<machine::MachineStatus> machine_;  // the view of the last refresh
  std::string agentErr_;
  std::string lastSnap_;
  std::optional<rt::WallTime> lastLaunch_;
};

// The row of `status`, answered by a Publisher.
std::span<const dispatch::MethodRow<Publisher>> MethodRows();

}  // namespace hv::agentd::status
