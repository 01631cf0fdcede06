#include "apps/desktop/agent/internal/enroll/enrolment.h"
#include "apps/desktop/agent/internal/person/person.h"
#include "apps/desktop/agent/internal/services/services.h"
#include "wire/agentd/enroll.h"

namespace hv::agentd::person {

Result<json::Value> Person::Shutdown() {
  services_.Audit("host.shutdown", "requested over IPC");
  enrolment_.DropUnusedIdentity("the host is shutting down with an enrollment begun and never completed");
  services_.StopAfterAnswer();
  return json::ToValue(wire::agentd::ShutdownResult{});
}

}  // namespace hv::agentd::person
