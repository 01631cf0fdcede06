// The agent's local control: an HTTP server on 127.0.0.1 through which
// programs of the same user read the agent's status, pause, resume,
// quiesce or revoke it, stop its commands, reload its policy and follow its
// events, and the client those programs use. Every request carries the
// per-run secret published in control.json.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/error/error.h"
#include "base/json/json.h"
#include "base/json/record.h"
#include "base/rt/clock.h"
#include "base/rt/context.h"

namespace hv::machine::localctl {

// Any failure to reach a running agent: nothing answers, a transport
// error, or a control.json that cannot be read.
inline const Sentinel ErrNotRunning{"the havelo-machine agent is not running"};
// The listener answered a call with a redirect, which is never followed.
inline const Sentinel ErrRedirect{"local control: the listener answered with a redirect"};

// The header that carries the per-run secret.
inline constexpr std::string_view kSecretHeader = "x-havelo-local-secret";

// The content of control.json.
struct Info {
  std::string addr;    // "127.0.0.1:<port>"
  std::string secret;  // 64 lower-case hexadecimal characters
  // The agent's process as its /proc shows it (proc::SelfIdentity): with
  // its start time and the boot's id it names that one process, never a
  // later one given the same id. Start and boot are left out where the
  // agent could not tell.
  int64_t pid = 0;
  uint64_t start = 0;
  std::string boot;
  // The user the agent runs as and the inode of its listening socket: what
  // tells the agent's socket at its port from any other, however a reader
  // sees its process. Earlier versions wrote neither.
  std::optional<uint32_t> uid;
  uint64_t socket = 0;

  bool operator==(const Info&) const = default;
  static constexpr auto JsonFields() {
    return json::Fields(
        json::F("addr", &Info::addr), json::F("secret", &Info::secret), json::F("pid", &Info::pid),
        json::F("start", &Info::start, json::kOmitEmpty), json::F("boot", &Info::boot, json::kOmitEmpty),
        json::F("uid", &Info::uid, json::kOmitEmpty), json::F("socket", &Info::socket, json::kOmitEmpty));
  }
};

// Writes control.json atomically, readable by the owner only (0600).
Status WriteInfo(std::string_view path, const Info& info);
// Reads control.json: a file that cannot be read (missing, a link, not a
// regular file, over 64 KiB) is ErrNotRunning; one that does not decode
// gives the decoding error.
Result<Info> ReadInfo(std::string_view path);

// A control.json as the person's controls take it: what it says, and the
// user whose sockets alone it may lead them to.
struct Target {
  Info info;
  uint32_t uid = 0;
};
// The user whose sockets alone the controls may reach for `info`, read
// from a file that showed `fileOwner` as its owner:
// - a reader that is not root is that user: the file is 0600;
// - root takes the uid the agent recorded, which a mount that forces the
//   owner a file shows (bindfs, NFS root squash, CIFS uid=) cannot change;
//   an earlier version's file records none, and the owner it shows stands
//   in for it.
uint32_t AgentUid(const Info& info, uint32_t fileOwner);
// ReadInfo's file with its AgentUid; the same errors.
Result<Target> ReadTarget(std::string_view path);

// Whether the other end of `fd`, a connection made to target.info.addr and
// not yet sent a byte, is the agent that wrote the file: Ok when it is,
// ErrNotRunning when it is not or may not be. The kernel's socket
// diagnostics are asked, never the agent's process:
// - The socket listening at that address must be of target.uid, and where
//   the file names its socket, that very socket: it has held the port since
//   the file was written, so the connection waits in its queue, which only
//   the agent takes from.
// - An earlier version's file names no socket: the connection's other end
//   must be held (accepted) by a process of target.uid; for that accept it
//   waits at most kAcceptWait, so a port the agent keeps and no longer
//   serves, or a listener that never accepts, ends the call within it.
// - An owner shown as the overflow uid (outside the reader's user
//   namespace) never counts.
// - Where the kernel cannot be asked (a sandbox refuses the netlink
//   family), and for an earlier version's file besides, the process the
//   file names decides (proc::Alive): Ended is not running; Running is
//   running; where that cannot be told either, the agent counts as
//   running, as nothing could tell it apart.
Status Confirm(int fd, const Target& target);
inline constexpr std::chrono::seconds kAcceptWait{2};

// The agent's operations behind the routes. Status, Pause, Resume and
// Revoke are required; the others may be left empty, and their routes then
// answer that they are not supported. They are called from the server's
// request threads, alongside the agent's own.
struct Handlers {
  std::function<json::Value()> status;  // a JSON object
  std::function<hv::Status(const std::string& reason)> pause;
  std::function<hv::Status()> resume;
  std::function<hv::Status()> revoke;
  std::function<hv::Status()> quiesce;
  std::function<hv::Status()> stopCommands;
  std::function<hv::Status()> reload;
};

// Told what the server publishes once it listens (Server::Published); an
// error makes Start fail and the server close.
using OnInfo = std::function<hv::Status(const Info& info)>;

struct ServerOptions {
  // Stamps events; must outlive the server.
  const rt::Clock* clock = &rt::RealClock();
  // The comment line written on every open event stream this often.
  std::chrono::nanoseconds keepalive = std::chrono::seconds(20);
  // How long Close waits for requests in progress.
  std::chrono::nanoseconds closeWait = std::chrono::seconds(2);
};

class Server {
 public:
  ~Server();  // ends whatever Close left running and waits for it
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Offers an event to every open event stream without waiting: a stream
  // whose queue (32 events) is full loses this one. `data` is a JSON
  // object, left out of the event when null or empty.
  void Publish(std::string_view type, json::Value data = json::Value());

  // Stops accepting connections, ends the open event streams and waits at
  // most closeWait for the other requests in progress; returns
  // rt::DeadlineExceeded when some were still going. Later calls return
  // at once. The destructor waits for whatever is left.
  hv::Status Close();
  // Keeps the port this process's until the process ends, also once the
  // server is closed: a second socket of ours is bound to it and listens
  // to nothing, so once the server has closed, connections there are
  // refused at once and no other user can take the port. For a port whose
  // address could not be taken back from where it was published. Fails
  // once Close was called: the port may be another's by then.
  hv::Status HoldPort();

  // "127.0.0.1:<port>".
  const std::string& Addr() const;
  // What the agent writes to control.json: the address, the secret, this
  // process as its /proc shows it, this user and the listening socket.
  const localctl::Info& Published() const;

  struct Impl;

 private:
  friend Result<std::unique_ptr<Server>> Start(Handlers, OnInfo, ServerOptions);
  explicit Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// Listens on 127.0.0.1 at a port the system chooses, with a new random
// secret, and serves the routes; then calls onInfo.
Result<std::unique_ptr<Server>> Start(Handlers handlers, OnInfo onInfo, ServerOptions options = {});

// The payload of Call's error for an answer with status 300 or above.
struct HTTPError {
  int status = 0;
  json::Value answer;  // the decoded answer object (null when it did not decode)
};

// How Call goes about it.
struct CallOptions {
  // Ends the call early; the call's own limit holds either way.
  rt::ContextPtr ctx = rt::Background();
  // When given, asked once the connection is made and before a byte of the
  // request (the secret among them) is sent, with the connected socket;
  // its error ends the call unsent. It tells who is at the other end
  // (Confirm).
  std::function<hv::Status(int fd)> connected;
};

// Sends one request to a running agent (10 s for the whole exchange) and
// returns its answer object. A body, when given, is sent as JSON. Any
// failure to get an answer, a redirect or `connected`'s error included, is
// ErrNotRunning; an answer of status 300 or above is "local control: http
// %d: %v" with the answer's "error" value and an HTTPError payload.
Result<json::Value> Call(const Info& info, std::string_view method, std::string_view path,
                         const std::optional<json::Value>& body = std::nullopt,
                         const CallOptions& options = {});
// Connects to the agent's port and asks `connected` about the connection
// as Call does, then lets go, sending nothing: Ok when it was satisfied,
// ErrNotRunning otherwise (nothing listens, or its error).
hv::Status Reach(const Info& info, const std::function<hv::Status(int fd)>& connected);

}  // namespace hv::machine::localctl
