#include "apps/desktop/agent/internal/host/dispatch.h"

#include <cstddef>

#include "apps/desktop/agent/internal/host/decode.h"
#include "base/fmt/fmt.h"

namespace hv::agentd::host {

namespace {

constexpr unsigned kOwnerUser = kOwner | kUser;

// A record with no fields: reading params into it refuses every key.
struct NoParams {
  static constexpr auto JsonFields() { return json::Fields(); }
};

// The index of `name` in Methods, or -1.
int IndexOf(std::string_view name) {
  const auto& methods = Methods();
  for (size_t i = 0; i < methods.size(); ++i) {
    if (methods[i].name == name) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace

const std::vector<MethodSpec>& Methods() {
  using P = ParamShape;
  static const std::vector<MethodSpec> methods{
      {"hello", kOwner, P::Record},
      {"status", kOwnerUser, P::Ignored},
      {"pair", kOwner, P::Record},
      {"unpair", kOwnerUser, P::Ignored},
      {"pause", kOwnerUser, P::Ignored},
      {"resume", kOwner, P::Ignored},
      {"stopLease", kOwnerUser, P::Ignored},
      {"grants.add", kOwner, P::Record},
      {"grants.revoke", kOwner, P::Record},
      {"audit.tail", kOwnerUser, P::Record},
      {"diag.export", kOwner, P::Record},
      {"gate.state", kOwner | kUser | kAgent, P::Record},
      {"elevate.request", kAgent, P::Record},
      {"shutdown", kOwnerUser, P::Ignored},
      {"enroll.begin", kOwner, P::Ignored},
      {"enroll.complete", kOwner, P::Record},
      {"enroll.add.begin", kOwner, P::Ignored},
      {"enroll.add.complete", kOwner, P::Record},
      {"browser.pairSign", kOwner, P::Record},
      {"presence.prove", kOwner, P::Record},
      {"storage.unlock", kOwner, P::Record},
      {"permissions.status", kOwner, P::Record},
      {"permissions.request", kOwner, P::Record},
      {"consent.configure", kOwner, P::Record},
      {"control.check", kAgent, P::Record},
      {"control.respond", kOwner, P::Record},
      {"devices.list", kOwner, P::None},
      {"principals.block", kOwnerUser, P::Record},
      {"principals.unblock", kOwner, P::Record},
      {"control.policy", kOwner, P::Record},
  };
  return methods;
}

bool methodAllowed(std::string_view role, std::string_view method) {  // NOLINT(readability-identifier-naming)
  unsigned bit = 0;
  if (role == "owner") {
    bit = kOwner;
  } else if (role == "user") {
    bit = kUser;
  } else if (role == "agent") {
    bit = kAgent;
  } else {
    return false;
  }
  const int i = IndexOf(method);
  // The owner is withheld only the methods written without it; any other
  // name passes so that the known-method test can answer it.
  if (i < 0) return bit == kOwner;
  return (Methods()[static_cast<size_t>(i)].roles & bit) != 0;
}

Dispatcher::Dispatcher() : fns_(Methods().size()) {}

Status Dispatcher::Register(std::string_view method, MethodFn fn) {
  const int i = IndexOf(method);
  if (i < 0) return Errorf("host: %q is not a method of this host", method);
  if (!fn) return Errorf("host: the handler of %s is empty", method);
  MethodFn& slot = fns_[static_cast<size_t>(i)];
  if (slot) return Errorf("host: %s has a handler already", method);
  slot = std::move(fn);
  return Ok();
}

Result<json::Value> Dispatcher::Handle(const rt::ContextPtr& ctx, const ipc::Peer& peer,
                                       const std::string& method, std::string_view params) const {
  if (!methodAllowed(peer.role, method)) {
    return ipc::NewError("forbidden", "%s is not available to this connection", method);
  }
  const int i = IndexOf(method);
  if (i < 0) return ipc::NewError("unknown_method", "%s", method);
  const MethodSpec& spec = Methods()[static_cast<size_t>(i)];
  const MethodFn& fn = fns_[static_cast<size_t>(i)];
  if (!fn) return Errorf("host: %s has no handler", method);
  switch (spec.params) {
    case ParamShape::Ignored: params = {}; break;
    case ParamShape::None: {
      NoParams none;
      HV_TRY(decode(params, none));
      break;
    }
    case ParamShape::Record: break;
  }
  return fn(ctx, peer, params);
}

std::vector<std::string_view> Dispatcher::Unbuilt() const {
  std::vector<std::string_view> out;
  const auto& methods = Methods();
  for (size_t i = 0; i < methods.size(); ++i) {
    if (!fns_[i]) out.push_back(methods[i].name);
  }
  return out;
}

Status Dispatcher::Complete() const {
  const std::vector<std::string_view> missing = Unbuilt();
  if (missing.empty()) return Ok();
  std::string names;
  for (std::string_view name : missing) names += (names.empty() ? "" : ", ") + std::string(name);
  return Errorf("host: methods without a handler: %s", names);
}

}  // namespace hv::agentd::host
