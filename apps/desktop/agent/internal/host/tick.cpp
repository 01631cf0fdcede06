/*
 * Runs the host's periodic work on one task, with two deadlines on the monotonic clock. The loop
 * sleeps until the nearer one, then does either the installation check or the tick, never both in
 * one pass. It ends with the context, or by itself once the endpoint belongs to another start,
 * after asking the lifecycle to stop.
 */
#include "apps/desktop/agent/internal/host/tick.h"

#include <algorithm>
#include <chrono>

#include "apps/desktop/agent/internal/enroll/enrolment.h"
#include "apps/desktop/agent/internal/host/host.h"
#include "apps/desktop/agent/internal/host/install_watch.h"
#include "apps/desktop/agent/internal/host/lifecycle.h"
#include "apps/desktop/agent/internal/services/services.h"

namespace hv::agentd::host {

Tick::Tick(const Config& cfg, services::Services& services, enroll::Enrolment& enrolment,
           InstallWatch& install, Lifecycle& life)
    : cfg_(cfg), services_(services), enrolment_(enrolment), install_(install), life_(life) {}

void Tick::Run(const rt::ContextPtr& ctx) {
  const rt::Clock& clock = services_.Clock();
  const auto tickEvery = cfg_.tickEvery;
  const auto installEvery = cfg_.installCheckEvery;
  rt::SteadyTime nextTick = clock.Monotonic() + tickEvery;
  rt::SteadyTime nextInstall = clock.Monotonic() + installEvery;
  // As a ticker that fell behind: one late tick, the missed ones dropped.
  auto advance = [&clock](rt::SteadyTime& next, std::chrono::nanoseconds every) {
    // With a period of 10 s, a deadline of 100 s and the clock at 135 s, next goes to 140 s: three
    // missed ticks are skipped and the rhythm is kept. `every` must be above zero for the loop to
    // end.
    const rt::SteadyTime now = clock.Monotonic();
    while (next <= now) next += every;
  };

  services_.Refresh(ctx);
  while (!ctx->Done()) {
    if (!clock.SleepUntil(ctx, std::min(nextTick, nextInstall))) return;
    if (clock.Monotonic() >= nextInstall) {
      advance(nextInstall, installEvery);
      install_.Check(ctx);
      // A tick that is due as well is not lost: its deadline has passed, so the next pass runs it.
      continue;
    }
    advance(nextTick, tickEvery);
    if (cfg_.endpointStillOurs && !cfg_.endpointStillOurs(cfg_.paths.socket)) {
      services_.Logf("host: another start of this agent now owns the endpoint; stopping");
      services_.Audit("host.stop", "endpoint taken over by a newer start");
      life_.Stop();
      return;
    }
    enrolment_.ExpireBegin(ctx);
    services_.Refresh(ctx);
  }
}

}  // namespace hv::agentd::host
