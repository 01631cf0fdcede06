#include <chrono>
#include <thread>

#include "apps/desktop/agent/internal/enroll/enrolment.h"
#include "apps/desktop/agent/internal/person/person.h"
#include "apps/desktop/agent/internal/services/services.h"
#include "base/fmt/fmt.h"
#include "base/rt/thread.h"
#include "wire/agentd/enroll.h"

namespace hv::agentd::person {

namespace {

// Long enough for the answer to leave before serving ends.
constexpr std::chrono::milliseconds kStopDelay{100};

}  // namespace

Result<json::Value> Person::Shutdown() {
  services_.Audit("host.shutdown", "requested over IPC");
  enrolment_.DropUnusedIdentity("the host is shutting down with an enrollment begun and never completed");
  rt::CancelFunc stop = services_.RunCancel();
  if (stop) {
    Status started = rt::StartThread("hv-shutdown", [stop] {
      std::this_thread::sleep_for(kStopDelay);
      stop();
    });
    if (!started) services_.Logf("host: %v", started.error());
  }
  return json::ToValue(wire::agentd::ShutdownResult{});
}

}  // namespace hv::agentd::person
