// The state watcher: a connection lives only while the pairing state file
// is present and readable, and ends soon after an active pairing goes away.
#include "apps/desktop/agent/internal/nativepair/host.h"

namespace hv::agentd::nativepair {

void Watch(const rt::ContextPtr& stop, const WatchOptions& opts, const std::function<void()>& end) {
  const rt::Clock& clock = opts.clock != nullptr ? *opts.clock : rt::RealClock();
  bool everActive = false;
  for (rt::SteadyTime next = clock.Monotonic() + opts.period;; next += opts.period) {
    if (!clock.SleepUntil(stop, next)) return;
    auto st = opts.backend->State();
    if (!st || (everActive && !st->active)) {
      end();
      return;
    }
    everActive = everActive || st->active;
  }
}

}  // namespace hv::agentd::nativepair
