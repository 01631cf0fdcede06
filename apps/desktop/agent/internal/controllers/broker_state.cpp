/*
 * Connects the broker to the controllers and supplies the host state it decides on. StartBroker
 * builds the broker with callbacks into this object; BrokerStateAt then combines the person's
 * pause, the agent's status, the lease and the administrator admission. A lease counts as ended
 * when it was ended here or when its principal is blocked by the person or the policy. Lease
 * records are guarded by mu_, while the person's blocks are read from a published snapshot.
 */
#include <map>
#include <string>
#include <utility>

#include "apps/desktop/agent/internal/controllers/controllers.h"
#include "apps/desktop/agent/internal/controllers/elevator.h"
#include "apps/desktop/agent/internal/controllers/prompter.h"
#include "apps/desktop/agent/internal/machine/machine.h"

namespace hv::agentd::controllers {

namespace {

// How long the agent may take to quiesce before a consent dialog.
constexpr std::chrono::seconds kQuiesceLimit{15};

// The broker needs an elevator; without a configured one every operation
// is unavailable, while the snapshot shows no elevator at all.
class NoElevator final : public broker::Elevator {
 public:
  std::pair<bool, std::string> Available() override {
    return {false, "no elevation is configured for this host"};
  }
  Result<broker::Outcome> Run(const rt::ContextPtr&, const broker::HelperRequest&) override {
    return hv::New("no elevation is configured for this host");
  }
};

}  // namespace

// Publishes the saved blocks at once, so they apply before any change is made in this run.
Controllers::Controllers(services::Services& services, state::State& state,
                         std::shared_ptr<machine::Agent> agent)
    : services_(services), state_(state), agent_(std::move(agent)), clock_(services.Clock()), gate_(clock_) {
  blockView_.Store(state_.Get().blockedPrincipals);
}

Controllers::~Controllers() = default;

// The broker receives raw pointers to the clock, gate, prompter and elevator, so the members
// holding them must outlive it. The callbacks capture `this` and read access_ when called, not
// when the broker is built.
void Controllers::StartBroker(BrokerParts parts) {
  elevator_ = parts.elevator;
  // The elevator is wrapped in Pinned only when a helper hash was supplied; otherwise it is used
  // as given.
  if (elevator_ && !parts.helperSHA256.empty()) {
    elevator_ = std::make_shared<Pinned>(parts.elevator, parts.elevateHelper, parts.helperSHA256);
  }
  brokerElevator_ = elevator_ ? elevator_ : std::make_shared<NoElevator>();
  prompter_ = parts.prompter ? parts.prompter
                             : DefaultPrompter(parts.osName, [this] { return services_.SessionEnv(); });

  broker::Config bc;
  bc.manifest = std::move(parts.manifest);
  bc.goos = parts.osName;
  bc.clock = &clock_;
  bc.prompter = prompter_.get();
  bc.elevator = brokerElevator_.get();
  bc.gate = &gate_;
  bc.audit = parts.audit;
  bc.grants = parts.grants;
  bc.recheck = [this](const rt::ContextPtr& ctx) { return BrokerStateAt(ctx, false); };
  bc.recheckRunning = [this](const rt::ContextPtr& ctx) { return BrokerStateAt(ctx, true); };
  bc.quiesce = [this](const rt::ContextPtr& ctx) { return QuiesceAgent(ctx); };
  bc.beforeAdministrator = [this](const rt::ContextPtr& ctx, const broker::Request& req,
                                  const broker::HostState& st) {
    return access_->AnnounceAdministrator(ctx, req, st);
  };
  // Must be copied before `bc` is moved into the broker on the next line.
  manifest_ = bc.manifest;
  broker_ = std::make_unique<broker::Broker>(std::move(bc));
}

// Failures do not abort the read: they are put into leaseErr, and the state returns with the pause
// set but no lease or admission. `reuse` is passed on to ReadStatus; the broker's recheck passes
// false and recheckRunning passes true.
broker::HostState Controllers::BrokerStateAt(const rt::ContextPtr& ctx, bool reuse) {
  broker::HostState state;
  // Only the person's pause counts; the agent's own does not.
  state.paused = state_.Paused();
  if (!agent_->Present()) {
    state.leaseErr = Error(machine::ErrNotInstalled).Message();
    return state;
  }
  services::StatusRead read = services_.ReadStatus(ctx, reuse);
  if (read.err) {
    state.leaseErr = services_.Redact(read.err->Message());
    return state;
  }
  if (read.status && read.status->lease) {
    const machine::Lease& l = *read.status->lease;
    // An ended lease is still handed over, marked as ended, rather than left out.
    state.lease = broker::HostLease{l, LeaseEnded(l)};
  }
  if (read.status) state.administrator = access_->AdministratorAdmission(*read.status);
  return state;
}

// Succeeds when there is no agent to quiet, including one found missing only during the call. Any
// other failure, such as running past the 15 seconds, is logged and returned to the broker.
Status Controllers::QuiesceAgent(const rt::ContextPtr& ctx) {
  if (!agent_->Present()) return Ok();
  auto [limited, cancel] = rt::WithTimeout(ctx, kQuiesceLimit);
  Status s = agent_->Quiesce(limited);
  cancel();
  if (s) return s;
  if (Is(s.error(), machine::ErrNotInstalled)) return Ok();
  Logf("host: quiesce before a consent dialog failed: %v", s.error());
  return s;
}

void Controllers::ObserveLease(const std::optional<machine::Lease>& lease) {
  std::lock_guard<std::mutex> lock(mu_);
  leases_.Observe(lease);
}

void Controllers::EndLease(const std::optional<machine::Lease>& lease) {
  const rt::WallTime now = clock_.Now();
  std::lock_guard<std::mutex> lock(mu_);
  leases_.End(lease, now);
}

bool Controllers::LeaseEnded(const machine::Lease& l) {
  {
    // The inner scope releases mu_ before PrincipalBlocked, which may call into the access policy
    // and must not do so under this lock.
    std::lock_guard<std::mutex> lock(mu_);
    if (leases_.Ended(leaseKey(l.id, l.generation))) return true;
  }
  return PrincipalBlocked(l.principal.kind, l.principal.id);
}

bool Controllers::PrincipalBlocked(std::string_view kind, std::string_view id) {
  // An incomplete principal never matches a block, so a lease without a kind or id is not ended by
  // this check.
  if (kind.empty() || id.empty()) return false;
  for (const BlockedPrincipal& b : EffectiveBlocks()) {
    if (b.kind == kind && b.id == id) return true;
  }
  return false;
}

// Merges both lists by kind and id, with the person's entry kept on a match: two own blocks and
// two from the policy with one in common give three. Until an access policy is bound, the person's
// list stands alone.
BlockList Controllers::EffectiveBlocks() {
  BlockView::Ptr person = blockView_.Load();
  BlockList out = person ? *person : BlockList{};
  if (access_ == nullptr) return out;
  for (BlockedPrincipal& b : access_->PolicyBlocks()) {
    bool listed = false;
    for (const BlockedPrincipal& have : out) listed = listed || (have.kind == b.kind && have.id == b.id);
    if (!listed) out.push_back(std::move(b));
  }
  return out;
}

}  // namespace hv::agentd::controllers
