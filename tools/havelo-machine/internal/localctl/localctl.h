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

// A control.json as the person's controls take it.
struct Target {
  // What it says.
  Info info;
  // The user whose sockets alone it may lead the controls to (AgentUid).
  uint32_t uid = 0;
  // The socket that a connection must find listening at info.addr: the
  // one the file names; for an earlier version's file, which names none,
  // the one of `uid` that listened there when the file was read. 0 when
  // there was none, which no connection finds.
  uint64_t listener = 0;
};
// The user whose sockets alone the controls may reach for `info`, read
// from a file that showed `fileOwner` as its owner:
// - a reader that is not root is that user: the file is 0600;
// - root takes the uid the agent recorded. A mount that forces the owner a
//   file shows (bindfs, NFS root squash, CIFS uid=) cannot change it; the
//   agent records it as its own user namespace sees it, so an agent in
//   another user namespace (a rootless container) is seen as another
//   user's. Whoever could write another uid there could write the secret
//   sent with it too.
// - An earlier version's file records none. Root then takes the user of
//   the process the file names, where /proc tells that this is the very
//   process that wrote it (proc::Alive), else the owner the file shows.
uint32_t AgentUid(const Info& info, uint32_t fileOwner);
// The socket a connection to info.addr must find listening (Target's
// `listener`): the one `info` names; for an earlier version's file, which
// names none, the one held by `uid` that listens there now; else 0.
uint64_t ListenerFor(const Info& info, uint32_t uid);
// ReadInfo's file as a Target, with its AgentUid and ListenerFor; the
// same errors.
Result<Target> ReadTarget(std::string_view path);

// Who is at the other end of a connection made to a control.json's
// address, as WhoIs tells it.
enum class Peer {
  // The agent that wrote the file; for an earlier version's file, a socket
  // of the agent's user whose process may be the agent, as nothing tells
  // that it has ended.
  Agent,
  // Nothing could tell: the kernel's socket diagnostics cannot be asked
  // here and /proc cannot tell of the file's process either. The controls
  // take it for the agent, as nothing tells it apart.
  Assumed,
  // The kernel could not be asked (no descriptor or memory left, no
  // answer in time).
  Unasked,
  // Another, or one that has ended.
  Other,
};
// Who is at the other end of `fd`, a connection made to target.info.addr
// that has not been sent a byte. The kernel's socket diagnostics are asked
// first, never the agent's process:
// - The socket listening at that address must be target.listener, held by
//   target.uid. That socket has held the port since the file was written
//   (or read), and no other socket shares the port, so the connection
//   waits in its queue, which only the agent takes from.
// - An owner shown as the overflow uid (outside the reader's user
//   namespace) never counts.
// - An earlier version's file names its process, which must not have
//   ended (proc::Alive: Ended is Other). Whether that agent still accepts
//   is not asked: one that kept its port without serving it is Agent, and
//   a call to it waits out its limit.
// - Where the netlink family is refused, the process the file names
//   decides: Running is Agent, Ended is Other, Untold is Assumed.
Peer WhoIs(int fd, const Target& target);
// As the controls ask before they send: Ok for Agent and Assumed,
// ErrNotRunning otherwise.
Status Confirm(int fd, const Target& target);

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
  // server is closed: its listener stays open, and from Close on a thread
  // of its own takes every connection and resets it at once, so no other
  // user can listen there and a control ends at once (where that thread
  // cannot be started, the listener stays open and takes nothing: the
  // port is still kept, and a control waits out its limit). For a port
  // whose address could not be taken back from where it was published.
  // Fails once the listener is let go of (Close was called, or accepting
  // ended on its own): the port may be another's by then.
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
