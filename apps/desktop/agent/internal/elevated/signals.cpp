#include <signal.h>

#include "apps/desktop/agent/internal/elevated/helper.h"
#include "base/rt/signals.h"

namespace hv::agentd::elevated {

rt::ContextPtr TakeCallerSignals() {
  // Blocked, not ignored: an ignored signal would stay ignored in every
  // command the helper runs, while the process runner unblocks them all.
  // One that came ignored (a caller under nohup) is given its default
  // once blocked, for the same reason. Neither step can fail for these
  // signals.
  sigset_t held;
  sigemptyset(&held);
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTSTP, SIGTERM}) sigaddset(&held, sig);
  ::pthread_sigmask(SIG_BLOCK, &held, nullptr);
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTSTP, SIGTERM}) ::signal(sig, SIG_DFL);
  // SIGTERM is held, so that one before the run is ready is answered, not
  // taken with its default action. Without the signal thread the helper
  // runs on as if none came: an answer is worth more than the signal.
  if (rt::BlockSignals({SIGTERM}, {SIGTERM})) {
    if (auto notified = rt::NotifyContext(rt::Background(), {SIGTERM})) return notified->first;
  }
  return rt::Background();
}

}  // namespace hv::agentd::elevated
