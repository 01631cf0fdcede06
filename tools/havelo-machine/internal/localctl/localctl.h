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
  int64_t pid = 0;
  // When the agent's process started, in clock ticks after boot, and the
  // boot's id: with pid they name that one process, never a later one
  // given the same id (proc::Identity). Left out where the agent could
  // not tell.
  uint64_t start = 0;
  std::string boot;

  bool operator==(const Info&) const = default;
  static constexpr auto JsonFields() {
    return json::Fields(json::F("addr", &Info::addr), json::F("secret", &Info::secret),
                        json::F("pid", &Info::pid), json::F("start", &Info::start, json::kOmitEmpty),
                        json::F("boot", &Info::boot, json::kOmitEmpty));
  }
};

// Writes control.json atomically, readable by the owner only (0600).
Status WriteInfo(std::string_view path, const Info& info);
// Reads control.json: a file that cannot be read (missing, a link, not a
// regular file, over 64 KiB) is ErrNotRunning; one that does not decode
// gives the decoding error.
Result<Info> ReadInfo(std::string_view path);
// Whether the process that wrote `info` runs now (proc::Alive of the
// process it names). An agent removes its control.json before it closes
// its port, so while that process runs and the file is there, the port is
// the agent's. A file that names its process incompletely (an earlier
// version's) names none. True when there is no /proc to tell: the
// person's controls then still reach the agent.
bool Running(const Info& info);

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

// Told where the server listens once it does, with the secret and this
// process; an error makes Start fail (the agent writes control.json here).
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
  // Keeps the port this process's, bound and accepting nothing, until the
  // process ends, also once the server is closed: for a port whose address
  // could not be taken back from where it was published. Nothing once
  // Close was called.
  void HoldPort();

  // "127.0.0.1:<port>".
  const std::string& Addr() const;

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
  // its error ends the call unsent. It tells whether the agent still held
  // the port then.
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

}  // namespace hv::machine::localctl
