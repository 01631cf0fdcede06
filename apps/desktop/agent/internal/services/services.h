// What the daemon's feature packages receive of the host: the audit log,
// the daemon log, redaction, the clock, the agent's status, the refresh
// and snapshot of the published status, and the supervisor. The host
// implements it once; a package keeps a reference that must not outlive
// the host.
//
// Every member may be called from any task. Clock, Audit, AuditChecked,
// Log and Redact take no lock of the host (the audit log's own excepted)
// and may be called with any lock of a package held. The others take the
// host lock, the server's lock, the status lock or the person's lock for a
// moment, and reach the feature packages' parts of the status: a package
// calls them with none of its own locks held (the approvals count the
// indicators with the policy holder's lock held: Subscribers takes only
// the server's lock).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "apps/desktop/agent/internal/machine/records.h"
#include "base/error/error.h"
#include "base/fmt/fmt.h"
#include "base/json/json.h"
#include "base/rt/clock.h"
#include "base/rt/context.h"

namespace hv::agentd::machine {
class Supervisor;
}

namespace hv::agentd::services {

// The agent's status, or why it could not be read, and the revision it
// was published under.
struct StatusRead {
  std::optional<machine::MachineStatus> status;
  std::optional<Error> err;
  uint64_t revision = 0;
};

// The role the desktop application's indicator window subscribes with.
inline constexpr std::string_view kIndicatorRole = "indicator";

class Services {
 public:
  virtual ~Services() = default;

  // Every timestamp, age, tick and wait of the daemon.
  virtual const rt::Clock& Clock() const = 0;

  // One audit record of the person at this computer; whether the log took
  // it.
  virtual Status AuditChecked(std::string_view kind, std::string_view detail) = 0;
  // The same, its failure not told.
  void Audit(std::string_view kind, std::string_view detail) { (void)AuditChecked(kind, detail); }

  // One line of the daemon log, redacted; nothing when no log is
  // configured.
  virtual void Log(const std::string& line) = 0;
  template <class... Args>
  void Logf(std::string_view format, Args&&... args) {
    Log(Sprintf(format, std::forward<Args>(args)...));
  }
  // `text` with every secret the daemon knows masked.
  virtual std::string Redact(std::string_view text) = 0;

  // The agent's status; with `reuse`, one published less than 1 s ago. A
  // read that finishes after a later read was published returns that one
  // instead.
  virtual StatusRead ReadStatus(const rt::ContextPtr& ctx, bool reuse) = 0;
  // Reads the agent's status afresh and publishes it (the status event
  // follows when the snapshot changed).
  virtual void Refresh(const rt::ContextPtr& ctx) = 0;
  // The same on a task of the host's run, with the run's context, which
  // ends when the shutdown begins: the caller does not wait for it, the
  // run's end does. Nothing once the run has ended.
  virtual void RefreshInBackground() = 0;
  // The status snapshot as the status method answers it (trimmed to fit
  // in one IPC answer).
  virtual json::Value Snapshot() = 0;
  // The whole snapshot with the recent audit records, not trimmed.
  virtual json::Value FullSnapshot() = 0;
  // The agent's status as the last refresh published it; none when that
  // refresh failed, or before the first.
  virtual std::optional<machine::MachineStatus> Published() = 0;

  // The display variables of the person's session: those hello brought,
  // completed from the daemon's own environment.
  virtual std::map<std::string, std::string> SessionEnv() = 0;

  // How many IPC connections are subscribed with exactly `role` ("" counts
  // every subscribed connection); none while no server runs.
  virtual std::optional<int> Subscribers(std::string_view role) = 0;
  // Sends `data`, already JSON, as the event `name` to every subscribed
  // connection; nothing while no server runs.
  virtual void Broadcast(std::string_view name, std::string data) = 0;

  // The supervisor of the agent; none before the host runs.
  virtual machine::Supervisor* Supervisor() = 0;
  // Ends the host's run 100 ms after the answer to the request being
  // handled has been written, or could not be (at once when no request is
  // being handled on this task). Nothing before the run began or once it
  // has ended.
  virtual void StopAfterAnswer() = 0;
  // Whether the host's run has ended: set once serving ended, never
  // cleared.
  virtual bool Stopping() = 0;
};

}  // namespace hv::agentd::services
