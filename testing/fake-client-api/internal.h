// Pieces shared by the double's source files.
#pragma once

#include <httplib.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/json/json.h"
#include "testing/fake-client-api/fake_client_api.h"

namespace hv::testing {

struct FakeClientAPI::State {
  explicit State(const Options& o) : options(o) {}

  const Options& options;
  std::unique_ptr<httplib::Server> server;
  std::unique_ptr<std::thread> thread;
  int port = 0;
  bool tls = false;

  mutable std::mutex mu;
  std::optional<FakeDeviceFlow> device;
  size_t devicePolls = 0;
  bool deviceDelivered = false;
  std::vector<FakePersona> personas;
  bool vaultEnvOn = true;
  std::vector<FakeVaultSecret> vault;
  int64_t nextId = 1;
  std::map<std::string, std::vector<std::string>> sets;
  std::vector<FakeIssue> issues;
  std::map<std::string, std::vector<std::string>> comments;
  FeatureMode followups = FeatureMode::On;
  FeatureMode handoffs = FeatureMode::On;
  std::map<std::string, std::string> gcpSecrets;
  // Conversation id -> messages in seq order.
  std::map<std::string, std::vector<FakeMessage>> conversations;
  // Persona id -> how it answers; a persona without an entry is silent.
  std::map<std::string, std::optional<FakeReply>> replies;
  // Replies waiting for their time, in the order they were provoked.
  struct PendingReply {
    std::string conversation;
    std::chrono::steady_clock::time_point due;
    FakeMessage message;
  };
  std::vector<PendingReply> pending;
  // Database -> table -> rows.
  std::map<std::string, std::map<std::string, std::vector<json::Value>>> data;
  std::vector<VaultCall> reveals;
  std::vector<VaultCall> authorizations;
  std::map<std::string, std::vector<ScriptedAnswer>> scripts;
  std::vector<RecordedCall> records;

  std::string NewId(std::string_view prefix) { return std::string(prefix) + std::to_string(nextId++); }
};

namespace clientapi {

inline constexpr std::string_view kUserId = "usr_test";
inline constexpr std::string_view kUserName = "Test User";
inline constexpr std::string_view kUserEmail = "test@example.com";

struct Answer {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  size_t streamBytes = 0;
};

// A request matched to a route: its path parameters (unescaped) and its
// body parsed as JSON (null when it is not JSON).
struct Incoming {
  const httplib::Request& req;
  std::string route;
  std::map<std::string, std::string> params;
  json::Value body;
  bool bodyIsJSON = false;
};

// {"error":{"code","message"[,"details"]}}.
std::string ErrorBody(std::string_view code, std::string_view message, std::string_view details = "");
Answer Fail(int status, std::string_view code, std::string_view message);

// The route named by a method and a raw path, with its parameters; "" and
// whether the path exists under another method when nothing matches.
struct Match {
  std::string route;
  std::map<std::string, std::string> params;
  bool badEscape = false;
  bool otherMethod = false;
};
Match MatchRoute(std::string_view method, std::string_view rawPath);

// Whether the route needs the API key as bearer token.
bool NeedsAPIKey(std::string_view route);

// The answer of a route, under the state's lock.
Answer Serve(FakeClientAPI::State& s, const Incoming& in);

}  // namespace clientapi
}  // namespace hv::testing
