// The daemon's files as the person reaches them: storage.unlock (the
// machine agent's storage key), audit.tail (the newest audit records) and
// diag.export (one diagnostics file at a path the person chose). No state
// of its own: each call reads what the host hands it at construction.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "base/json/json.h"

namespace hv::agentd::audit {
class Log;
}
namespace hv::agentd::dispatch {
class Dispatcher;
}
namespace hv::agentd::machine {
class Agent;
}
namespace hv::agentd::services {
class Services;
}
namespace hv::agentd::redact {
class Redactor;
}

namespace hv::agentd::storage {

class Storage {
 public:
  // Every reference must outlive the object. `logFile` is the daemon log
  // whose tail a diagnostics file carries; `redactor` is the one the
  // storage password is added to.
  Storage(services::Services& services, audit::Log& log, redact::Redactor& redactor,
          std::shared_ptr<machine::Agent> agent, std::string logFile);

 private:
  friend Status RegisterMethods(dispatch::Dispatcher& d, Storage* s);
  Result<json::Value> Unlock(std::string_view params);
  Result<json::Value> Tail(std::string_view params);
  // Checks `path` and writes the diagnostics file there: {path}, or
  // bad_request for the path, or the failure of the write.
  Result<json::Value> Export(const std::string& path);

  services::Services& services_;
  audit::Log& log_;
  redact::Redactor& redactor_;
  std::shared_ptr<machine::Agent> agent_;
  const std::string logFile_;
};

// Registers storage.unlock, audit.tail and diag.export on `d`, each bound
// to `s`. With `s` null the handlers are never run (the method table).
Status RegisterMethods(dispatch::Dispatcher& d, Storage* s);

}  // namespace hv::agentd::storage
