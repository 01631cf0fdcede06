#include "apps/desktop/agent/internal/machine/supervisor.h"

#include <signal.h>

#include "base/fmt/fmt.h"

namespace hv::agentd::machine {

namespace {

using std::chrono::nanoseconds;

// Runs `fn` when it goes out of scope.
template <class Fn>
struct OnExit {
  Fn fn;
  ~OnExit() { fn(); }
};
template <class Fn>
OnExit(Fn) -> OnExit<Fn>;

// Go's Duration.Round(time.Millisecond): halves away from zero.
nanoseconds RoundToMillisecond(nanoseconds d) {
  constexpr int64_t kMillisecond = 1000000;
  int64_t n = d.count();
  int64_t r = n % kMillisecond;
  if (r + r < kMillisecond) return nanoseconds(n - r);
  return nanoseconds(n - r + kMillisecond);
}

}  // namespace

void Supervisor::init() {
  std::lock_guard lock(mu_);
  if (inited_) return;
  inited_ = true;
  if (MinBackoff.count() <= 0) MinBackoff = std::chrono::seconds(1);
  if (MaxBackoff.count() <= 0) MaxBackoff = std::chrono::seconds(60);
  if (StableAfter.count() <= 0) StableAfter = std::chrono::seconds(60);
  if (Grace.count() <= 0) Grace = std::chrono::seconds(5);
  if (!Start) Start = StartPrepared;
  if (!clock) clock = &rt::RealClock();
}

void Supervisor::logf(const std::string& line) const {
  if (Logf) Logf(line);
}

void Supervisor::Run(const rt::ContextPtr& ctx) {
  init();
  for (;;) {
    nanoseconds b = MinBackoff;
    for (;;) {
      if (ctx->Done()) return;
      if (!agent->Present()) {
        SetIdle();
        logf("machine: agent binary missing; waiting");
        if (!wait(ctx, kMissingProgramWait)) return;
        continue;  // the back-off stays as it was
      }
      rt::SteadyTime started = clock->Monotonic();
      Outcome out = runOnce(ctx);
      if (ctx->Done()) return;
      {
        std::lock_guard lock(mu_);
        lastExit_ = out.exitCode;
      }
      if (out.exitCode == kExitNothingToRun) {
        SetIdle();
        logf("machine: agent has nothing to run (not paired); idle until paired");
        if (!wait(ctx, nanoseconds(0))) return;
        break;  // woken: the back-off starts again
      }
      if (clock->Monotonic() - started >= StableAfter) b = MinBackoff;
      {
        std::lock_guard lock(mu_);
        restarts_++;
      }
      nanoseconds d = jitter(b);
      std::string why = out.err ? out.err->Message() : "<nil>";
      logf(Sprintf("machine: agent exited (code %d, %v); restarting in %s", out.exitCode, why,
                   gofmt::FormatDuration(RoundToMillisecond(d))));
      if (!wait(ctx, d)) return;
      b = std::min(2 * b, MaxBackoff);
    }
  }
}

SupervisorStatus Supervisor::StatusReport() {
  std::lock_guard lock(mu_);
  return SupervisorStatus{running_, pid_, restarts_, lastExit_, idle_};
}

void Supervisor::Kick() {
  init();
  std::lock_guard lock(mu_);
  if (kickPending_) return;
  kickPending_ = true;
  if (kickWake_) kickWake_();
}

bool Supervisor::TakeKickLocked() {
  if (!kickPending_) return false;
  kickPending_ = false;
  idle_ = false;
  return true;
}

void Supervisor::SetIdle() {
  std::lock_guard lock(mu_);
  idle_ = true;
}

bool Supervisor::wait(const rt::ContextPtr& ctx, nanoseconds d) {
  auto [waitCtx, wake] = rt::WithCancel(ctx);
  OnExit release{[&wake = wake] { wake(); }};
  {
    std::lock_guard lock(mu_);
    if (TakeKickLocked()) return true;
    kickWake_ = wake;
  }
  if (d.count() > 0) {
    (void)clock->SleepUntil(waitCtx, clock->Monotonic() + d);
  } else {
    waitCtx->Wait();
  }
  std::lock_guard lock(mu_);
  kickWake_ = nullptr;
  if (ctx->Done()) return false;
  (void)TakeKickLocked();
  return true;
}

nanoseconds Supervisor::jitter(nanoseconds d) {
  if (d.count() <= 1) return d;
  int64_t h = d.count() / 2;
  std::uniform_int_distribution<int64_t> r(0, h);
  return nanoseconds(h + r(rng_));
}

Supervisor::Outcome Supervisor::runOnce(const rt::ContextPtr& ctx) {
  auto done = std::make_shared<rt::Event>();
  rt::ContextPtr runCtx;
  rt::CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    if (suspended_) return {kExitNothingToRun, std::nullopt};
    std::tie(runCtx, cancel) = rt::WithCancel(ctx);
    runCancel_ = cancel;
    runDone_ = done;
  }
  OnExit finish{[&] {
    cancel();
    {
      std::lock_guard lock(mu_);
      runCancel_ = nullptr;
      runDone_ = nullptr;
    }
    done->Set();
  }};

  StopStrayAgent(ctx);
  if (runCtx->Done()) return {-1, runCtx->Err().error()};
  PreparedProcess p = agent->RunCommand(Env);
  p.spec.setpgid = true;  // its own group, led by the agent
  // Stops as on request when the daemon ends without stopping it, killed
  // included. The agent also watches for its parent's end itself.
  p.spec.parentDeathSignal = SIGTERM;
  // The agent starts as a login would start it, whatever the daemon's own
  // starter ignored (a shell's `&`, nohup): it passes its signals on to
  // every command and terminal it runs.
  p.spec.defaultSignals = true;
  auto child = Start(p);
  if (!child) return {-1, child.error()};
  {
    std::lock_guard lock(mu_);
    running_ = true;
    pid_ = child->Pid();
    idle_ = false;
  }
  Outcome out = AwaitChild(runCtx, *child);
  {
    std::lock_guard lock(mu_);
    running_ = false;
    pid_ = 0;
  }
  return out;
}

// Waits for the child; when the run is cancelled first, SIGTERM and, after
// Grace, SIGKILL, both to the child's own process id.
Supervisor::Outcome Supervisor::AwaitChild(const rt::ContextPtr& runCtx, proc::Process& child) {
  auto state = child.Wait(runCtx);
  if (!state && runCtx->Done()) {
    // The deadline is read before the signal, so whoever sees the agent
    // react to SIGTERM knows the grace period is already counting.
    auto [graceCtx, stopGrace] = clock->WithDeadline(rt::Background(), clock->Monotonic() + Grace);
    OnExit release{[&stopGrace = stopGrace] { stopGrace(); }};
    (void)child.Signal(SIGTERM);
    state = child.Wait(graceCtx);
    if (!state && graceCtx->Done()) {
      (void)child.Signal(SIGKILL);
      state = child.Wait();
    }
  }
  if (!state) return {-1, state.error()};
  if (state->Success()) return {0, std::nullopt};
  return {state->ExitCode(), Error(state->String())};
}

hv::Status Supervisor::WithStopped(const rt::ContextPtr& ctx, const std::function<hv::Status()>& operation) {
  init();
  rt::CancelFunc cancel;
  std::shared_ptr<rt::Event> done;
  {
    std::lock_guard lock(mu_);
    suspended_ = true;
    cancel = runCancel_;
    done = runDone_;
  }
  OnExit resume{[this] {
    {
      std::lock_guard lock(mu_);
      suspended_ = false;
    }
    Kick();
  }};
  if (cancel) cancel();
  if (done) HV_TRY(done->Wait(ctx));
  if (ctx->Done()) return ctx->Err();
  return operation();
}

}  // namespace hv::agentd::machine
