// The shutdown method: the answer goes first, the daemon stops 100 ms
// later.
#include <thread>

#include "apps/desktop/agent/internal/enroll/enrolment.h"
#include "apps/desktop/agent/internal/host/host.h"
#include "base/rt/thread.h"
#include "wire/agentd/enroll.h"

namespace hv::agentd::host {

namespace {

// Long enough for the answer to leave before serving ends.
constexpr std::chrono::milliseconds kStopDelay{100};

}  // namespace

Result<json::Value> Host::ShutdownMethod() {
  Audit("host.shutdown", "requested over IPC");
  enroll_->DropUnusedIdentity("the host is shutting down with an enrollment begun and never completed");
  rt::CancelFunc stop;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop = stop_;
  }
  if (stop) {
    Status started = rt::StartThread("hv-shutdown", [stop] {
      std::this_thread::sleep_for(kStopDelay);
      stop();
    });
    if (!started) Logf("host: %v", started.error());
  }
  return json::ToValue(wire::agentd::ShutdownResult{});
}

}  // namespace hv::agentd::host
