#include <signal.h>

#include "apps/desktop/agent/internal/elevated/helper.h"

namespace hv::agentd::elevated {

void HoldOffCallerSignals() {
  // Blocked, not ignored: an ignored signal would stay ignored in every
  // command the helper runs, while the process runner unblocks them all.
  // Blocking a valid set cannot fail.
  sigset_t held;
  sigemptyset(&held);
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTSTP}) sigaddset(&held, sig);
  ::pthread_sigmask(SIG_BLOCK, &held, nullptr);
}

}  // namespace hv::agentd::elevated
