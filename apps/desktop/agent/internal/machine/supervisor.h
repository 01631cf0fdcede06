// Keeps the long-running machine agent (run --supervised) alive for as
// long as the daemon runs: restarts it with a jittered, doubling back-off,
// rests while it has nothing to run (exit status 3) until kicked, waits
// for a missing program, and stops it with SIGTERM, then SIGKILL.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "apps/desktop/agent/internal/machine/machine.h"
#include "base/json/record.h"
#include "base/rt/clock.h"
#include "base/rt/context.h"
#include "base/rt/sync.h"

namespace hv::agentd::machine {

// The supervisor as others see it.
struct SupervisorStatus {
  bool running = false;
  int64_t pid = 0;  // 0 when no agent runs
  int64_t restarts = 0;
  int lastExit = 0;
  bool idle = false;

  static constexpr auto JsonFields() {
    return json::Fields(json::F("running", &SupervisorStatus::running),
                        json::F("pid", &SupervisorStatus::pid, json::kOmitEmpty),
                        json::F("restarts", &SupervisorStatus::restarts),
                        json::F("lastExit", &SupervisorStatus::lastExit),
                        json::F("idle", &SupervisorStatus::idle));
  }
};

// How long the supervisor waits before looking again for a missing program.
inline constexpr std::chrono::hours kMissingProgramWait{1};
// The exit status by which the agent says it has nothing to run.
inline constexpr int kExitNothingToRun = 3;

class Supervisor {
 public:
  // Fields a caller may set before Run; zero or absent ones get their
  // defaults on first use.
  //
  // Gives the process and says whether the program is there.
  std::shared_ptr<Agent> agent;
  // Extra NAME=value entries of every run.
  std::vector<std::string> Env;  // NOLINT(readability-identifier-naming)
  // Where the supervisor's log lines go; may be absent.
  std::function<void(const std::string& line)> Logf;  // NOLINT(readability-identifier-naming)
  // The first back-off (default 1 s) and the largest (default 60 s).
  std::chrono::nanoseconds MinBackoff{0};  // NOLINT(readability-identifier-naming)
  std::chrono::nanoseconds MaxBackoff{0};  // NOLINT(readability-identifier-naming)
  // A run at least this long resets the back-off; default 60 s.
  std::chrono::nanoseconds StableAfter{0};  // NOLINT(readability-identifier-naming)
  // From SIGTERM to SIGKILL; default 5 s.
  std::chrono::nanoseconds Grace{0};  // NOLINT(readability-identifier-naming)
  // Starts a prepared process; default StartPrepared.
  using StartFunc = std::function<Result<proc::Process>(const PreparedProcess&)>;
  StartFunc Start;  // NOLINT(readability-identifier-naming)
  // Every wait of the supervisor; default the real clock.
  const rt::Clock* clock = nullptr;

  // The supervision loop; returns only when `ctx` ends, after the agent it
  // was running has ended. One call per supervisor.
  void Run(const rt::ContextPtr& ctx);
  // The five values, copied under the lock.
  SupervisorStatus StatusReport();
  // Wakes a waiting loop; never blocks. At most one kick stays pending.
  void Kick();
  // Stops the agent, runs `operation` while no agent can start, then lets
  // it start again (also when the operation fails or `ctx` ends first).
  hv::Status WithStopped(const rt::ContextPtr& ctx, const std::function<hv::Status()>& operation);

 private:
  struct Outcome {
    int exitCode = 0;
    std::optional<Error> err;
  };

  void init();                               // NOLINT(readability-identifier-naming)
  void logf(const std::string& line) const;  // NOLINT(readability-identifier-naming)
  // d elapsed or a kick (true), or the end of ctx (false); d <= 0 waits
  // without a time limit.
  bool wait(const rt::ContextPtr& ctx, std::chrono::nanoseconds d);  // NOLINT(readability-identifier-naming)
  // Takes the pending kick, if any; mu_ held.
  bool TakeKickLocked();
  std::chrono::nanoseconds jitter(std::chrono::nanoseconds d);  // NOLINT(readability-identifier-naming)
  Outcome runOnce(const rt::ContextPtr& ctx);                   // NOLINT(readability-identifier-naming)
  Outcome AwaitChild(const rt::ContextPtr& runCtx, proc::Process& child);
  // When the agent's run lock is held by the process its file names, and
  // that is a supervised agent an earlier daemon of this user left on this
  // state folder (this supervisor's program, by its path, with the
  // supervised arguments, not a child of this process), stops it (SIGTERM,
  // then SIGKILL after Grace). Any other holder the file names is only
  // logged; a lock whose file names none of its holders is left alone
  // without a line.
  // Returns once the folder is free of such an agent, or when `ctx`, Run's,
  // has ended (then without SIGKILL). WithStopped does not cut it short:
  // its operation needs the folder free.
  void StopStrayAgent(const rt::ContextPtr& ctx);
  // Whether `ref` is such an agent, whatever it holds: its argv[0] made
  // absolute is the program path made absolute, and the program the kernel
  // runs for it is the program path with links resolved, also when that
  // file was replaced or removed since it started. Unknown when that
  // cannot be read, as of a process that is ending.
  enum class Stray : uint8_t { Ours, Other, Unknown };
  Stray IsStrayAgent(const proc::PidRef& ref) const;
  void SetIdle();

  std::mutex mu_;
  bool inited_ = false;
  bool running_ = false;
  int64_t pid_ = 0;
  int64_t restarts_ = 0;
  int lastExit_ = 0;
  bool idle_ = false;
  bool kickPending_ = false;
  rt::CancelFunc kickWake_;  // ends the wait in progress, if any
  bool suspended_ = false;
  rt::CancelFunc runCancel_;
  std::shared_ptr<rt::Event> runDone_;
  std::mt19937_64 rng_{std::random_device{}()};  // used by Run's task only
};

}  // namespace hv::agentd::machine
