// The machine agent's client of the desktop host IPC: where the daemon
// says its socket and agent token lie, and one authenticated exchange per
// call (connect, version-2 handshake with proofs both ways, one request,
// its reply, close).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/fs/dirs.h"
#include "base/json/record.h"
#include "base/rt/context.h"
#include "wire/deskhost/methods.h"
#include "wire/deskhost/wire.h"

namespace hv::wire::deskhost {

inline constexpr const char* kSocketEnv = "HAVELO_DESKTOP_HOST_SOCKET";
inline constexpr const char* kTokenFileEnv = "HAVELO_DESKTOP_HOST_TOKEN_FILE";
inline constexpr const char* kPrivateDirsEnv = "HAVELO_DESKTOP_HOST_PRIVATE_DIRS";

// What callers report when there is no client at all.
inline const Sentinel ErrNoHost{"not running under the Havelo desktop app (no host)"};

// How long one call may take, from its start: every method but
// `elevate.request`, which waits for a person's consent and the operation.
inline constexpr std::chrono::seconds kCallLimit{30};
inline constexpr std::chrono::minutes kElevateLimit{10};

struct ClientOptions {
  std::string socket;     // the daemon's unix socket
  std::string tokenFile;  // the agent token, read at every call
  std::chrono::nanoseconds callLimit = kCallLimit;
  std::chrono::nanoseconds elevateLimit = kElevateLimit;
};

// One per agent; safe for concurrent calls. Keeps no connection: every call
// dials, authenticates and closes, and reads the token file afresh, so a
// restarted daemon with a new token is followed from the next call on.
class Client {
 public:
  explicit Client(ClientOptions opts);
  Client(std::string socket, std::string tokenFile);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& Socket() const { return opts_.socket; }
  const std::string& TokenFile() const { return opts_.tokenFile; }

  // One complete exchange of `method` with `params` (anything json::ToValue
  // writes). When `out` is given and the reply carries a result, the result
  // is decoded leniently into *out (its error returned); otherwise *out is
  // untouched. A reply with an error returns IPCError::AsError(). Ends at the
  // call's limit (kCallLimit, kElevateLimit for `elevate.request`) or earlier
  // with `ctx`.
  template <class P, class R = json::Value>
  Status Call(const rt::ContextPtr& ctx, std::string_view method, const P& params, R* out = nullptr) {
    json::Raw result;
    HV_TRY(Exchange(ctx, method, json::ToValue(params), out != nullptr ? &result : nullptr));
    if (out == nullptr || result.empty()) return Ok();
    return json::DecodeInto(result.bytes, *out, json::Lenient());
  }

  // `gate.state`, naming `principal` only when its kind and id are both
  // set. A reply without a result gives a state with every field empty.
  Result<GateState> GateFor(const rt::ContextPtr& ctx, const std::optional<Principal>& principal);

  // `elevate.request` under kElevateLimit, with `origin` set to "command".
  Result<ElevateResult> Elevate(const rt::ContextPtr& ctx, ElevateRequest req);

 private:
  // Steps of one call; `result` receives the reply's result when given.
  Status Exchange(const rt::ContextPtr& ctx, std::string_view method, const json::Value& params, json::Raw* result);

  ClientOptions opts_;
  std::atomic<uint64_t> nextID_{0};  // the first call uses 1
};

// A client when both HAVELO_DESKTOP_HOST_SOCKET and
// HAVELO_DESKTOP_HOST_TOKEN_FILE are set (each trimmed of white space);
// nullptr otherwise: the agent then runs without a desktop host.
std::unique_ptr<Client> FromEnv(const fs::Environment& env = fs::ProcessEnvironment());

// The daemon's folders the agent refuses to name: the absolute entries of
// HAVELO_DESKTOP_HOST_PRIVATE_DIRS (split at ':', trimmed, cleaned), in
// order, then the folder of the token file when its path is absolute.
// Nothing is deduplicated.
std::vector<std::string> PrivateDirs(const fs::Environment& env = fs::ProcessEnvironment());

}  // namespace hv::wire::deskhost
