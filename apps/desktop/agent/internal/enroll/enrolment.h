// Enrolment of this computer through the machine agent: enroll.begin,
// enroll.complete, enroll.add.begin and enroll.add.complete, the one
// running step they allow at a time, the person's stop of it, and what the
// host's start, tick and stop do with a half-done enrolment. The host
// builds one Enrolment, hands it the pieces below, registers its methods
// and calls it from pair, pause, unpair, shutdown and its run.
//
// Lock order: the host lock (MarkStopping) and the state lock (pause,
// unpair, pair, and everything run inside state::State::Mutate) may be held
// while the enrolment lock is taken; the enrolment never calls the state or
// a service while it holds its own lock, which every such call checks (a
// breach aborts: it is a fault of this build).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apps/desktop/agent/internal/broker/decide.h"
#include "apps/desktop/agent/internal/ipc/ipc.h"
#include "apps/desktop/agent/internal/machine/records.h"
#include "base/error/error.h"
#include "base/json/json.h"
#include "base/rt/clock.h"
#include "base/rt/context.h"
#include "base/rt/sync.h"

namespace hv::agentd::dispatch {
template <class T>
struct MethodRow;
}
namespace hv::agentd::machine {
class Agent;
class Supervisor;
}  // namespace hv::agentd::machine
namespace hv::agentd::redact {
class Redactor;
}
namespace hv::agentd::services {
class Services;
}
namespace hv::agentd::state {
class State;
}

namespace hv::agentd::enroll {

// How long pause and unpair wait for a stopped enrolment step to unwind.
inline constexpr std::chrono::seconds kStopWait{45};

// The host's persisted fields that enrolment reads and writes, valid only
// inside WithState, where the state lock is held.
struct Stored {
  bool& enabled;
  bool& paused;
  std::string& apiUrl;
  std::string& orgId;
  std::vector<std::string>& orgIds;
  broker::Timestamp& pairedAt;
  std::optional<broker::Timestamp>& enrollBegunAt;
  std::optional<broker::Timestamp>& enrollingSince;
  // Writes state.json with what is in memory now.
  std::function<Status()> save;
};

// The limits of enrolment on the host clock; zero or negative: the
// default (enroll.h), applied at construction.
struct Limits {
  std::chrono::nanoseconds begin{0};           // the whole of enroll.begin
  std::chrono::nanoseconds window{0};          // from a begin to its completion
  std::chrono::nanoseconds complete{0};        // the whole of enroll.complete
  std::chrono::nanoseconds connectTimeout{0};  // the wait for the agent to come online
  std::chrono::nanoseconds connectPoll{0};     // the step of that wait
};

// One running step as its begin left it, for its end. The contexts and
// the done signal exist only for a step that the person can stop
// (enroll.begin, enroll.complete).
struct Step {
  uint64_t epoch = 0;  // the enrolment epoch when the step began
  // A child of the request's context, cancelled by the person's stop.
  rt::ContextPtr ctx;
  // `ctx` limited to the step's budget on the host clock.
  rt::ContextPtr budget;
  rt::CancelFunc cancel;
  rt::CancelFunc cancelBudget;
  std::shared_ptr<rt::Event> done;  // set when the step has fully unwound
  bool ended = false;               // End ran
};

// The person's stop of a running step, as Interrupt made it.
class Interruption {
 public:
  Interruption() = default;
  Interruption(std::shared_ptr<rt::Event> done, const rt::Clock* clock)
      : done_(std::move(done)), clock_(clock) {}
  // Whether a stoppable step was running.
  bool StoppedAStep() const { return done_ != nullptr; }
  // Without the state lock: returns at once when no step was stopped, else
  // when the step has unwound, `ctx` ends or kStopWait has passed on the
  // host clock.
  void Wait(const rt::ContextPtr& ctx) const;

 private:
  std::shared_ptr<rt::Event> done_;
  const rt::Clock* clock_ = nullptr;
};

class Enrolment {
 public:
  // The services, state, agent and redactor must outlive the enrolment;
  // the enrolment secrets are added to `redactor`.
  Enrolment(services::Services& services, state::State& state, std::shared_ptr<machine::Agent> agent,
            redact::Redactor& redactor, Limits limits);
  Enrolment(const Enrolment&) = delete;
  Enrolment& operator=(const Enrolment&) = delete;
  ~Enrolment();

  // Whether a step runs (pair refuses then). The host or state lock may be
  // held.
  bool Running() const;
  // The person's stop (pause, unpair), with or without the state lock:
  // raises the epoch and aborts a stoppable running step. Wait on the
  // answer without it.
  Interruption Interrupt();
  // Run's start: rolls back an enrolment this host began and never
  // finished, when the agent is there to be told.
  void Reconcile(const rt::ContextPtr& ctx);
  // The tick: rolls back a begin whose window has passed.
  void ExpireBegin(const rt::ContextPtr& ctx);
  // The run's end, first mark: no step starts from now on. The host calls
  // it in the same hold of its lock that marks the host stopping, so that
  // no request sees the one without the other.
  void MarkStopping();
  // The run's end: no step starts from now on (MarkStopping); returns when
  // none runs.
  void StopSteps();
  // Rolls back a begin that no completion used, with `reason`, when no
  // step runs and nothing is enabled (the stop and the shutdown).
  void DropUnusedIdentity(const std::string& reason);

  // A step begun and ended as the methods do; for the host's tests. With a
  // budget the step can be stopped: its cancellable child of `ctx` becomes
  // the abort function, its budget context ends after `budget` on the host
  // clock, and a fresh done signal is stored. Without one
  // (enroll.add.complete) only the flag and the count change.
  Step BeginStepForTest(const rt::ContextPtr& ctx, std::optional<std::chrono::nanoseconds> budget);
  void EndStepForTest(Step& step) { End(step); }
  // Whether a step runs, and the epoch.
  std::pair<bool, uint64_t> StateForTest() const;

 private:
  friend std::span<const dispatch::MethodRow<Enrolment>> MethodRows();
  friend class Completion;  // enroll.complete, step by step

  Result<json::Value> Begin(const rt::ContextPtr& ctx);
  Result<json::Value> Complete(const rt::ContextPtr& ctx, std::string_view params);
  Result<json::Value> AddBegin(const rt::ContextPtr& ctx);
  Result<json::Value> AddComplete(const rt::ContextPtr& ctx, std::string_view params);

  // The enrolment lock, marked as held by this thread while it is.
  class Lock {
   public:
    explicit Lock(const Enrolment& e);
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    std::lock_guard<std::mutex> guard_;
  };
  // Aborts when this thread holds the enrolment lock: called before each
  // call of the state or a service, which may take the host or the state lock.
  static void CheckLockOrder();

  // Runs `fn` under the state lock; never with the enrolment lock held.
  void WithState(const std::function<void(Stored&)>& fn) const;
  void Audit(std::string_view kind, std::string_view detail) const;
  // An audit record that says whether the log took it.
  Status AuditChecked(std::string_view kind, std::string_view detail) const;
  void Log(const std::string& line) const;
  void Refresh(const rt::ContextPtr& ctx) const;
  std::optional<machine::MachineStatus> ReadStatus(const rt::ContextPtr& ctx) const;
  machine::Supervisor* Supervisor() const;

  // Begins a step, with the enrolment lock held and the step's own
  // admission checks passed: sets the flag, notes the epoch and counts the
  // step (see BeginStepForTest).
  Step BeginStepLocked(const rt::ContextPtr& ctx, std::optional<std::chrono::nanoseconds> budget);
  // The step's clean-up, on every way out after its begin, without either
  // lock: cancels both contexts, clears the flag (and the abort function
  // and done signal), sets the done signal, counts the step off. A second
  // call does nothing.
  void End(Step& step);
  // Ends the step when it goes out of scope, on every way out.
  struct StepEnd {
    Enrolment* e;
    Step& step;
    ~StepEnd() { e->End(step); }
  };
  // enroll_in_progress or already_enrolled; the enrolment lock held.
  std::optional<Error> BusyOrDoneLocked(bool enabled) const;
  std::string BeginCutShort(const rt::ContextPtr& ctx, const rt::ContextPtr& budget, uint64_t epoch);
  Error BeginInterrupted(const std::string& code, bool keyMayExist);
  void ForgetBegunKey(const std::string& reason);
  Error Failure(const rt::ContextPtr& ctx, std::string_view kind, const Error& err);
  void Rollback(const std::string& reason);
  // The steps of enroll.complete that Completion shares.
  bool PersonStopped(uint64_t epoch) const;
  Error Stopped(std::string_view kind);
  static std::string CutShortCode(const rt::ContextPtr& ctx, const rt::ContextPtr& budget);
  Error CutShort(const std::string& code, std::chrono::nanoseconds budget);
  Error FailureCut(const rt::ContextPtr& ctx, const rt::ContextPtr& budget, std::chrono::nanoseconds limit,
                   std::string_view kind, const Error& err);
  // "stopped" when the person paused or unpaired since `epoch`; otherwise
  // the save's result.
  Result<bool> Commit(uint64_t epoch, const std::string& apiUrl, const std::string& orgId,
                      const std::vector<std::string>& orgIds);
  Status WaitConnected(const rt::ContextPtr& ctx, const std::vector<machine::EnrolledMachine>& machines);
  bool SupervisorRunning() const;

  // Set at construction, not changed afterwards.
  services::Services& services_;
  state::State& state_;
  const rt::Clock& clock_;
  std::shared_ptr<machine::Agent> agent_;
  redact::Redactor& redactor_;
  const Limits limits_;

  // The enrolment lock (Lock): every field below but steps_.
  mutable std::mutex mu_;
  bool stopping_ = false;   // the host's run ended: no step starts
  bool enrolling_ = false;  // a step runs; never more than one
  uint64_t epoch_ = 0;      // raised by each pause and unpair
  rt::CancelFunc abort_;    // of the running stoppable step
  std::shared_ptr<rt::Event> done_;
  // The epoch of the last successful enroll.begin, which enroll.complete
  // compares with its own to see a pause in between.
  uint64_t beginEpoch_ = 0;
  rt::WaitGroup steps_;  // running steps; its own lock
};

// The rows of the four enrolment methods, answered by an Enrolment.
std::span<const dispatch::MethodRow<Enrolment>> MethodRows();

}  // namespace hv::agentd::enroll
