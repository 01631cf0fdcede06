// A stand-in for the desktop daemon's IPC server, for tests of the machine
// agent's client and of the agent's calls to the desktop host. It listens
// on a unix socket in a folder of the test's, writes the agent token file
// there, runs the version-2 handshake of the real server (hello, the
// client's proof checked against the owner and the agent token, "auth" and
// "busy" refusals, its own proof), and answers requests one at a time:
// "bad_request", "forbidden", "unknown_method", strict decoding of the
// parameters of `gate.state` and `elevate.request`, and the three methods
// the agent calls with scripted answers. A handler runs during its call, so
// a test can act while the agent waits for its answer.
//
// Quirks make it misbehave on purpose (another hello, a wrong proof, lines
// before the reply, no reply).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "wire/deskhost/wire.h"

namespace hv::testing {

class FakeDeskHost {
 public:
  // A request as the double saw it, after the handshake.
  struct Request {
    std::string role;    // "owner" or "agent"
    uint64_t id = 0;
    std::string method;
    std::string params;  // the raw JSON of `params`, "" when absent
  };

  // What a method answers: `error` when set, else `result` (raw JSON; ""
  // sends a reply with neither).
  struct Reply {
    std::string result;
    std::optional<wire::deskhost::IPCError> error;
  };
  using Handler = std::function<Reply(const Request&)>;

  static Reply Result(std::string json) { return Reply{std::move(json), std::nullopt}; }
  static Reply Fail(std::string code, std::string message) {
    return Reply{"", wire::deskhost::IPCError{std::move(code), std::move(message)}};
  }

  // Deliberate faults, applied to connections made after they are set.
  struct Quirks {
    // The first line in place of the hello (without its newline).
    std::optional<std::string> hello;
    // Closes each connection at once, without a hello.
    bool noHello = false;
    // The handshake answer in place of {"ok":true,"proof":...}.
    std::optional<std::string> handshakeAnswer;
    // Sent as the proof in place of the right one.
    std::optional<std::string> proof;
    // Lines sent before the reply; "{id}" stands for the request's id.
    std::vector<std::string> beforeReply;
    // The reply line in place of the handled one; "{id}" as above.
    std::optional<std::string> reply;
    // Closes after reading the request, without a reply.
    bool closeBeforeReply = false;
    // Reads the request and never answers (until the double stops).
    bool neverReply = false;
  };

  struct Options {
    std::string dir;          // the socket and the token file go here
    std::string agentToken;   // 64 hex characters; a random one when empty
    std::string ownerToken;   // likewise
    size_t maxAgentConns = 4; // authenticated agent connections at once
  };

  static hv::Result<std::unique_ptr<FakeDeskHost>> Start(Options opts);
  ~FakeDeskHost();
  FakeDeskHost(const FakeDeskHost&) = delete;
  FakeDeskHost& operator=(const FakeDeskHost&) = delete;

  const std::string& SocketPath() const;
  // "agent.token" in the folder, holding AgentToken().
  const std::string& TokenFile() const;
  const std::string& AgentToken() const;
  const std::string& OwnerToken() const;

  // Replaces the answer of `method` (also of a method the double does not
  // know otherwise, which every role may then call). Defaults: gate.state
  // answers every field false; control.check {"allowed":true};
  // elevate.request "succeeded" with consent "none", echoing commandId.
  void Handle(const std::string& method, Handler handler);
  void SetQuirks(Quirks quirks);

  // Every request answered or refused after a handshake, in order.
  std::vector<Request> Requests() const;
  // Every line clients sent, handshake lines included, in order.
  std::vector<std::string> Received() const;
  // Handshakes that ended in "ok".
  size_t Authenticated() const;
  // Stops listening and ends every connection.
  void Stop();

 private:
  struct State;
  explicit FakeDeskHost(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace hv::testing
