// The person's and the lifecycle methods: hello, pair, pause, resume,
// stopLease, unpair and shutdown; their records (declared with the wire),
// and the checks hello applies to what the desktop application tells the
// host about itself.
//
// Its own lock guards only the session's display variables and is a leaf.
// Locks, in the only order they may be taken:
//   the state lock (held by WithState for the length of its call)
//     -> the enrolment's lock (Interrupt, called by pause inside WithState)
// Every service, the agent and the enrolment (but for Interrupt) are
// called with no lock held.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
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

namespace hv::agentd::controllers {
class Controllers;
}
namespace hv::agentd::dispatch {
template <class T>
struct MethodRow;
}
namespace hv::agentd::enroll {
class Enrolment;
}
namespace hv::agentd::grants {
class Grants;
}
namespace hv::agentd::machine {
class Agent;
}
namespace hv::agentd::redact {
class Redactor;
}
namespace hv::agentd::services {
class Services;
}
namespace hv::agentd::state {
class State;
}
namespace hv::agentd::status {
class Publisher;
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
// valid only during a WithState call.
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
  // Writes state.json with what is in memory now.
  std::function<Status()> save;
};

// What hello answers of the daemon itself.
struct Identity {
  std::string version;         // the daemon's version
  std::string remoteHelperId;  // the remote helper's id; may be empty
};

class Person {
 public:
  // The display variables of the person's session that hello brought. A
  // copy; takes only the person's lock.
  std::map<std::string, std::string> SessionEnv() const;

  // Every reference must outlive the object. Pair's code is added to
  // `redactor`; stopLease ends the leases `controllers` observed and those
  // `status` knows of; unpair forgets the `grants`.
  Person(services::Services& services, state::State& state, Identity identity,
         std::shared_ptr<machine::Agent> agent, redact::Redactor& redactor, enroll::Enrolment& enrolment,
         controllers::Controllers& controllers, grants::Grants& grants, status::Publisher& status);

 private:
  friend std::span<const dispatch::MethodRow<Person>> MethodRows();
  Result<json::Value> Hello(std::string_view params);
  Result<json::Value> Pair(const rt::ContextPtr& ctx, std::string_view params);
  Result<json::Value> Pause(const rt::ContextPtr& ctx, bool pause);
  Result<json::Value> StopLease(const rt::ContextPtr& ctx);
  Result<json::Value> Unpair(const rt::ContextPtr& ctx);
  // The answer goes first, the run ends 100 ms later.
  Result<json::Value> Shutdown();
  // Reads the agent's status afresh, publishes it and answers the status
  // snapshot.
  json::Value RefreshedSnapshot(const rt::ContextPtr& ctx);
  // Runs `fn` with the state lock held.
  void WithState(const std::function<void(Stored&)>& fn);

  services::Services& services_;
  state::State& state_;
  const Identity identity_;
  std::shared_ptr<machine::Agent> agent_;
  redact::Redactor& redactor_;
  enroll::Enrolment& enrolment_;
  controllers::Controllers& controllers_;
  grants::Grants& grants_;
  status::Publisher& status_;

  mutable std::mutex mu_;
  std::map<std::string, std::string> sessionEnv_;  // under mu_; not persisted
};

// The rows of hello, pair, pause, resume, stopLease, unpair and shutdown,
// answered by a Person.
std::span<const dispatch::MethodRow<Person>> MethodRows();

}  // namespace hv::agentd::person
