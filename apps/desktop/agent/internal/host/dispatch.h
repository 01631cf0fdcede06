// The desktop host's IPC methods: the 30 known names in the order the
// daemon prints them, who may call each, how each reads its params, and
// the dispatcher that applies those rules before it hands a request to the
// handler registered for the method.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/desktop/agent/internal/ipc/ipc.h"
#include "base/error/error.h"
#include "base/json/json.h"
#include "base/rt/context.h"

namespace hv::agentd::host {

// Role bits of a method: which kinds of peer may call it. The owner is the
// verified desktop application; the user proved the owner token without
// passing the owner check (the daemon's command line); the agent is the
// machine agent.
inline constexpr unsigned kOwner = 1U << 0;
inline constexpr unsigned kUser = 1U << 1;
inline constexpr unsigned kAgent = 1U << 2;

// How a method reads its params.
enum class ParamShape {
  Ignored,  // never read: whatever the caller sends is accepted
  None,     // an empty record: any key is refused with bad_request
  Record,   // the method's own record, read by its handler with `decode`
};

struct MethodSpec {
  std::string_view name;
  unsigned roles = 0;  // kOwner, kUser, kAgent
  ParamShape params = ParamShape::Ignored;
};

// The known methods, in order. Built on first use and never changed.
const std::vector<MethodSpec>& Methods();

// Whether a peer of `role` may call `method`: "user" and "agent" exactly
// their methods, "owner" every name but the two agent-only methods (also a
// name that is no method at all, so that it learns the name is unknown),
// any other role nothing. Both compared as exact text.
bool methodAllowed(std::string_view role, std::string_view method);  // NOLINT(readability-identifier-naming)

// A method's operation: the serving context, the peer and the raw params
// ("" for a method whose params are ignored).
using MethodFn = std::function<Result<json::Value>(const rt::ContextPtr& ctx, const ipc::Peer& peer,
                                                   std::string_view params)>;

// Holds one handler per known method. Handlers are registered while the
// host is built, before the IPC server serves; after that the dispatcher is
// only read, and Handle runs on many connection tasks at once.
class Dispatcher {
 public:
  Dispatcher();

  // Adds the handler of `method`. Fails for a name outside Methods, a name
  // already registered, or an empty function; nothing changes then.
  Status Register(std::string_view method, MethodFn fn);

  // Answers one request (the ipc::Handler of the host), in this order:
  // the role rule (forbidden "%s is not available to this connection"),
  // the known-method test (unknown_method with the bare name), a method
  // with no params (any key is bad_request), then the handler with its
  // params. A method without a handler is an internal error: Complete
  // keeps a host with one from starting.
  Result<json::Value> Handle(const rt::ContextPtr& ctx, const ipc::Peer& peer, const std::string& method,
                             std::string_view params) const;

  // The known methods that have no handler, in the order of Methods.
  std::vector<std::string_view> Unbuilt() const;
  // Ok when every known method has its handler; otherwise an error that
  // names the methods without one.
  Status Complete() const;

 private:
  std::vector<MethodFn> fns_;  // by the index of the method in Methods
};

}  // namespace hv::agentd::host
