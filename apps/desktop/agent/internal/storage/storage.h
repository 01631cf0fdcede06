// The daemon's files as the person reaches them: storage.unlock (the
// machine agent's storage key), audit.tail (the newest audit records) and
// diag.export (one diagnostics file at a path the person chose). No state
// of its own: each call reads what the host hands it at construction.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "base/json/json.h"

namespace hv::agentd::audit {
class Log;
}
namespace hv::agentd::dispatch {
template <class T>
struct MethodRow;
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
  friend std::span<const dispatch::MethodRow<Storage>> MethodRows();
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

// The rows of storage.unlock, audit.tail and diag.export, answered by a
// Storage.
std::span<const dispatch::MethodRow<Storage>> MethodRows();

}  // namespace hv::agentd::storage
