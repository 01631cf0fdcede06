/*
 * Signals pass from the hub's callback through a queue to one thread, which sends them to the
 * child; Register comes before Attach, and Stop or Abandon ends both.
 */
#include "tools/havelo-cli/internal/run/forward.h"

#include <signal.h>
#include <unistd.h>

#include "base/rt/thread.h"

namespace hv::cli::run {

Status Forwarder::Register() {
  sub_ = HV_TRY(
      rt::SignalHub::Get().Subscribe({SIGINT, SIGTERM, SIGHUP}, [this](int sig) { queue_.TryPush(sig); }));
  return Ok();
}

Status Forwarder::Attach(proc::Process& child) {
  HV_TRY(rt::StartThread(
      "hv-run-signals",
      [this, &child] {
        for (;;) {
          auto sig = queue_.Pop(rt::Background());
          if (!sig) return;
          (void)child.Signal(*sig);
        }
      },
      &thread_));
  running_ = true;
  return Ok();
}

void Forwarder::Stop() {
  // Unsubscribing first keeps new signals out; closing the queue then makes Pop fail, without
  // which the join would never return.
  sub_.Reset();
  queue_.Close();
  if (running_) {
    ::pthread_join(thread_, nullptr);
    running_ = false;
  }
}

void Forwarder::Abandon() {
  sub_.Reset();
  queue_.Close();
  while (auto sig = queue_.TryPop()) ::kill(::getpid(), *sig);
}

}  // namespace hv::cli::run
