// The person's and the lifecycle methods: hello, pair, pause, resume,
// stopLease, unpair and shutdown; their records (declared with the wire),
// and the checks hello applies to what the desktop application tells the
// host about itself.
//
// No lock of its own. Locks, in the only order they may be taken:
//   the host's lock (held by Hooks::withState for the length of its call)
//     -> the enrolment's lock (Interrupt, called by pause inside withState)
// Every other hook, the agent and the enrolment (but for Interrupt) are
// called with no host lock held.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "apps/desktop/agent/internal/broker/decide.h"
#include "base/error/error.h"
#include "base/json/json.h"
#include "base/rt/clock.h"
#include "base/rt/context.h"
#include "wire/agentd/person.h"

namespace hv::agentd::dispatch {
template <class T>
struct MethodRow;
}
namespace hv::agentd::enroll {
class Enrolment;
}
namespace hv::agentd::machine {
class Agent;
class Supervisor;
}  // namespace hv::agentd::machine
namespace hv::agentd::redact {
class Redactor;
}

namespace hv::agentd::person {

using wire::agentd::HelloAnswer;
using wire::agentd::HelloParams;
using wire::agentd::PairParams;

// The most labels pair takes.
inline constexpr size_t kMaxPairLabels = 16;

// Whether `value` may be kept for the display variable `name`: one of the
// five names, its pattern, no "..", and a value beginning with "/" in its
// clean form (no "." or ".." element, no doubled or trailing "/").
bool sessionValueOK(std::string_view name, std::string_view value);  // NOLINT(readability-identifier-naming)
// An absolute clean path without NUL, CR or LF, whose last element in
// lower case is "havelo" or "havelo.exe" or ends in ".appimage", naming an
// existing regular file (links followed).
bool appPathOK(std::string_view path);  // NOLINT(readability-identifier-naming)
// An absolute clean path naming an existing folder (links followed).
bool dirOK(std::string_view path);  // NOLINT(readability-identifier-naming)

// The host's state these methods read and change: references into it,
// valid only during a Hooks::withState call.
struct Stored {
  bool& enabled;
  bool& paused;
  std::string& apiUrl;
  std::string& orgId;
  std::string& appPath;
  std::string& resourcesDir;
  broker::Timestamp& pairedAt;
  std::optional<broker::Timestamp>& enrollBegunAt;
  std::optional<broker::Timestamp>& enrollingSince;
  // The display variables hello brought; not persisted.
  std::map<std::string, std::string>& sessionEnv;
  // Writes state.json with what is in memory now.
  std::function<Status()> save;
};

// What the methods need of the host, set once at construction.
struct Hooks {
  // Runs `fn` with the host lock held.
  std::function<void(const std::function<void(Stored&)>& fn)> withState;
  // The supervisor of the agent; none before the host runs.
  std::function<machine::Supervisor*()> supervisor;
  // Reads the agent's status afresh, publishes it and answers the status
  // snapshot.
  std::function<json::Value(const rt::ContextPtr& ctx)> refreshedSnapshot;
  // One audit record of the person's action.
  std::function<void(std::string_view kind, std::string_view detail)> audit;
  // One line of the daemon log.
  std::function<void(const std::string& line)> log;
  // Judges running privileged operations again at once.
  std::function<void()> nudge;
  // Ends every lease the controllers know of and stops the commands
  // running under them.
  std::function<void(const rt::ContextPtr& ctx)> endLeases;
  // Forgets every grant.
  std::function<void()> clearGrants;
  // Ends the host's run; none before the run began.
  std::function<rt::CancelFunc()> stopRun;
};

// What hello answers of the daemon itself.
struct Identity {
  std::string version;         // the daemon's version
  std::string remoteHelperId;  // the remote helper's id; may be empty
};

class Person {
 public:
  // Every reference must outlive the object.
  Person(const rt::Clock& clock, Identity identity, std::shared_ptr<machine::Agent> agent,
         redact::Redactor& redactor, enroll::Enrolment& enrolment, Hooks hooks);

 private:
  friend std::span<const dispatch::MethodRow<Person>> MethodRows();
  Result<json::Value> Hello(std::string_view params);
  Result<json::Value> Pair(const rt::ContextPtr& ctx, std::string_view params);
  Result<json::Value> Pause(const rt::ContextPtr& ctx, bool pause);
  Result<json::Value> StopLease(const rt::ContextPtr& ctx);
  Result<json::Value> Unpair(const rt::ContextPtr& ctx);
  // The answer goes first, the run ends 100 ms later.
  Result<json::Value> Shutdown();

  const rt::Clock& clock_;
  const Identity identity_;
  std::shared_ptr<machine::Agent> agent_;
  redact::Redactor& redactor_;
  enroll::Enrolment& enrolment_;
  const Hooks hooks_;
};

// The rows of hello, pair, pause, resume, stopLease, unpair and shutdown,
// answered by a Person.
std::span<const dispatch::MethodRow<Person>> MethodRows();

}  // namespace hv::agentd::person
