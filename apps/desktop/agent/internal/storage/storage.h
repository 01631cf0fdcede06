// The daemon's files as the person reaches them: storage.unlock (the
// machine agent's storage key), audit.tail (the newest audit records) and
// diag.export (one diagnostics file at a path the person chose). No state
// of its own: each call reads what the host hands it at construction.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "base/json/json.h"
#include "base/rt/clock.h"

namespace hv::agentd::audit {
class Log;
}
namespace hv::agentd::dispatch {
template <class T>
struct MethodRow;
}
namespace hv::agentd::machine {
class Agent;
class Supervisor;
}  // namespace hv::agentd::machine
namespace hv::agentd::redact {
class Redactor;
}

namespace hv::agentd::storage {

// What the methods need of the host, set once at construction.
struct Hooks {
  // The whole status snapshot (nothing left out), as JSON.
  std::function<json::Value()> snapshot;
  // The supervisor of the agent; none before the host runs.
  std::function<machine::Supervisor*()> supervisor;
  // One audit record of the person's action.
  std::function<void(std::string_view kind, std::string_view detail)> audit;
};

class Storage {
 public:
  // Every reference must outlive the object. `logFile` is the daemon log
  // whose tail a diagnostics file carries.
  Storage(const rt::Clock& clock, audit::Log& log, redact::Redactor& redactor,
          std::shared_ptr<machine::Agent> agent, std::string logFile, Hooks hooks);

 private:
  friend std::span<const dispatch::MethodRow<Storage>> MethodRows();
  Result<json::Value> Unlock(std::string_view params);
  Result<json::Value> Tail(std::string_view params);
  // Checks `path` and writes the diagnostics file there: {path}, or
  // bad_request for the path, or the failure of the write.
  Result<json::Value> Export(const std::string& path);

  const rt::Clock& clock_;
  audit::Log& log_;
  redact::Redactor& redactor_;
  std::shared_ptr<machine::Agent> agent_;
  const std::string logFile_;
  const Hooks hooks_;
};

// The rows of storage.unlock, audit.tail and diag.export, answered by a
// Storage.
std::span<const dispatch::MethodRow<Storage>> MethodRows();

}  // namespace hv::agentd::storage
