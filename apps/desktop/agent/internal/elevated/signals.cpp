#include <signal.h>

#include "apps/desktop/agent/internal/elevated/helper.h"

namespace hv::agentd::elevated {

void HoldOffCallerSignals() {
  // Blocked, not ignored: an ignored signal would stay ignored in every
  // command the helper runs, while the process runner unblocks them all.
  // One that came ignored (a caller under nohup) is given its default
  // first, for the same reason. Neither step can fail for these signals.
  sigset_t held;
  sigemptyset(&held);
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTSTP}) {
    ::signal(sig, SIG_DFL);
    sigaddset(&held, sig);
  }
  ::pthread_sigmask(SIG_BLOCK, &held, nullptr);
}

}  // namespace hv::agentd::elevated
