// What the agent's token keeper and local control ask of the agent around
// them: the agent implements both (and the command runner's own
// command::RunnerHost), and its header needs only these, not the parts
// themselves.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "base/json/json.h"
#include "tools/havelo-machine/internal/agent/agent_status.h"

namespace hv::machine::transport {
struct HeartbeatRequest;
}

namespace hv::machine::agent {

// What the keeper asks of the agent it keeps the token of.
class KeeperHost {
 public:
  // The heartbeat of this moment, with the system facts when asked.
  virtual transport::HeartbeatRequest HeartbeatBody(bool withFacts) = 0;
  // Takes the service's pause flag.
  // NOLINTNEXTLINE(readability-identifier-naming)
  virtual void serverPausedNow(bool paused) = 0;
  // Ends every kind of remote activity.
  // NOLINTNEXTLINE(readability-identifier-naming)
  virtual void stopActivity(const std::string& reason) = 0;
  // The service revoked this machine: its leases end, the marker is
  // written, local clients are told.
  virtual void RevokedByServer() = 0;
  // Ends the agent's run, when one runs.
  virtual void EndRun() = 0;
  // The machine was revoked (here or by the service).
  virtual bool Revoked() const = 0;

 protected:
  ~KeeperHost() = default;
};

// What the local requests do on the agent.
class LocalHost {
 public:
  // A new status object on every call.
  virtual AgentStatus StatusReport() const = 0;
  // Ends every kind of remote activity.
  // NOLINTNEXTLINE(readability-identifier-naming)
  virtual void stopActivity(const std::string& reason) = 0;
  // Holds the person's pause in memory (on) while its marker could not be
  // written, or lets it go (off) once a resume removed the marker.
  virtual void HoldPause(bool on) = 0;
  // The person unpairs this computer.
  virtual hv::Status LocalRevoke() = 0;
  // Stops what was started remotely and what drives input or devices.
  virtual void Quiesce(const std::string& reason) = 0;
  // Stops the running commands.
  virtual void StopCommands(const std::string& reason) = 0;
  // Reads the policy file again.
  // NOLINTNEXTLINE(readability-identifier-naming)
  virtual hv::Status reloadPolicy() = 0;

 protected:
  ~LocalHost() = default;
};

}  // namespace hv::machine::agent
