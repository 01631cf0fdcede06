// The pure rules of the broker: the records of one elevation request and of
// the computer's state as the desktop host sees it, the verdict on them
// (deny, ask the person, or allow without asking), the operation that
// undoes a finished one, and the check code of the consent dialog. No
// input or output: the broker calls Decide once before asking and again,
// with fresh state, before and while the operation runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "apps/desktop/agent/internal/broker/manifest.h"
#include "base/time/time.h"
#include "base/json/record.h"
#include "base/rt/clock.h"
#include "wire/deskhost/methods.h"
#include "wire/peer/peer.h"

namespace hv::agentd::broker {

// Who acts, the lease a request names, and the parameters of the IPC
// method elevate.request, as the machine agent writes them.
using Principal = wire::peer::Principal;
using LeaseRef = wire::peer::LeaseRef;
using Request = wire::deskhost::ElevateRequest;

// The control lease the machine agent holds, as the desktop host read it.
struct HostLease : wire::peer::Lease<wire::peer::LeaseForm::Held> {
  // The person ended this lease on this computer, or its principal is
  // blocked.
  bool ended = false;
};

// The computer's state for one decision, filled by the desktop host.
struct HostState {
  bool paused = false;
  // Operations the local administrator policy allows without asking.
  std::map<std::string, bool> administrator;
  std::optional<HostLease> lease;  // none when the agent holds no lease
  std::string leaseErr;            // why the host could not read the lease; empty when it could
};

// An instant written in JSON as RFC 3339 with its own offset.
struct Timestamp : gotime::Time {
  Timestamp() = default;
  Timestamp(const gotime::Time& t) : gotime::Time(t) {}  // NOLINT: a plain time converts
};

// A standing grant: the person allowed one principal one operation
// without asking until expiresAt.
struct Grant {
  std::string principal;  // its key, kind:id
  std::string principalLabel;
  std::string op;
  Timestamp createdAt;
  Timestamp expiresAt;

  static constexpr auto JsonFields() {
    return json::Fields(json::F("principal", &Grant::principal),
                           json::F("principalLabel", &Grant::principalLabel), json::F("op", &Grant::op),
                           json::F("createdAt", &Grant::createdAt), json::F("expiresAt", &Grant::expiresAt));
  }
};

enum class Decision : int { Deny = 0, Prompt = 1, AllowStanding = 2 };
// "deny", "prompt", "allow-standing", or "decision(%d)".
std::string DecisionText(Decision d);

struct Verdict {
  Decision decision = Decision::Deny;
  std::string reason;          // for people
  const OpSpec* op = nullptr;  // the manifest's; null on deny
  Principal principal;         // the lease holder; empty on deny
  bool administrator = false;  // allowed by the administrator policy
};

// The operation and arguments that reverse a finished operation.
using UndoRef = wire::deskhost::ElevateUndo;

// What a decision is taken against besides the manifest and the request.
struct Situation {
  std::string_view system;  // the system name of validation
  rt::WallTime now;         // the broker's clock
  const HostState& host;
  const std::vector<Grant>& grants;  // in the store's order
};

// The verdict on `req`: sixteen tests in order (the first failure denies
// with its reason), then the administrator policy, a standing grant, or a
// question to the person. All times are compared in whole milliseconds.
Verdict Decide(const Manifest& m, const Request& req, const Situation& at);

// The request that reverses a finished `op` run with `args`; `extra` is
// the helper's extra map of a successful run (backupId), or null.
std::optional<UndoRef> UndoFor(const OpSpec& op, const Args& args, const Args* extra);

// Four decimal digits from the secure random source, with leading zeros.
std::string Code4();
// The digits of `n`; "0000" when there is no number to show.
std::string FormatCode4(std::optional<uint32_t> n);

}  // namespace hv::agentd::broker

namespace hv::json {

template <>
struct Codec<agentd::broker::Timestamp> {
  static std::string_view Name() { return "Time"; }
  static Status Read(const Value& v, agentd::broker::Timestamp& out, const Ctx& ctx);
  static Value ToValue(const agentd::broker::Timestamp& t);
  static bool Empty(const agentd::broker::Timestamp&) { return false; }
};

}  // namespace hv::json
