// The desktop host IPC of the daemon: the per-user socket and its folder,
// the two token files, and the server that authenticates every peer
// (owner, agent or user), admits connections under its limits, hands
// requests to the host's handler and sends events to subscribers.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/error/error.h"
#include "base/fmt/fmt.h"
#include "base/json/json.h"
#include "base/net/net.h"
#include "base/rt/clock.h"
#include "base/rt/context.h"
#include "wire/deskhost/wire.h"

namespace hv::agentd::ipc {

using hv::wire::deskhost::IPCError;
using hv::wire::deskhost::Message;

// Returned by Listen when a live daemon already serves the socket.
inline const Sentinel ErrAlreadyRunning{"ipc: another havelo-agentd is already running for this user"};

// A coded IPC error whose message is formatted as Sprintf does.
template <class... Args>
Error NewError(std::string code, std::string_view format, Args&&... args) {
  return IPCError{std::move(code), Sprintf(format, std::forward<Args>(args)...)}.AsError();
}

// What a connection's handshake makes of its peer: the owner proved the
// owner token and passed the owner check, the user proved it without
// passing, the agent proved the agent token; None before the handshake
// decides.
enum class Role : uint8_t { None, Owner, User, Agent };

// The name of each role but None.
inline constexpr std::pair<Role, std::string_view> kRoleNames[] = {
    {Role::Owner, "owner"},
    {Role::User, "user"},
    {Role::Agent, "agent"},
};

// The name of `role`; empty for None.
constexpr std::string_view NameOf(Role role) {
  for (const auto& [r, name] : kRoleNames) {
    if (r == role) return name;
  }
  return {};
}

// Who is at the other end of a connection.
struct Peer {
  uid_t uid = 0;     // always the daemon's own user id
  pid_t pid = 0;     // 0 when the kernel did not report it
  uint64_t conn = 0; // the connection number
  Role role = Role::None;  // None while the owner check runs
};

// The peer's user and process ids from the kernel. Peers of another user
// are refused.
Result<Peer> peerOf(const net::Conn& conn);  // NOLINT(readability-identifier-naming)

// Makes sure that `dir`, which exists, is this user's and closed to
// others before anything in it is opened: a folder, not a symbolic link,
// owned by the effective user, then set to mode 0700. A folder in a place
// others can write (the shared /tmp) may have been made by someone else.
// Errors name the folder: "ipc: <dir> is not a plain directory", "ipc:
// <dir> is owned by uid <n>, not this user", or the lstat or chmod that
// failed.
Status CheckPrivateDir(const std::string& dir);
// Prepares the socket's folder (made when missing, then CheckPrivateDir),
// clears a stale socket and listens with mode 0600. ErrAlreadyRunning when
// a live daemon answers.
Result<net::Listener> Listen(const std::string& path);
// A new token (32 random bytes as 64 lower-case hex characters) written to
// `path` with mode 0600; the text itself is returned.
Result<std::string> NewToken(const std::string& path);
// The token file's text without surrounding white space. Read as a secret:
// a link, a fifo or a file of more than 4 KiB is refused.
Result<std::string> ReadToken(const std::string& path);

// The host's dispatcher: the serving context, the peer with its role, the
// method and its raw params ("" when absent). An error that carries an
// IPCError is answered with its code and message; any other as `internal`.
using Handler = std::function<Result<json::Value>(const rt::ContextPtr& ctx, const Peer& peer,
                                                  const std::string& method, std::string_view params)>;
// Called by a handler: runs `fn` on the connection's task once the answer
// to the request it handles has been written, or could not be. Outside a
// handler `fn` runs at once.
void AfterAnswer(std::function<void()> fn);
// The owner check of a peer that proved the owner token: Ok means it is
// the desktop application.
using OwnerCheck = std::function<Status(const net::Conn& conn, const Peer& peer)>;
// The daemon's log sink; gets each line already formatted.
using LogSink = std::function<void(const std::string& line)>;

// What the host sets before Serve; a limit of 0 or less takes its default.
struct ServerOptions {
  std::string token;       // the owner token's text; empty: nobody proves it
  std::string agentToken;  // the agent token's text; empty: nobody proves it
  Handler handler;
  LogSink logf;            // nothing is logged when absent
  OwnerCheck verifyOwner;  // when absent, the owner token alone gives `owner`
  int maxConns = 0;           // open connections [32]
  int maxAgentConns = 0;      // authenticated agent connections [4]
  int maxPending = 0;         // pending handshakes of processes not remembered as owners [8]
  int maxPendingPerPeer = 0;  // pending handshakes of one process [2]
  std::chrono::nanoseconds stallGrace{0};  // age before a pending handshake may be evicted [250 ms]
  std::chrono::nanoseconds agentIdle{0};   // read deadline of an idle agent [120 s]
  // The clock of admission (handshake ages and its 5 s wait); the system
  // clock when null.
  const rt::Clock* clock = nullptr;
};

class Server {
 public:
  explicit Server(ServerOptions opts);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // Ends every connection still open and waits for their tasks.
  ~Server();

  // Accepts connections until `ctx` ends (then Ok) or accepting fails.
  // Connections already admitted are served on after it returns; `ctx` is
  // the context every handler call gets.
  Status Serve(const rt::ContextPtr& ctx, const net::Listener& listener);

  // How many connections subscribed with exactly `role`; "" counts every
  // subscribed connection.
  int Subscribers(std::string_view role) const;
  // Sends the event to every subscribed connection. A connection that
  // cannot take it misses it and stays open.
  void Broadcast(std::string_view event, const json::Value& value);
  // The same with data that is already JSON, sent byte for byte.
  void BroadcastRaw(std::string_view event, std::string data);

  struct Impl;

 private:
  friend size_t WaitingForRoom(const Server& s);
  friend Impl& ImplOf(const Server& s);
  std::shared_ptr<Impl> impl_;
};

}  // namespace hv::agentd::ipc
