// Doubles of what the broker of privileged operations talks to (the
// person's dialog, the input gate, the elevator, the grant store) and a
// broker built over them on a manual clock, for the broker's tests and the
// desktop host's.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "apps/desktop/agent/internal/audit/audit.h"
#include "apps/desktop/agent/internal/broker/broker.h"
#include "base/rt/clock.h"
#include "testing/support/temp_dir.h"

namespace hv::testing::broker {

namespace b = agentd::broker;

// Counts calls and lets a test wait for the n-th.
class CallLog {
 public:
  void Count();
  size_t Calls() const;
  void AwaitCalls(size_t n) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  size_t calls_ = 0;
};

class FakePrompter : public b::Prompter {
 public:
  using Respond = std::function<Result<b::Answer>(const rt::ContextPtr&, const b::Ask&)>;
  // How Confirm answers; allow once when unset.
  void SetRespond(Respond r);
  // Answers that wait until the question's context ends and return its
  // error: nobody at the computer.
  static Respond NoAnswer();

  Result<b::Answer> Confirm(const rt::ContextPtr& ctx, const b::Ask& ask) override;
  std::vector<b::Ask> Asks() const;
  CallLog calls;

 private:
  mutable std::mutex mu_;
  Respond respond_;
  std::vector<b::Ask> asks_;
};

class FakeInputGate : public b::InputGate {
 public:
  std::function<void()> Hold(std::string reason) override;
  // Holds not yet released.
  int Held() const;
  std::vector<std::string> Reasons() const;

 private:
  mutable std::mutex mu_;
  int held_ = 0;
  std::vector<std::string> reasons_;
};

class FakeElevator : public b::Elevator, public b::PinnedElevator {
 public:
  using RunFn = std::function<Result<b::Outcome>(const rt::ContextPtr&, const b::HelperRequest&)>;
  void SetAvailable(bool ok, std::string why);
  // How Run answers; exit 0 with no output when unset.
  void SetRun(RunFn fn);

  std::pair<bool, std::string> Available() override;
  Result<b::Outcome> Run(const rt::ContextPtr& ctx, const b::HelperRequest& req) override;
  Result<b::Outcome> RunPinned(const rt::ContextPtr& ctx, const b::HelperRequest& req,
                               std::string_view pin) override;

  std::vector<b::HelperRequest> Requests() const;
  std::vector<std::string> Pins() const;
  CallLog calls;

 private:
  mutable std::mutex mu_;
  bool available_ = true;
  std::string why_;
  RunFn run_;
  std::vector<b::HelperRequest> requests_;
  std::vector<std::string> pins_;
};

class FakeGrantStore : public b::GrantStore {
 public:
  Status Add(const b::Grant& g) override;
  std::vector<b::Grant> List() override;
  // Every later Add fails.
  void Refuse();
  // Drops the grants of `principal` for `op` (every op when empty).
  void Revoke(const std::string& principal, const std::string& op);

 private:
  mutable std::mutex mu_;
  bool refuse_ = false;
  std::vector<b::Grant> grants_;
};

// A broker over the fakes, a manual clock, an audit log in a temporary
// folder and a host state the re-check hooks read.
class Harness {
 public:
  // `adjust` may change the configuration before the broker is built.
  explicit Harness(const std::function<void(b::Config&)>& adjust = nullptr);

  rt::FakeClock clock;
  FakePrompter prompter;
  FakeElevator elevator;
  FakeInputGate gate;
  FakeGrantStore grants;

  b::Broker& Broker() { return *broker_; }
  // The state Recheck and RecheckRunning answer.
  void SetState(b::HostState s);
  b::HostState State() const;
  CallLog rechecks;

  // The audit records written so far.
  std::vector<agentd::audit::Record> AuditRecords() const;

 private:
  testsupport::TempDir dir_{"hv-broker"};
  std::unique_ptr<agentd::audit::Log> audit_;
  mutable std::mutex mu_;
  b::HostState state_;
  std::unique_ptr<b::Broker> broker_;
};

}  // namespace hv::testing::broker
