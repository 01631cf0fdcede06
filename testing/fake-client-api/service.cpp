/*
 * Matches API requests to named routes, checks their credentials, answers them from a queued
 * script or through Serve, and records them. What tests set and read is held in State and guarded
 * by its mutex mu. The public setters and getters take that lock themselves, so code already
 * holding it must work on State directly. Start binds the port and runs the server on its own
 * thread; Stop ends and joins it. The two control endpoints under /_fake/ have handlers of their
 * own and leave no record.
 */
#include <algorithm>

#include "base/crypto/crypto.h"
#include "base/fmt/fmt.h"
#include "testing/fake-client-api/internal.h"

namespace hv::testing {
namespace clientapi {
namespace {

// A row of the route table. The name is the key shared by Serve, the scripted answers, the
// credential check and the records, so renaming a route means changing it in all of them.
struct RouteDef {
  std::string_view method;
  std::string_view pattern;
  std::string_view name;
};

// "{x}" is one path segment; "{x}:access" one that ends in ":access".
constexpr RouteDef kRoutes[] = {
    {"GET", "/v1/me", "Me"},
    {"GET", "/v1/persona/me", "PersonaMe"},
    {"POST", "/v1/mcp/pair/start", "PairStart"},
    {"POST", "/v1/mcp/pair/poll", "PairPoll"},
    {"GET", "/v1/orgs/{org}/vault-env", "VaultEnv"},
    {"POST", "/v1/orgs/{org}/vault-env/reveal", "VaultEnvReveal"},
    {"POST", "/v1/orgs/{org}/vault-env/external/authorize", "VaultEnvExternalAuthorize"},
    {"GET", "/v1/vault/secrets", "VaultList"},
    {"POST", "/v1/vault/secrets", "VaultCreate"},
    {"PATCH", "/v1/vault/secrets/{secret}", "VaultRotate"},
    {"DELETE", "/v1/vault/secrets/{secret}", "VaultDelete"},
    {"GET", "/v1/orgs/{org}/data", "DataStatus"},
    {"GET", "/v1/orgs/{org}/data/databases/{db}/describe", "DataDescribe"},
    {"POST", "/v1/orgs/{org}/data/databases/{db}/query", "DataQuery"},
    {"GET", "/v1/orgs/{org}/data/databases/{db}/tables/{table}/rows", "DataRows"},
    {"POST", "/v1/orgs/{org}/data/databases/{db}/tables/{table}/rows", "DataInsert"},
    {"GET", "/v1/orgs/{org}/personas", "Personas"},
    {"POST", "/v1/orgs/{org}/personas/{persona}/dm", "OpenPersonaDM"},
    {"POST", "/v1/chat/conversations/{conversation}/messages", "SendMessage"},
    {"GET", "/v1/chat/conversations/{conversation}/messages", "Messages"},
    {"GET", "/v1/orgs/{org}/issues", "SearchIssues"},
    {"GET", "/v1/issues/{issue}", "GetIssue"},
    {"POST", "/v1/issues/{issue}/comments", "CommentIssue"},
    {"GET", "/v1/orgs/{org}/agent-chat/followups", "Followups"},
    {"GET", "/v1/orgs/{org}/browser-handoffs", "OpenHandoffs"},
    {"GET", "/v1/projects/{project}/secrets/{secret}/versions/{version}:access", "SecretAccess"},
    {"GET", "/computeMetadata/v1/instance/service-accounts/default/token", "MetadataToken"},
};

// Cuts at every slash and keeps empty segments: "/v1/me" gives "v1" and "me", "/v1/me/" gives a
// third, empty one and so fails to match. A path without a leading slash gives none. The results
// are views into the argument, which must outlive them.
std::vector<std::string_view> Split(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.empty() || path.front() != '/') return out;
  path.remove_prefix(1);
  for (;;) {
    auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// The -1 lets Unescape tell a character that is no hex digit from the digit 0.
int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One path segment unescaped ("+" stays "+"); nothing for a broken escape.
std::optional<std::string> Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Both digits must lie inside the segment. In "%41" the last index is 2 and the size 3, so it
    // passes and gives 4 * 16 + 1 = 65, "A"; "%4" is refused.
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = Hex(s[i + 1]), lo = Hex(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// Matches raw segments against a pattern; fills params on success.
bool MatchPattern(std::string_view pattern, const std::vector<std::string_view>& segs, Match& m) {
  // Both sides are split before anything is unescaped, so an escaped slash stays within its
  // segment: "/v1/issues/a%2Fb" has three segments and the issue "a/b".
  auto parts = Split(pattern);
  if (parts.size() != segs.size()) return false;
  // Collected locally, so that a pattern failing at a later segment leaves m.params untouched.
  std::map<std::string, std::string> params;
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string_view p = parts[i], seg = segs[i];
    if (p.front() != '{') {
      // Fixed segments are compared in raw form, so an escaped spelling of "v1" does not match.
      if (p != seg) return false;
      continue;
    }
    auto close = p.find('}');
    std::string_view suffix = p.substr(close + 1);
    // Requires at least one character besides the suffix, which also refuses an empty parameter.
    // For "{version}:access" the suffix is ":access": "5:access" yields "5", while ":access" alone
    // does not match.
    if (seg.size() <= suffix.size() || !seg.ends_with(suffix)) return false;
    auto value = Unescape(seg.substr(0, seg.size() - suffix.size()));
    if (!value) {
      // Tells the caller that the path failed on its escape, which is answered with 400 and not
      // 404.
      m.badEscape = true;
      return false;
    }
    params[std::string(p.substr(1, close - 1))] = std::move(*value);
  }
  m.params = std::move(params);
  return true;
}

// Changes ASCII letters only, independent of the locale. Used for recorded header names, so that
// tests can look them up in one spelling.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return s;
}

}  // namespace

// Leaves out empty parts, so callers may pass just what they have. Details that parse as JSON are
// embedded as such; other text becomes a JSON string.
std::string ErrorBody(std::string_view code, std::string_view message, std::string_view details) {
  json::Value error = json::Value::Object();
  if (!code.empty()) error.Set("code", json::Value::String(std::string(code)));
  if (!message.empty()) error.Set("message", json::Value::String(std::string(message)));
  if (!details.empty()) {
    auto parsed = json::Parse(details);
    error.Set("details", parsed ? *parsed : json::Value::String(std::string(details)));
  }
  json::Value body = json::Value::Object();
  body.Set("error", std::move(error));
  return json::Write(body);
}

Answer Fail(int status, std::string_view code, std::string_view message) {
  return Answer{status, ErrorBody(code, message), "application/json", {}, 0};
}

// Tries the table from top to bottom and returns the first row where both path and method fit.
// Near misses are remembered in m and returned with an empty route: POST /v1/me fits the path of
// "Me" but not its method, so otherMethod is set.
Match MatchRoute(std::string_view method, std::string_view rawPath) {
  Match m;
  auto segs = Split(rawPath);
  for (const auto& r : kRoutes) {
    // Fresh for each row, so nothing from a failed attempt reaches the result.
    Match tried;
    if (!MatchPattern(r.pattern, segs, tried)) {
      m.badEscape = m.badEscape || tried.badEscape;
      continue;
    }
    if (r.method != method) {
      m.otherMethod = true;
      // The search goes on because one path can appear under several methods, as /v1/vault/secrets
      // does for GET and POST.
      continue;
    }
    tried.route = std::string(r.name);
    return tried;
  }
  return m;
}

// The pairing routes need no credential at all, while SecretAccess and MetadataToken have checks
// of their own in CheckCredential.
bool NeedsAPIKey(std::string_view route) {
  return route != "PairStart" && route != "PairPoll" && route != "SecretAccess" && route != "MetadataToken";
}

}  // namespace clientapi

using namespace clientapi;

namespace {

std::string Header(const httplib::Request& req, const char* name) {
  return req.has_header(name) ? req.get_header_value(name) : std::string();
}

// The bearer token of a request, or "" when it has none.
std::string Bearer(const httplib::Request& req) {
  std::string auth = Header(req, "Authorization");
  constexpr std::string_view kPrefix = "Bearer ";
  return auth.starts_with(kPrefix) ? auth.substr(kPrefix.size()) : std::string();
}

// Takes the next scripted answer of a route; the caller must hold the state's lock. The answer is
// copied before the count drops, because erasing the entry would destroy it. With times 2 the
// first call leaves 1 and the second removes the entry. A count of 0 or less is never lowered, so
// that entry stays in front.
std::optional<ScriptedAnswer> TakeScript(FakeClientAPI::State& s, const std::string& route) {
  auto it = s.scripts.find(route);
  if (it == s.scripts.end() || it->second.empty()) return std::nullopt;
  ScriptedAnswer a = it->second.front();
  ScriptedAnswer& front = it->second.front();
  if (front.times > 0 && --front.times == 0) it->second.erase(it->second.begin());
  return a;
}

// Checks the credential a route needs; an answer when it fails.
std::optional<Answer> CheckCredential(const FakeClientAPI::State& s, const std::string& route,
                                      const httplib::Request& req) {
  if (route == "MetadataToken") {
    if (Header(req, "Metadata-Flavor") != "Google") return Fail(403, "forbidden", "missing Metadata-Flavor: Google");
    return std::nullopt;
  }
  if (route == "SecretAccess") {
    if (!crypto::ConstantTimeEqual(Bearer(req), s.options.gcpToken)) {
      return Fail(401, "UNAUTHENTICATED", "request had invalid authentication credentials");
    }
    return std::nullopt;
  }
  if (!NeedsAPIKey(route)) return std::nullopt;
  std::string token = Bearer(req);
  // Comes before the comparisons, so an empty token never reaches them and gets a message of its
  // own.
  if (token.empty()) return Fail(401, "unauthorized", "missing bearer token");
  if (!crypto::ConstantTimeEqual(token, s.options.apiKey) && !crypto::ConstantTimeEqual(token, s.options.personaKey)) {
    return Fail(401, "unauthorized", "invalid API key");
  }
  return std::nullopt;
}

// Builds the answer from the first source that is given: the literal body, then a generated one of
// bodyBytes, then an error object. If none is given the body stays empty. The two headers are
// added in each case.
Answer FromScript(const ScriptedAnswer& a, const std::string& altBase) {
  Answer out;
  out.status = a.status;
  out.contentType = a.contentType;
  if (a.body) {
    out.body = *a.body;
  } else if (a.bodyBytes > 0) {
    // Ten bytes are the least that Stream can fill, 8 for its head and 2 for its tail, so a
    // request for 5 yields {"pad":""}.
    out.streamBytes = std::max<size_t>(a.bodyBytes, 10);
  } else if (!a.code.empty() || !a.message.empty() || !a.details.empty()) {
    out.body = ErrorBody(a.code, a.message, a.details);
  }
  if (!a.retryAfter.empty()) out.headers.emplace_back("Retry-After", a.retryAfter);
  if (!a.location.empty()) {
    std::string loc = a.location;
    // Puts in the server's other base URL, so a redirect can lead to a different host name while
    // still reaching this double.
    if (auto at = loc.find("{alt}"); at != std::string::npos) loc.replace(at, 5, altBase);
    out.headers.emplace_back("Location", loc);
  }
  return out;
}

// Writes {"pad":"aaa..."} of exactly n bytes, a chunk at a time.
void Stream(httplib::Response& res, size_t n, const std::string& contentType) {
  // The provider runs after the handler has returned, so it captures n by value. It is called
  // repeatedly with a growing offset and must produce the right bytes for whichever part is asked.
  res.set_content_provider(n, contentType, [n](size_t offset, size_t length, httplib::DataSink& sink) {
    constexpr std::string_view kHead = R"({"pad":")";
    constexpr std::string_view kTail = R"("})";
    // Limits a chunk to 64 KiB, so that a huge body is never held in memory as a whole.
    const size_t end = std::min(n, offset + std::min<size_t>(length, 1 << 16));
    std::string chunk(end - offset, 'a');
    for (size_t i = offset; i < std::min(end, kHead.size()); ++i) chunk[i - offset] = kHead[i];
    // Head and tail are laid over the filler only where they fall within this chunk. With n = 12
    // in one chunk, the head takes 0 to 7, filler 8 and 9, and the tail 10 and 11. The subtraction
    // relies on n being at least 10, which FromScript ensures.
    for (size_t i = std::max(offset, n - kTail.size()); i < end; ++i) chunk[i - offset] = kTail[i - (n - kTail.size())];
    return sink.write(chunk.data(), chunk.size());
  });
}

}  // namespace

FakeClientAPI::FakeClientAPI() : FakeClientAPI(Options{}) {}

// State keeps a reference to options_, not to the parameter, so options_ must be declared before
// state_ in the class. The handlers capture this, so the object must stay at its address.
FakeClientAPI::FakeClientAPI(Options options)
    : options_(std::move(options)), state_(std::make_unique<State>(options_)) {
  State& s = *state_;
  s.tls = !options_.certFile.empty();
  if (s.tls) {
    s.server = std::make_unique<httplib::SSLServer>(options_.certFile.c_str(), options_.keyFile.c_str());
  } else {
    s.server = std::make_unique<httplib::Server>();
  }
  // The server takes ownership of the pool. A scripted delay sleeps on one of these 16 workers, so
  // that many delayed requests at once leave none for others.
  s.server->new_task_queue = [] { return new httplib::ThreadPool(16); };
  // 8 MiB. The library refuses a larger body itself, so such a request does not reach the handler
  // and is not recorded.
  s.server->set_payload_max_length(8 << 20);
  // An answer leaves as head and body in two writes; with Nagle's rule the
  // body waits for the client's delayed acknowledgement, tens of ms a request.
  s.server->set_tcp_nodelay(true);
  // Every instance starts with one persona that answers and an empty table "items" in the database
  // "main"; scripts add to these.
  s.personas.push_back(FakePersona{"per_vantor", "vantor", "Vantor", "The organization's agent", "Havelo"});
  s.replies["per_vantor"] = FakeReply{};
  s.data["main"]["items"] = {};

  // The control endpoints are registered before the catch-all patterns below, since the library
  // takes the first handler that matches.
  s.server->Post("/_fake/script", [this](const httplib::Request& req, httplib::Response& res) {
    auto st = ApplyScript(req.body);
    res.status = st ? 204 : 400;
    if (!st) res.set_content(st.error().Message(), "text/plain");
  });
  s.server->Get("/_fake/requests", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(RequestsJSONL(), "application/x-ndjson");
  });

  // Runs on the pool's threads, several at a time. The lock is taken in three short stretches: to
  // check and take a script, to serve, and to record.
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    State& st = *state_;
    RecordedCall rec;
    rec.method = req.method;
    rec.target = req.target;
    rec.body = req.body;
    for (const auto& [k, v] : req.headers) {
      // The library adds these entries to the headers itself; the client did not send them.
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
      rec.headers[Lower(k)] = v;
    }
    std::string_view target = req.target;
    // Only the path is matched. Without a "?" find returns npos, and substr then keeps the whole
    // target.
    Match m = MatchRoute(req.method, target.substr(0, target.find('?')));
    rec.route = m.route;

    std::optional<ScriptedAnswer> script;
    std::optional<Answer> refused;
    {
      std::lock_guard lock(st.mu);
      if (m.route.empty()) {
        // A broken escape outranks a wrong method, and that outranks an unknown path.
        refused = m.badEscape     ? Fail(400, "bad_request", "invalid escape in path")
                  : m.otherMethod ? Fail(405, "method_not_allowed", "method not allowed")
                                  : Fail(404, "not_found", "no such route");
      } else {
        refused = CheckCredential(st, m.route, req);
        // A script is taken only once the credential holds, so a refused request does not use up
        // an answer meant for a later one.
        if (!refused) script = TakeScript(st, m.route);
      }
    }
    // Sleeps without the lock, so that other requests and the test's own calls go on meanwhile.
    if (script && script->delay.count() > 0) std::this_thread::sleep_for(script->delay);
    Answer answer;
    if (refused) {
      answer = *refused;
    } else {
      // A script with status 0 only delays: the request is then served as if nothing had been
      // scripted.
      if (script && script->status != 0) {
        answer = FromScript(*script, AltURL());
      } else {
        Incoming in{req, m.route, m.params, json::Value(), false};
        if (auto parsed = json::Parse(req.body)) {
          in.body = *parsed;
          in.bodyIsJSON = true;
        }
        // Held throughout Serve, which therefore must not call the locking methods of
        // FakeClientAPI.
        std::lock_guard lock(st.mu);
        answer = Serve(st, in);
      }
    }

    res.status = answer.status;
    for (const auto& [k, v] : answer.headers) res.set_header(k, v);
    if (answer.streamBytes > 0) {
      Stream(res, answer.streamBytes, answer.contentType);
    } else if (!answer.body.empty()) {
      res.set_content(answer.body, answer.contentType);
    }
    rec.status = answer.status;
    std::lock_guard lock(st.mu);
    // Added last, so records are in order of completion: a delayed request comes after a quicker
    // one that arrived later. As the handler has not yet returned, a client that has its answer
    // will find the call recorded.
    st.records.push_back(std::move(rec));
  };
  // Everything else is the API, also paths it does not serve, so that those
  // are recorded too.
  s.server->Get(R"(/.*)", handler);
  s.server->Post(R"(/.*)", handler);
  s.server->Put(R"(/.*)", handler);
  s.server->Delete(R"(/.*)", handler);
  s.server->Patch(R"(/.*)", handler);
}

// The thread must be joined before State goes, because it uses the server and destroying a
// joinable std::thread ends the program.
FakeClientAPI::~FakeClientAPI() { Stop(); }

// Binds first, so that the port is known and written before the thread exists; URL can then read
// it without the lock. Returns only once the server is running, so the caller may connect at once.
Status FakeClientAPI::Start() {
  State& s = *state_;
  if (!s.server->is_valid()) return hv::New("fake client api: cannot load the TLS certificate or key");
  s.port = s.server->bind_to_any_port("127.0.0.1");
  if (s.port <= 0) return hv::New("fake client api: cannot bind 127.0.0.1");
  s.thread = std::make_unique<std::thread>([&s] { s.server->listen_after_bind(); });
  while (!s.server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return Ok();
}

// Does nothing if Start never launched the thread, and may be repeated: after the join the thread
// is no longer joinable. The server must be stopped before the join, which would otherwise wait
// forever.
void FakeClientAPI::Stop() {
  State& s = *state_;
  if (s.thread && s.thread->joinable()) {
    s.server->stop();
    s.thread->join();
  }
}

// Meaningful only after Start has succeeded, as the port is 0 until then.
std::string FakeClientAPI::URL() const {
  return Sprintf("%s://127.0.0.1:%d", state_->tls ? "https" : "http", state_->port);
}

std::string FakeClientAPI::AltURL() const {
  return Sprintf("%s://localhost:%d", state_->tls ? "https" : "http", state_->port);
}

// --- state ---------------------------------------------------------------------

void FakeClientAPI::SetDeviceFlow(std::optional<FakeDeviceFlow> flow) {
  std::lock_guard lock(state_->mu);
  // The poll count and the delivered mark belong to one flow, so replacing it resets them under
  // the same lock.
  state_->device = std::move(flow);
  state_->devicePolls = 0;
  state_->deviceDelivered = false;
}

void FakeClientAPI::AddPersona(FakePersona persona) {
  std::lock_guard lock(state_->mu);
  state_->personas.push_back(std::move(persona));
}

std::vector<FakePersona> FakeClientAPI::Personas() const {
  std::lock_guard lock(state_->mu);
  return state_->personas;
}

void FakeClientAPI::SetReply(std::string personaId, std::optional<FakeReply> reply) {
  std::lock_guard lock(state_->mu);
  state_->replies[std::move(personaId)] = std::move(reply);
}

void FakeClientAPI::SetVaultEnv(bool on) {
  std::lock_guard lock(state_->mu);
  state_->vaultEnvOn = on;
}

void FakeClientAPI::AddVaultSecret(FakeVaultSecret secret) {
  std::lock_guard lock(state_->mu);
  // Generated ids draw on one counter shared by all prefixes: a secret given "sec_1" may be
  // followed by an issue "iss_2". NewId does not lock, so it is called with the lock held.
  if (secret.id.empty()) secret.id = state_->NewId("sec_");
  if (secret.scopeId.empty()) secret.scopeId = options_.orgId;
  state_->vault.push_back(std::move(secret));
}

std::vector<FakeVaultSecret> FakeClientAPI::VaultSecrets() const {
  std::lock_guard lock(state_->mu);
  return state_->vault;
}

void FakeClientAPI::AddSecretSet(std::string name, std::vector<std::string> names) {
  std::lock_guard lock(state_->mu);
  state_->sets[std::move(name)] = std::move(names);
}

void FakeClientAPI::AddIssue(FakeIssue issue) {
  std::lock_guard lock(state_->mu);
  if (issue.id.empty()) issue.id = state_->NewId("iss_");
  // Counts before the insertion: with two issues stored, the next one without a number becomes 3.
  if (issue.number == 0) issue.number = static_cast<int64_t>(state_->issues.size()) + 1;
  state_->issues.push_back(std::move(issue));
}

std::vector<std::string> FakeClientAPI::Comments(std::string_view issueId) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->comments.find(std::string(issueId));
  return it == state_->comments.end() ? std::vector<std::string>{} : it->second;
}

void FakeClientAPI::SetFollowups(FeatureMode mode) {
  std::lock_guard lock(state_->mu);
  state_->followups = mode;
}

void FakeClientAPI::SetHandoffs(FeatureMode mode) {
  std::lock_guard lock(state_->mu);
  state_->handoffs = mode;
}

void FakeClientAPI::AddGCPSecret(std::string resource, std::string value) {
  std::lock_guard lock(state_->mu);
  state_->gcpSecrets[std::move(resource)] = std::move(value);
}

// Returns a copy, empty for an unknown id. Replies still waiting in pending are not included.
std::vector<FakeMessage> FakeClientAPI::Conversation(std::string_view conversationId) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->conversations.find(std::string(conversationId));
  return it == state_->conversations.end() ? std::vector<FakeMessage>{} : it->second;
}

std::vector<VaultCall> FakeClientAPI::Reveals() const {
  std::lock_guard lock(state_->mu);
  return state_->reveals;
}

std::vector<VaultCall> FakeClientAPI::Authorizations() const {
  std::lock_guard lock(state_->mu);
  return state_->authorizations;
}

// Appends to the route's queue. Behind an entry whose times is 0 or less the new one is not
// reached until ClearScripts empties the queue.
void FakeClientAPI::Script(std::string route, ScriptedAnswer answer) {
  std::lock_guard lock(state_->mu);
  state_->scripts[std::move(route)].push_back(std::move(answer));
}

void FakeClientAPI::ClearScripts() {
  std::lock_guard lock(state_->mu);
  state_->scripts.clear();
}

// --- records ------------------------------------------------------------------

std::vector<RecordedCall> FakeClientAPI::Requests() const {
  std::lock_guard lock(state_->mu);
  return state_->records;
}

// An empty route selects the calls that matched nothing, as those are recorded with an empty name.
std::vector<RecordedCall> FakeClientAPI::Requests(std::string_view route) const {
  std::lock_guard lock(state_->mu);
  std::vector<RecordedCall> out;
  for (const auto& r : state_->records) {
    if (r.route == route) out.push_back(r);
  }
  return out;
}

// Writes one JSON object per line in the order of the records. The lock is held for the whole
// export, so it shows a single moment.
std::string FakeClientAPI::RequestsJSONL() const {
  std::lock_guard lock(state_->mu);
  std::string out;
  for (const auto& r : state_->records) {
    json::Value headers = json::Value::Object();
    for (const auto& [k, v] : r.headers) headers.Set(k, json::Value::String(v));
    json::Value line = json::Value::Object();
    line.Set("route", json::Value::String(r.route));
    line.Set("method", json::Value::String(r.method));
    line.Set("target", json::Value::String(r.target));
    line.Set("body", json::Value::String(r.body));
    line.Set("headers", std::move(headers));
    line.Set("status", json::Value::Int(r.status));
    out += json::Write(line);
    out += '\n';
  }
  return out;
}

}  // namespace hv::testing
