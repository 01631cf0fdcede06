// A stand-in for the service's client API on 127.0.0.1, for tests of the
// terminal client. It checks the bearer token of every request, keeps the
// state each endpoint needs (one user, one organization, personas, direct
// threads, the vault and its environment view, custom data, tickets,
// follow-ups and hand-offs), records every request with its raw target,
// and answers scripted statuses, bodies, delays and redirects per route.
// It also serves the two outside routes the client reads `gcp:` secrets
// through: a Secret Manager ":access" route and an instance-metadata token.
//
// Besides the API it serves, unauthenticated and unrecorded, routes for
// driving it from another process:
//   POST /_fake/script    applies a script document (script.cpp)
//   GET  /_fake/requests  every recorded request, one JSON object a line
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"

namespace hv::testing {

// A scripted answer for the next requests of one route, given after the
// token check. With status 0 the route answers as usual after `delay`.
struct ScriptedAnswer {
  int status = 0;
  // The service's error body {"error":{"code","message","details"}}; sent
  // when any of the three is set.
  std::string code;
  std::string message;
  std::string details;  // raw JSON
  // Sent as the Retry-After header when not empty.
  std::string retryAfter;
  // Sent as it is in place of any other body (a non-JSON body, say).
  std::optional<std::string> body;
  std::string contentType = "application/json";
  // A Location header, for redirects; "{alt}" in it stands for the other
  // spelling of this double's address (localhost against 127.0.0.1).
  std::string location;
  // A streamed JSON body of exactly this many bytes (at least 10).
  size_t bodyBytes = 0;
  std::chrono::milliseconds delay{0};
  int times = 1;  // how many requests it answers; -1: all
};

struct RecordedCall {
  // The route's name: the client method it serves ("Me", "VaultEnvReveal",
  // ...), "SecretAccess" or "MetadataToken"; "" for other paths.
  std::string route;
  std::string method;
  // The request target exactly as sent: escapes in the path stay escaped.
  std::string target;
  std::string body;
  std::map<std::string, std::string> headers;  // names in lower case
  int status = 0;
};

// A reveal or an external authorization, as the service saw it.
struct VaultCall {
  std::vector<std::string> names;  // the names, or the refs
  std::string purpose;
  std::optional<std::string> commandDigest;  // none when left out
  std::string provider;                      // authorizations only
};

struct FakePersona {
  std::string id;
  std::string handle;
  std::string displayName;
  std::string about;
  std::string ownerName;
};

struct FakeVaultSecret {
  std::string id;  // empty: made up
  std::string name;
  std::string kind = "generic";
  std::string scopeType = "org";
  std::string scopeId;  // empty: the organization
  std::string description;
  std::string value;
  // Listed in the environment view and revealed; secrets made through the
  // API are not, until a manager allows them.
  bool readable = true;
  bool canManage = true;
};

struct FakeIssue {
  std::string id;
  int64_t number = 0;
  std::string title;
  std::string status = "open";
  std::string projectId;
  std::string description;
};

struct FakeMessage {
  std::string id;
  int64_t seq = 0;
  std::string body;
  std::string createdAt;
  std::string clientMsgId;
  std::string personaId;  // set for a persona's message, else the user wrote it
  bool deleted = false;
};

// How a persona answers each message the person posts in its direct
// thread: once per message, `delay` after it. The reply becomes part of the
// thread (with the next sequence number) at the first request to the API
// after that time. By default "per_vantor" answers with the defaults below
// and other personas stay silent.
struct FakeReply {
  std::chrono::milliseconds delay{200};
  // The reply's text; empty: "Got it: " and the person's message.
  std::string body;
  // JSON texts, each appended to the reply as a run-request block.
  std::vector<std::string> runBlocks;
  // Who writes it: empty for the thread's persona, another persona's id,
  // or "user" for the person, posting from another client.
  std::string author;
  // The reply arrives deleted.
  bool deleted = false;
  // Further replies of the same author, plain text, each `delay` after the
  // one before.
  std::vector<std::string> more;
};

// The device sign-in as the double runs it. Each poll takes the next word
// of `polls` ("pending", "slow_down", "approved", "approved_without_key",
// "denied", "expired"); once they are used up, polls read "pending" until
// `approveAfter` more polls have been answered, then "approved" (-1:
// never). An approval hands the key to one poll only; later polls read
// "approved" without a key.
struct FakeDeviceFlow {
  int64_t expiresIn = 600;
  int64_t interval = 5;
  std::vector<std::string> polls;
  int approveAfter = -1;
  // Hand out the persona key in place of the API key.
  bool personaKey = false;
};

// How an optional feature of the organization answers.
enum class FeatureMode { On, Forbidden, Off };

class FakeClientAPI {
 public:
  struct Options {
    // The API key the double accepts as bearer token.
    std::string apiKey = "test-key";
    std::string orgId = "org_test";
    // A persona's key, also accepted as bearer token: for it PersonaMe
    // answers the persona "per_vantor" (Vantor), the user's own persona.
    std::string personaKey = "persona-test-key";
    // The access token the Secret Manager route accepts and the metadata
    // route hands out.
    std::string gcpToken = "gcp-test-token";
    // Serve HTTPS with these PEM files instead of plain HTTP.
    std::string certFile;
    std::string keyFile;
  };

  FakeClientAPI();
  explicit FakeClientAPI(Options options);
  ~FakeClientAPI();
  FakeClientAPI(const FakeClientAPI&) = delete;
  FakeClientAPI& operator=(const FakeClientAPI&) = delete;

  // Listens on 127.0.0.1 with a port the kernel picks.
  Status Start();
  void Stop();
  // "http://127.0.0.1:<port>" (https with TLS).
  std::string URL() const;
  // The same server as "http://localhost:<port>": another host to a client.
  std::string AltURL() const;
  const Options& Opts() const { return options_; }

  // --- state ---
  // Offers the device sign-in; without a flow (the default) its two routes
  // answer 404. Starting a sign-in begins the flow's polls anew.
  void SetDeviceFlow(std::optional<FakeDeviceFlow> flow);
  void AddPersona(FakePersona persona);
  std::vector<FakePersona> Personas() const;
  // How the persona with this id answers from now on; none: it stays silent.
  void SetReply(std::string personaId, std::optional<FakeReply> reply);
  // Answers 404 on the three vault-env routes while off.
  void SetVaultEnv(bool on);
  void AddVaultSecret(FakeVaultSecret secret);
  std::vector<FakeVaultSecret> VaultSecrets() const;
  void AddSecretSet(std::string name, std::vector<std::string> names);
  void AddIssue(FakeIssue issue);
  // Comments posted on a ticket, in order.
  std::vector<std::string> Comments(std::string_view issueId) const;
  void SetFollowups(FeatureMode mode);
  void SetHandoffs(FeatureMode mode);
  // A Secret Manager secret: "projects/P/secrets/S/versions/V" (V may be
  // "latest") and its value.
  void AddGCPSecret(std::string resource, std::string value);
  // The messages of a conversation, in order (replies that no request has
  // brought in yet are not among them).
  std::vector<FakeMessage> Conversation(std::string_view conversationId) const;
  std::vector<VaultCall> Reveals() const;
  std::vector<VaultCall> Authorizations() const;

  // --- scripted answers ---
  void Script(std::string route, ScriptedAnswer answer);
  // Drops every scripted answer not used yet.
  void ClearScripts();
  // Applies a script document (the format the program reads).
  Status ApplyScript(std::string_view json);

  // --- records ---
  std::vector<RecordedCall> Requests() const;
  std::vector<RecordedCall> Requests(std::string_view route) const;
  std::string RequestsJSONL() const;

  // Defined in internal.h; not for callers.
  struct State;

 private:
  Options options_;
  std::unique_ptr<State> state_;
};

}  // namespace hv::testing
