// The daemon's side of the remote controllers: the person's blocks of
// controllers, the leases ended at this computer, the input gate, and the
// broker that elevates what the machine agent asks for. Serves gate.state,
// elevate.request, principals.block and principals.unblock.
//
// Locks, in the only order they may be taken:
//   blocksMu_ (a change of the person's blocks, held over its save)
//     -> the state lock (taken by State::SetBlocks)
//   the status publisher's lock (it observes leases under it)
//     -> mu_ (the lease tables)
// Nothing is called while mu_ is held. No member of the control access
// nor service is called with mu_ held; only the state's SetBlocks is called
// with blocksMu_ held. The gate, the block view and the broker have locks
// of their own that are leaves.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apps/desktop/agent/internal/broker/broker.h"
#include "apps/desktop/agent/internal/broker/manifest.h"
#include "apps/desktop/agent/internal/controllers/access.h"
#include "apps/desktop/agent/internal/controllers/blocks.h"
#include "apps/desktop/agent/internal/controllers/gate.h"
#include "apps/desktop/agent/internal/controllers/leases.h"
#include "apps/desktop/agent/internal/grants/methods.h"
#include "apps/desktop/agent/internal/machine/records.h"
#include "apps/desktop/agent/internal/services/services.h"
#include "base/error/error.h"
#include "base/fmt/fmt.h"
#include "base/json/json.h"
#include "base/rt/clock.h"
#include "base/rt/context.h"

namespace hv::agentd::audit {
class Log;
}
namespace hv::agentd::dispatch {
template <class T>
struct MethodRow;
}
namespace hv::agentd::machine {
class Agent;
}
namespace hv::agentd::services {
class Services;
}

namespace hv::agentd::controllers {

// What the broker is made of; the elevator and dialog take their defaults
// when none is configured.
struct BrokerParts {
  broker::Manifest manifest;
  std::string osName;                          // the validation system and the default dialog
  std::shared_ptr<broker::Elevator> elevator;  // may be none: nothing can be elevated
  std::string elevateHelper;                   // the helper the pin is checked against
  std::string helperSHA256;                    // the helper pin; empty: no pinning
  std::shared_ptr<broker::Prompter> prompter;  // none: DefaultPrompter(osName)
  audit::Log* audit = nullptr;                 // must outlive the controllers
  broker::GrantStore* grants = nullptr;        // must outlive the controllers
};

class Controllers final : public grants::BrokerView {
 public:
  // The gate opens, the lease tables start empty and the person's block
  // list in `state` is published. No broker yet, no control access.
  // `services` and `state` must outlive the controllers; every method
  // answers the services' snapshot, and the person's blocks and pause are
  // `state`'s.
  Controllers(services::Services& services, state::State& state, std::shared_ptr<machine::Agent> agent);
  Controllers(const Controllers&) = delete;
  Controllers& operator=(const Controllers&) = delete;
  ~Controllers() override;

  // Connects the control access policy, which must outlive the
  // controllers; until then it blocks nobody. Called once, before
  // StartBroker.
  void BindAccess(ControlAccess& access) { access_ = &access; }

  // Makes the elevator (pinned when a pin is configured), the dialog and
  // the broker. Called once, before any method or BrokerState runs.
  void StartBroker(BrokerParts parts);

  friend std::span<const dispatch::MethodRow<Controllers>> MethodRows();

  // The pieces others are built on or show; valid once made.
  Gate& InputGate() { return gate_; }
  broker::Broker& Broker() { return *broker_; }
  const broker::Manifest& Manifest() const { return manifest_; }
  // The configured elevator, maybe pinned; none when none is configured.
  const std::shared_ptr<broker::Elevator>& Elevator() const { return elevator_; }
  // The person's block list as last published.
  BlockView& PersonBlocks() { return blockView_; }

  // The grants' view of the broker: an operation of the manifest by name,
  // and the broker's judgement again. Valid once the broker is made.
  const broker::OpSpec* Op(std::string_view op) override { return manifest_.Op(op); }
  void Nudge() override { broker_->Nudge(); }

  // The broker's state: the person's pause, the agent's lease marked ended
  // when ended here or blocked, or why it could not be read. With `reuse`
  // an agent status published less than 1 s ago serves.
  broker::HostState BrokerStateAt(const rt::ContextPtr& ctx, bool reuse);
  broker::HostState BrokerState(const rt::ContextPtr& ctx) { return BrokerStateAt(ctx, false); }

  // Has the machine agent stop what it started (15 s); a missing program
  // is success.
  Status QuiesceAgent(const rt::ContextPtr& ctx);

  // Lease bookkeeping. A lease seen in an agent status (any lock of the
  // host may be held).
  void ObserveLease(const std::optional<machine::Lease>& lease);
  // The lease (when it has an id) counts as ended at this computer from
  // now on.
  void EndLease(const std::optional<machine::Lease>& lease);
  // Whether `l` counts as ended here: its generation was ended here or its
  // holder is blocked. Takes no lock of the host.
  bool LeaseEnded(const machine::Lease& l);
  // The current lease: with the agent's program present a fresh status
  // read, when it succeeds; otherwise the lease of the last refresh
  // (Services::Published).
  std::optional<machine::Lease> CurrentLease(const rt::ContextPtr& ctx);
  // Every lease observed, in key order.
  std::vector<machine::Lease> SeenLeases();
  // Has the agent (when present) stop its running commands, within 5 s;
  // a failure other than the program missing is only logged.
  void StopCommandsForStop(const rt::ContextPtr& ctx);

  // Whether the effective block list holds exactly this kind and id (both
  // non-empty). Takes no lock of the host.
  bool PrincipalBlocked(std::string_view kind, std::string_view id);
  // The person's blocks, then the control access policy's that the
  // person's do not name.
  BlockList EffectiveBlocks();

 private:
  template <class... Args>
  void Logf(std::string_view format, Args&&... args) const {
    services_.Logf(format, std::forward<Args>(args)...);
  }

  Result<json::Value> GateStateMethod(const rt::ContextPtr& ctx, std::string_view params);
  Result<json::Value> ElevateRequestMethod(const rt::ContextPtr& ctx, std::string_view params);
  Result<json::Value> BlockMethod(const rt::ContextPtr& ctx, std::string_view params);
  Result<json::Value> UnblockMethod(const rt::ContextPtr& ctx, std::string_view params);
  // The person's list without the controller `kind`:`id`, then, for a
  // block, the controller appended with `label` and the time now; saved
  // and published. A full list or a failed save changes nothing and
  // returns the error.
  Status ChangeBlocks(const broker::Principal& who, bool block);

  services::Services& services_;
  state::State& state_;
  const std::shared_ptr<machine::Agent> agent_;
  const rt::Clock& clock_;
  ControlAccess* access_ = nullptr;  // set by BindAccess, then not changed
  Gate gate_;                        // its own lock
  BlockView blockView_;              // its own lock

  std::mutex blocksMu_;  // serializes ChangeBlocks
  mutable std::mutex mu_;
  LeaseTables leases_;  // under mu_

  // Made by StartBroker, then never replaced.
  broker::Manifest manifest_;
  std::shared_ptr<broker::Elevator> elevator_;  // as configured, maybe pinned; may be none
  std::shared_ptr<broker::Elevator> brokerElevator_;
  std::shared_ptr<broker::Prompter> prompter_;
  std::unique_ptr<broker::Broker> broker_;
};

// The rows of gate.state, elevate.request, principals.block and
// principals.unblock, answered by the Controllers.
std::span<const dispatch::MethodRow<Controllers>> MethodRows();

}  // namespace hv::agentd::controllers
