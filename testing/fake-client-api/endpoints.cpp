// The routes' answers. Every handler runs under the state's lock and
// checks its request as the service would: a wrong organization, database,
// persona or conversation is 404, a malformed body or query 400.
#include <algorithm>
#include <chrono>
#include <set>

#include "base/crypto/crypto.h"
#include "base/time/time.h"
#include "base/json/build.h"
#include "testing/fake-client-api/internal.h"

namespace hv::testing::clientapi {
namespace {

using State = FakeClientAPI::State;

using json::Str;
// For answers assembled as text: quotes and escapes a string so that a name with special
// characters still gives valid JSON.
std::string Q(std::string_view s) { return json::QuoteString(s); }

Answer Json(int status, const json::Value& v) { return Answer{status, json::Write(v), "application/json", {}, 0}; }
// Sends the text exactly as given. Handlers use it where key order or the spelling of a number
// matters, and Json where a built value will do.
Answer Raw(std::string body) { return Answer{200, std::move(body), "application/json", {}, 0}; }
Answer BadRequest(std::string_view message) { return Fail(400, "bad_request", message); }
Answer NotFound(std::string_view message) { return Fail(404, "not_found", message); }

std::string Now() {
  return gotime::FormatRFC3339UTC(gotime::Time::FromTimePoint(std::chrono::system_clock::now()));
}

// A string member of the body; nothing when missing or of another type.
std::optional<std::string> Text(const Incoming& in, std::string_view key) {
  const json::Value* v = in.body.Find(key);
  // A missing member and one of the wrong type look alike to the caller. Where the difference
  // matters, as with commandDigest, the caller looks the member up itself first.
  if (v == nullptr || !v->IsString()) return std::nullopt;
  return std::string(v->Text());
}

// A list of strings; nothing when missing, empty or not all strings.
std::optional<std::vector<std::string>> Texts(const Incoming& in, std::string_view key) {
  const json::Value* v = in.body.Find(key);
  if (v == nullptr || !v->IsArray() || v->Items().empty()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& item : v->Items()) {
    // One item that is not a string rejects the whole list, so a caller does not go on with part
    // of what was sent.
    if (!item.IsString()) return std::nullopt;
    out.emplace_back(item.Text());
  }
  return out;
}

// A decimal query parameter: none when absent, -1 when malformed.
std::optional<int64_t> IntParam(const Incoming& in, const char* name) {
  if (!in.req.has_param(name)) return std::nullopt;
  std::string v = in.req.get_param_value(name);
  // Eighteen digits always fit in an int64_t, so std::stoll cannot overflow below. Signs are
  // refused as well, so -1 cannot come from a valid parameter, and callers catch it with the same
  // range check that they use for the value.
  if (v.empty() || v.size() > 18 || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return -1;
  }
  return std::stoll(v);
}

bool ObjectBody(const Incoming& in) { return in.bodyIsJSON && in.body.IsObject(); }

bool IsPurpose(std::string_view p) { return p == "run" || p == "env" || p == "get" || p == "agent_run"; }
bool IsKind(std::string_view k) { return k == "password" || k == "api_key" || k == "file" || k == "generic"; }

// A parameter the route does not have comes back empty and then normally fails the lookup it is
// used for.
std::string Param(const Incoming& in, const char* name) {
  auto it = in.params.find(name);
  return it == in.params.end() ? std::string() : it->second;
}

// --- identity ------------------------------------------------------------------

Answer Me(const State& s) {
  const std::string& org = s.options.orgId;
  return Json(200, json::Obj({{"user", json::Obj({{"id", Str(kUserId)}, {"name", Str(kUserName)}, {"email", Str(kUserEmail)}})},
                           {"orgs", json::Value::Array({json::Obj({{"id", Str(org)},
                                                                {"orgId", Str(org)},
                                                                {"name", Str("Test Org")},
                                                                {"slug", Str("test-org")},
                                                                {"role", Str("owner")}})})}}));
}

Answer PersonaMe(const State& s, const Incoming& in) {
  // The whole header must match, scheme included. A missing header becomes an empty string and is
  // refused in the same way as another key.
  std::string auth = in.req.has_header("Authorization") ? in.req.get_header_value("Authorization") : "";
  if (auth != "Bearer " + s.options.personaKey) return Fail(404, "not_a_persona", "this credential is not a persona key");
  return Json(200, json::Obj({{"persona", json::Obj({{"id", Str("per_vantor")},
                                               {"handle", Str("vantor")},
                                               {"displayName", Str("Vantor")},
                                               {"orgId", Str(s.options.orgId)}})}}));
}

// --- device sign-in --------------------------------------------------------------

constexpr std::string_view kDeviceCode = "dev_code_1";
constexpr std::string_view kUserCode = "ABCD-EFGH";

Answer PairStart(State& s, const Incoming& in) {
  if (!ObjectBody(in) || !Text(in, "clientName")) return BadRequest("clientName is required");
  // Starting again restarts the script from its first poll and allows the key to be handed out
  // once more, as the device code is the same each time.
  s.devicePolls = 0;
  s.deviceDelivered = false;
  return Json(200, json::Obj({{"deviceCode", Str(kDeviceCode)},
                           {"userCode", Str(kUserCode)},
                           {"verificationUrl", Str("https://havelo.test/device")},
                           {"verificationUrlComplete", Str("https://havelo.test/device?code=ABCD-EFGH")},
                           {"expiresIn", json::Value::Int(s.device->expiresIn)},
                           {"interval", json::Value::Int(s.device->interval)}}));
}

// Polls first follow the scripted states, then stay pending until approveAfter more have passed.
// With two scripted states and approveAfter 1, polls 0 and 1 follow the script, poll 2 is pending
// (2 - 2 = 0) and poll 3 is approved (3 - 2 = 1). A negative approveAfter means that approval
// comes from the script or not at all.
Answer PairPoll(State& s, const Incoming& in) {
  if (!ObjectBody(in) || Text(in, "deviceCode") != std::optional<std::string>(kDeviceCode)) {
    return BadRequest("unknown device code");
  }
  const FakeDeviceFlow& flow = *s.device;
  // Polls with a wrong device code have already returned, so they do not use up a step of the
  // script.
  size_t n = s.devicePolls++;
  std::string state = "pending";
  if (n < flow.polls.size()) {
    // The sign test must come first, because the cast would turn a negative approveAfter into a
    // huge count. The subtraction cannot wrap, since this branch is reached only when n is at
    // least the script's length.
    state = flow.polls[n];
  } else if (flow.approveAfter >= 0 && n - flow.polls.size() >= static_cast<size_t>(flow.approveAfter)) {
    state = "approved";
  }
  if (state == "slow_down") return Fail(400, "slow_down", "poll less often");
  // Does not count as delivery, so a later approved poll still carries the key.
  if (state == "approved_without_key") return Json(200, json::Obj({{"status", Str("approved")}}));
  // The key is handed out once. Later approved polls say that it was delivered and leave it out,
  // so a client that lost the first answer has to start the flow again.
  if (state == "approved" && !s.deviceDelivered) {
    s.deviceDelivered = true;
    const std::string& key = flow.personaKey ? s.options.personaKey : s.options.apiKey;
    return Json(200, json::Obj({{"status", Str("approved")}, {"apiKey", Str(key)}}));
  }
  if (state == "approved") return Json(200, json::Obj({{"status", Str("approved")}, {"delivered", json::Value::Bool(true)}}));
  // Other scripted words are passed on as the status unchanged, which lets a test send states such
  // as a denial without code for them here.
  return Json(200, json::Obj({{"status", Str(state)}}));
}

// --- vault ---------------------------------------------------------------------------

json::Value EnvView(const State& s) {
  json::Value secrets = json::Value::Array();
  // Filled while the secrets are listed and then used to check the sets, so this loop has to come
  // before the one over the sets.
  std::set<std::string> readable;
  for (const auto& v : s.vault) {
    if (!v.readable || v.scopeId != s.options.orgId) continue;
    readable.insert(v.name);
    secrets.Push(json::Obj({{"name", Str(v.name)},
                         {"description", v.description.empty() ? json::Value::Null() : Str(v.description)},
                         {"kind", Str(v.kind)},
                         {"updatedAt", Str("2026-01-02T03:04:05Z")}}));
  }
  json::Value sets = json::Value::Object();
  for (const auto& [name, names] : s.sets) {
    json::Value members = json::Value::Array();
    // A set lists just the members that can be read and says whether any are missing, without
    // naming them. A set of A and B with only A readable gives names [A] and complete false; a set
    // with no members counts as complete.
    bool complete = true;
    for (const auto& n : names) {
      if (readable.count(n) != 0) {
        members.Push(Str(n));
      } else {
        complete = false;
      }
    }
    sets.Set(name, json::Obj({{"names", members}, {"complete", json::Value::Bool(complete)}}));
  }
  return json::Obj({{"enabled", json::Value::Bool(true)},
                 {"principal", json::Obj({{"type", Str("user")}, {"id", Str(kUserId)}, {"label", Str(kUserName)}})},
                 {"secrets", secrets},
                 {"sets", sets},
                 {"providers", json::Value::Array({json::Obj({{"kind", Str("gcp")},
                                                           {"prefixes", json::Value::Array({Str("gcp:")})}})})}});
}

Answer VaultEnvOff() {
  return Fail(404, "vault_env_disabled", "vault in the environment is not enabled for this organization");
}

// The reveal and authorization bodies share their checks.
std::optional<Answer> ReadVaultCall(const Incoming& in, std::string_view listKey, VaultCall& call) {
  // Returns an answer when the request is refused, and nothing when call is filled in. On a
  // refusal call may be partly filled, so callers return the answer and drop it.
  if (!ObjectBody(in)) return BadRequest("body must be a JSON object");
  auto names = Texts(in, listKey);
  if (!names) return BadRequest(std::string(listKey) + " must be a non-empty list of strings");
  auto purpose = Text(in, "purpose");
  if (!purpose || !IsPurpose(*purpose)) return BadRequest("purpose must be run, env, get or agent_run");
  call.names = *names;
  call.purpose = *purpose;
  // The digest may be left out, but once the member is present it must be a non-empty string: null
  // or a number is refused rather than treated as absent.
  if (in.body.Find("commandDigest") != nullptr) {
    auto digest = Text(in, "commandDigest");
    if (!digest || digest->empty()) return BadRequest("commandDigest must be a non-empty string");
    call.commandDigest = *digest;
  }
  return std::nullopt;
}

Answer Reveal(State& s, const Incoming& in) {
  VaultCall call;
  if (auto bad = ReadVaultCall(in, "names", call)) return *bad;
  // Recorded once the body passes its checks, even if none of the names turns out to be readable,
  // so tests see what the client asked for.
  s.reveals.push_back(call);
  json::Value values = json::Value::Array();
  for (const auto& name : call.names) {
    for (const auto& v : s.vault) {
      // Values follow the order of the request, and a name asked for twice is answered twice. A
      // name that is unknown or not readable is left out without an error, so the client has to
      // compare the answer with its request.
      if (v.readable && v.scopeId == s.options.orgId && v.name == name) {
        values.Push(json::Obj({{"name", Str(v.name)}, {"value", Str(v.value)}}));
        break;
      }
    }
  }
  return Json(200, json::Obj({{"values", values}}));
}

Answer Authorize(State& s, const Incoming& in) {
  VaultCall call;
  if (auto bad = ReadVaultCall(in, "refs", call)) return *bad;
  // Checked after the shared fields, so a body wrong in both ways reports the shared one. The call
  // is recorded only when everything has passed.
  if (Text(in, "provider") != std::optional<std::string>("gcp")) return BadRequest("provider must be gcp");
  call.provider = "gcp";
  s.authorizations.push_back(call);
  return Json(200, json::Obj({{"authorized", json::Value::Bool(true)}}));
}

// Describes a secret without its value, so listing, creating and rotating do not reveal it.
json::Value SecretJSON(const FakeVaultSecret& v) {
  return json::Obj({{"id", Str(v.id)},
                 {"name", Str(v.name)},
                 {"kind", Str(v.kind)},
                 {"scopeType", Str(v.scopeType)},
                 {"canManage", json::Value::Bool(v.canManage)}});
}

Answer VaultList(const State& s, const Incoming& in) {
  if (!in.req.has_param("orgId")) return BadRequest("orgId is required");
  if (in.req.get_param_value("orgId") != s.options.orgId) return NotFound("no such organization");
  json::Value list = json::Value::Array();
  // Secrets that are not readable are listed too, unlike in EnvView, because this is the view for
  // managing them.
  for (const auto& v : s.vault) list.Push(SecretJSON(v));
  return Json(200, json::Obj({{"secrets", list}}));
}

Answer VaultCreate(State& s, const Incoming& in) {
  if (!ObjectBody(in)) return BadRequest("body must be a JSON object");
  if (Text(in, "scopeType") != std::optional<std::string>("org")) return BadRequest("scopeType must be org");
  if (Text(in, "scopeId") != std::optional<std::string>(s.options.orgId)) return NotFound("no such organization");
  auto name = Text(in, "name");
  auto kind = Text(in, "kind");
  auto value = Text(in, "value");
  if (!name || name->empty()) return BadRequest("name is required");
  if (!kind || !IsKind(*kind)) return BadRequest("kind must be password, api_key, file or generic");
  if (!value) return BadRequest("value is required");
  for (const auto& v : s.vault) {
    // Names must be unique among the organization's own secrets, and case counts. The same name in
    // another scope is no conflict.
    if (v.scopeType == "org" && v.scopeId == s.options.orgId && v.name == *name) {
      return Fail(409, "conflict", "a secret with this name exists");
    }
  }
  FakeVaultSecret secret;
  secret.id = s.NewId("sec_");
  secret.name = *name;
  secret.kind = *kind;
  secret.scopeId = s.options.orgId;
  secret.description = Text(in, "description").value_or("");
  secret.value = *value;
  // A secret created here can be listed, rotated and deleted, but it stays out of EnvView and
  // Reveal.
  secret.readable = false;
  s.vault.push_back(secret);
  return Json(201, json::Obj({{"secret", SecretJSON(secret)}}));
}

// The pointer leads into the vector, so it is good only until a secret is added or removed.
FakeVaultSecret* FindSecret(State& s, const std::string& id) {
  for (auto& v : s.vault) {
    if (v.id == id) return &v;
  }
  return nullptr;
}

Answer VaultRotate(State& s, const Incoming& in) {
  // The lookup comes before the body checks, so an unknown secret is 404 even when the body is
  // malformed too.
  FakeVaultSecret* v = FindSecret(s, Param(in, "secret"));
  if (v == nullptr) return NotFound("no such secret");
  if (!ObjectBody(in)) return BadRequest("body must be a JSON object");
  auto value = Text(in, "value");
  if (!value) return BadRequest("value is required");
  v->value = *value;
  return Json(200, json::Obj({{"secret", SecretJSON(*v)}}));
}

Answer VaultDelete(State& s, const Incoming& in) {
  std::string id = Param(in, "secret");
  auto it = std::find_if(s.vault.begin(), s.vault.end(), [&](const FakeVaultSecret& v) { return v.id == id; });
  if (it == s.vault.end()) return NotFound("no such secret");
  s.vault.erase(it);
  // Success has an empty body, so a client must not try to parse it. Deleting the same secret
  // again gives 404.
  return Answer{204, "", "application/json", {}, 0};
}

// --- custom data: answers in the service's own key order, with number
// literals a client must keep as they are ----------------------------------------------

Answer DataStatus(const State& s) {
  // Written as text because a JSON value built from numbers might not keep literals such as 0.50.
  std::string dbs;
  for (const auto& [name, tables] : s.data) {
    if (!dbs.empty()) dbs += ",";
    dbs += R"({"tables":)" + std::to_string(tables.size()) + R"(,"name":)" + Q(name) + R"(,"sizeMb":0.50})";
  }
  // These literals change if a client reads them as numbers and writes them back: 1e4 may become
  // 10000, -0.0 may lose its sign, and 12345678901234567890 is above the int64_t maximum of
  // 9223372036854775807. The keys are out of alphabetical order, so sorting them shows as well.
  return Raw(R"({"zeta":true,"databases":[)" + dbs +
             R"(],"limits":{"maxRows":1e4,"big":12345678901234567890},"alpha":-0.0})");
}

using Tables = std::map<std::string, std::vector<json::Value>>;

Tables* FindDatabase(State& s, const Incoming& in) {
  auto it = s.data.find(Param(in, "db"));
  // The pointer leads into the state, so DataInsert changes the stored rows through it.
  return it == s.data.end() ? nullptr : &it->second;
}

Answer DataDescribe(State& s, const Incoming& in) {
  // Checked before the database, so a missing format is 400 even for an unknown name.
  if (in.req.get_param_value("format") != "json") return BadRequest("format must be json");
  Tables* db = FindDatabase(s, in);
  if (db == nullptr) return NotFound("no such database");
  std::string tables;
  for (const auto& [name, rows] : *db) {
    if (!tables.empty()) tables += ",";
    tables += R"({"rowCount":)" + std::to_string(rows.size()) + R"(,"name":)" + Q(name) + "}";
  }
  return Raw(R"({"tables":[)" + tables + R"(],"name":)" + Q(Param(in, "db")) + R"(,"version":1.0})");
}

Answer DataQuery(State& s, const Incoming& in) {
  // The database must exist, but the SQL is not run and the rows are always empty.
  if (FindDatabase(s, in) == nullptr) return NotFound("no such database");
  if (!ObjectBody(in)) return BadRequest("body must be a JSON object");
  auto sql = Text(in, "sql");
  if (!sql || sql->empty()) return BadRequest("sql is required");
  const json::Value* params = in.body.Find("params");
  if (params != nullptr && !params->IsArray()) return BadRequest("params must be a list");
  const json::Value* limit = in.body.Find("limit");
  // The order matters: AsInt is dereferenced only after it is known to hold a value. A fraction,
  // zero or a negative number is refused.
  if (limit != nullptr && (!limit->IsNumber() || !limit->AsInt() || *limit->AsInt() <= 0)) {
    return BadRequest("limit must be a positive integer");
  }
  // The answer echoes what was asked, so callers can see what they sent.
  return Raw(R"({"rows":[],"sql":)" + Q(*sql) + R"(,"params":)" + (params ? json::Write(*params) : "[]") +
             R"(,"limit":)" + (limit ? std::string(limit->Text()) : "null") + R"(,"elapsedMs":0.10})");
}

Answer DataRows(State& s, const Incoming& in) {
  Tables* db = FindDatabase(s, in);
  if (db == nullptr) return NotFound("no such database");
  auto table = db->find(Param(in, "table"));
  if (table == db->end()) return NotFound("no such table");
  auto limit = IntParam(in, "limit");
  if (limit && *limit <= 0) return BadRequest("limit must be a positive integer");
  // A limit above the row count is cut to it, which keeps the range below inside the vector. With
  // three rows and a limit of 2, two rows are returned while total stays 3.
  size_t n = std::min(table->second.size(), limit ? static_cast<size_t>(*limit) : table->second.size());
  json::Value rows = json::Value::Array(std::vector<json::Value>(table->second.begin(), table->second.begin() + n));
  return Raw(R"({"total":)" + std::to_string(table->second.size()) + R"(,"rows":)" + json::Write(rows) +
             R"(,"table":)" + Q(table->first) + "}");
}

Answer DataInsert(State& s, const Incoming& in) {
  Tables* db = FindDatabase(s, in);
  if (db == nullptr) return NotFound("no such database");
  auto table = db->find(Param(in, "table"));
  if (table == db->end()) return NotFound("no such table");
  if (!ObjectBody(in)) return BadRequest("body must be a JSON object");
  const json::Value* rows = in.body.Find("rows");
  if (rows == nullptr || !rows->IsArray() || rows->Items().empty()) return BadRequest("rows must be a non-empty list");
  // All rows are checked before the first is stored, so a bad row leaves the table as it was.
  for (const auto& row : rows->Items()) {
    if (!row.IsObject()) return BadRequest("every row must be an object");
  }
  const json::Value* returning = in.body.Find("returning");
  for (const auto& row : rows->Items()) table->second.push_back(row);
  std::string out = R"({"inserted":)" + std::to_string(rows->Items().size());
  // Sends back the rows of this request, not the whole table, and only when returning is true.
  if (returning != nullptr && returning->AsBool()) out += R"(,"rows":)" + json::Write(*rows);
  return Raw(out + "}");
}

// --- personas and threads ---------------------------------------------------------------

const FakePersona* FindPersona(const State& s, const std::string& id) {
  for (const auto& p : s.personas) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

Answer Personas(const State& s) {
  json::Value list = json::Value::Array();
  for (const auto& p : s.personas) {
    list.Push(json::Obj({{"id", Str(p.id)},
                      {"handle", Str(p.handle)},
                      {"displayName", Str(p.displayName)},
                      {"about", Str(p.about)},
                      {"owner", json::Obj({{"name", Str(p.ownerName)}})}}));
  }
  return Json(200, json::Obj({{"personas", list}}));
}

Answer OpenDM(State& s, const Incoming& in) {
  if (!ObjectBody(in)) return BadRequest("body must be a JSON object");
  const FakePersona* p = FindPersona(s, Param(in, "persona"));
  if (p == nullptr) return NotFound("no such persona");
  std::string id = "dm_" + p->id;
  // Opening a thread that already exists keeps its messages. The id is the persona's with a
  // prefix, which QueueReply removes again to find the persona.
  s.conversations.try_emplace(id);
  return Json(200, json::Obj({{"conversation", json::Obj({{"id", Str(id)}, {"kind", Str("dm")}})}}));
}

json::Value MessageJSON(const State& s, const FakeMessage& m) {
  json::Value author = json::Value::Null(), bot = json::Value::Null();
  // A message with no persona id, or with one that matches no listed persona, is shown as written
  // by the person. One of author and bot is filled and the other is null.
  if (const FakePersona* p = m.personaId.empty() ? nullptr : FindPersona(s, m.personaId)) {
    bot = json::Obj({{"personaId", Str(p->id)}, {"handle", Str(p->handle)}, {"displayName", Str(p->displayName)}});
  } else {
    author = json::Obj({{"id", Str(kUserId)}, {"name", Str(kUserName)}});
  }
  return json::Obj({{"id", Str(m.id)},
                 {"seq", json::Value::Int(m.seq)},
                 {"body", Str(m.deleted ? "" : m.body)},
                 {"createdAt", Str(m.createdAt)},
                 {"editedAt", json::Value::Null()},
                 {"deletedAt", m.deleted ? Str(m.createdAt) : json::Value::Null()},
                 {"viaApiKey", json::Value::Bool(m.personaId.empty())},
                 {"clientMsgId", Str(m.clientMsgId)},
                 {"author", author},
                 {"bot", bot}});
}

// Gives the message the thread's next sequence number, an id and a time.
void Append(State& s, std::vector<FakeMessage>& thread, FakeMessage& m) {
  // Numbers grow by one within a thread and start at 1, and Messages relies on that order for its
  // after parameter. The caller's message is filled in too, so SendMessage can answer with the id
  // and number it received.
  m.seq = thread.empty() ? 1 : thread.back().seq + 1;
  m.id = s.NewId("msg_");
  m.createdAt = Now();
  thread.push_back(m);
}

// The persona of a direct thread answers the person's message, if it does.
void QueueReply(State& s, const std::string& conversation, const std::string& text) {
  constexpr std::string_view kPrefix = "dm_";
  // Only direct threads are answered, because the persona is taken from the conversation id.
  if (!conversation.starts_with(kPrefix)) return;
  std::string persona = conversation.substr(kPrefix.size());
  auto rule = s.replies.find(persona);
  // A persona with no rule, or with an empty one, stays silent. Tests use this to see how a client
  // waits.
  if (rule == s.replies.end() || !rule->second) return;
  const FakeReply& r = *rule->second;
  FakeMessage reply;
  reply.body = r.body.empty() ? "Got it: " + text : r.body;
  // Each block goes in its own fenced section after a blank line, below the reply's text.
  for (const auto& block : r.runBlocks) reply.body += "\n\n```havelo-run\n" + block + "\n```";
  // Stands for the person writing from somewhere else: the message has no persona, and its fresh
  // client id differs from those that the client under test sent itself. Otherwise the author is
  // the named persona, or the thread's own when none is named.
  if (r.author == "user") {
    reply.clientMsgId = s.NewId("elsewhere_");
  } else {
    reply.personaId = r.author.empty() ? persona : r.author;
  }
  reply.deleted = r.deleted;
  // Nothing is sent here. The reply waits in the queue until a request arrives at or after this
  // time.
  auto due = std::chrono::steady_clock::now() + r.delay;
  s.pending.push_back(State::PendingReply{conversation, due, reply});
  for (const auto& body : r.more) {
    // Each further message comes one delay after the one before: with a delay of 100 ms and two
    // further bodies, they are due at 100, 200 and 300 ms. They keep the first reply's author and
    // deleted flag but replace its body, run blocks included.
    due += r.delay;
    reply.body = body;
    s.pending.push_back(State::PendingReply{conversation, due, reply});
  }
}

Answer SendMessage(State& s, const Incoming& in) {
  auto conv = s.conversations.find(Param(in, "conversation"));
  if (conv == s.conversations.end()) return NotFound("no such conversation");
  if (!ObjectBody(in)) return BadRequest("body must be a JSON object");
  auto body = Text(in, "body");
  auto clientMsgId = Text(in, "clientMsgId");
  if (!body || body->empty()) return BadRequest("body is required");
  if (!clientMsgId || clientMsgId->empty()) return BadRequest("clientMsgId is required");
  // A repeated send is the same message, not a second one.
  for (const auto& m : conv->second) {
    // Only the person's own messages are compared. The repeat gets the stored message with 200
    // instead of 201, even if its body differs, and no second reply is queued.
    if (m.personaId.empty() && m.clientMsgId == *clientMsgId) {
      return Json(200, json::Obj({{"message", MessageJSON(s, m)}}));
    }
  }
  FakeMessage m;
  m.body = *body;
  m.clientMsgId = *clientMsgId;
  // Fills in the id, number and time that the answer below returns, so it has to come before
  // MessageJSON is called.
  Append(s, conv->second, m);
  QueueReply(s, conv->first, m.body);
  return Json(201, json::Obj({{"message", MessageJSON(s, m)}}));
}

Answer Messages(const State& s, const Incoming& in) {
  auto conv = s.conversations.find(Param(in, "conversation"));
  if (conv == s.conversations.end()) return NotFound("no such conversation");
  auto after = IntParam(in, "after");
  auto limit = IntParam(in, "limit");
  // Malformed numbers arrive as -1 and are caught here. An after of 0 is valid and starts from the
  // first message, while a limit of 0 is refused.
  if ((after && *after < 0) || (limit && *limit <= 0)) return BadRequest("after and limit must be decimal numbers");
  // The page is 50 messages by default and 100 at most. In a thread of 120, after=0 returns
  // numbers 1 to 50, and a client goes on with after=50; with no after, the loop starts at index
  // 70 and returns 71 to 120.
  size_t n = static_cast<size_t>(std::min<int64_t>(limit.value_or(50), 100));
  const auto& all = conv->second;
  std::vector<const FakeMessage*> picked;
  if (after) {
    for (const auto& m : all) {
      if (m.seq > *after && picked.size() < n) picked.push_back(&m);
    }
  } else {
    // Without a lower bound: the most recent messages, oldest first.
    for (size_t i = all.size() > n ? all.size() - n : 0; i < all.size(); ++i) picked.push_back(&all[i]);
  }
  json::Value list = json::Value::Array();
  for (const FakeMessage* m : picked) list.Push(MessageJSON(s, *m));
  return Json(200, json::Obj({{"messages", list}}));
}

// --- tickets, follow-ups and hand-offs -----------------------------------------------------

json::Value IssueJSON(const FakeIssue& i) {
  return json::Obj({{"id", Str(i.id)},
                 {"number", json::Value::Int(i.number)},
                 {"title", Str(i.title)},
                 {"status", Str(i.status)},
                 {"projectId", Str(i.projectId)},
                 {"description", Str(i.description)}});
}

// Folds ASCII letters only. Other bytes stay as they are, so UTF-8 text is not damaged, but
// accented letters match only in the same case.
std::string LowerText(std::string s) {
  for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return s;
}

Answer SearchIssues(const State& s, const Incoming& in) {
  auto limit = IntParam(in, "limit");
  // Unlike in the other routes, the limit must be given. A malformed one arrives as -1 and gets
  // the same message.
  if (!limit || *limit < 0) return BadRequest("limit is required");
  // Zero asks for the default of 20, not for an empty list.
  size_t n = *limit == 0 ? 20 : static_cast<size_t>(*limit);
  std::string search = LowerText(in.req.get_param_value("search"));
  json::Value list = json::Value::Array();
  for (const auto& i : s.issues) {
    if (list.Items().size() >= n) break;
    // Matches any part of the title, ignoring ASCII case. An empty or missing search matches every
    // issue, and the description is not searched.
    if (search.empty() || LowerText(i.title).find(search) != std::string::npos) list.Push(IssueJSON(i));
  }
  return Json(200, json::Obj({{"issues", list}}));
}

const FakeIssue* FindIssue(const State& s, const std::string& id) {
  for (const auto& i : s.issues) {
    if (i.id == id) return &i;
  }
  return nullptr;
}

Answer GetIssue(const State& s, const Incoming& in) {
  const FakeIssue* i = FindIssue(s, Param(in, "issue"));
  if (i == nullptr) return NotFound("no such issue");
  return Json(200, json::Obj({{"issue", IssueJSON(*i)}}));
}

Answer CommentIssue(State& s, const Incoming& in) {
  const FakeIssue* i = FindIssue(s, Param(in, "issue"));
  if (i == nullptr) return NotFound("no such issue");
  if (!ObjectBody(in)) return BadRequest("body must be a JSON object");
  auto body = Text(in, "body");
  if (!body || body->empty()) return BadRequest("body is required");
  // Comments are kept apart from the issue, under its id, for tests to read. The list is created
  // by the first comment.
  s.comments[i->id].push_back(*body);
  return Json(201, json::Obj({{"comment", json::Obj({{"id", Str(s.NewId("cmt_"))}, {"body", Str(*body)}})}}));
}

Answer Feature(FeatureMode mode, const Incoming& in, std::string_view feature, std::string body) {
  // Checked before the mode, so a wrong query is 400 even when the feature is off. Off looks like
  // a missing route to the client (404), while Forbidden says that the feature exists but this
  // caller may not use it (403).
  if (in.req.get_param_value("state") != "open") return BadRequest("state must be open");
  if (mode == FeatureMode::Off) return NotFound(std::string(feature) + " is not enabled for this organization");
  if (mode == FeatureMode::Forbidden) return Fail(403, "forbidden", "only an org admin signed in on the web");
  return Raw(std::move(body));
}

// --- the outside routes of gcp: references --------------------------------------------------

Answer SecretAccess(const State& s, const Incoming& in) {
  // Rebuilds the full resource name, which is the key of the stored secrets. The version is
  // compared as text, so an alias such as latest is found only if a secret is stored under that
  // very name.
  std::string base = "projects/" + Param(in, "project") + "/secrets/" + Param(in, "secret") + "/versions/";
  auto it = s.gcpSecrets.find(base + Param(in, "version"));
  if (it == s.gcpSecrets.end()) return Fail(404, "NOT_FOUND", "secret version not found");
  return Json(200, json::Obj({{"name", Str(it->first)},
                           {"payload", json::Obj({{"data", Str(crypto::Base64Encode(it->second))}})}}));
}

// Moves the replies whose time has come into their threads.
void DeliverReplies(State& s) {
  auto now = std::chrono::steady_clock::now();
  // The stable sort keeps replies with the same due time in the order they were queued. With a
  // delay of zero, a reply and its further messages share one due time and would otherwise be free
  // to swap.
  std::stable_sort(s.pending.begin(), s.pending.end(),
                   [](const State::PendingReply& a, const State::PendingReply& b) { return a.due < b.due; });
  auto due = s.pending.begin();
  // After sorting, the replies that are due form the front of the queue, so the loop stops at the
  // first one still waiting. Numbers and times are given here, on delivery, so a message that the
  // person sends before then gets the lower number.
  for (; due != s.pending.end() && due->due <= now; ++due) Append(s, s.conversations[due->conversation], due->message);
  s.pending.erase(s.pending.begin(), due);
}

}  // namespace

Answer Serve(State& s, const Incoming& in) {
  // There is no background thread, so replies are delivered when the next request arrives,
  // whatever its route. Doing it first lets that same request already see them.
  DeliverReplies(s);
  const std::string& r = in.route;
  // Covers every route with an organization in its path, so the handlers below need not check it
  // again.
  if (in.params.count("org") != 0 && in.params.at("org") != s.options.orgId) return NotFound("no such organization");
  if (r == "Me") return Me(s);
  if (r == "PersonaMe") return PersonaMe(s, in);
  if (r == "PairStart" || r == "PairPoll") {
    // The handlers for pairing read the device flow without checking that it is there, so they
    // must not be reached without it.
    if (!s.device) return NotFound("device sign-in is not offered here");
    return r == "PairStart" ? PairStart(s, in) : PairPoll(s, in);
  }
  if (r == "VaultEnv" || r == "VaultEnvReveal" || r == "VaultEnvExternalAuthorize") {
    // One switch turns off all three routes, before their bodies are looked at, so a refused call
    // is not recorded.
    if (!s.vaultEnvOn) return VaultEnvOff();
    if (r == "VaultEnv") return Json(200, EnvView(s));
    return r == "VaultEnvReveal" ? Reveal(s, in) : Authorize(s, in);
  }
  if (r == "VaultList") return VaultList(s, in);
  if (r == "VaultCreate") return VaultCreate(s, in);
  if (r == "VaultRotate") return VaultRotate(s, in);
  if (r == "VaultDelete") return VaultDelete(s, in);
  if (r == "DataStatus") return DataStatus(s);
  if (r == "DataDescribe") return DataDescribe(s, in);
  if (r == "DataQuery") return DataQuery(s, in);
  if (r == "DataRows") return DataRows(s, in);
  if (r == "DataInsert") return DataInsert(s, in);
  if (r == "Personas") return Personas(s);
  if (r == "OpenPersonaDM") return OpenDM(s, in);
  if (r == "SendMessage") return SendMessage(s, in);
  if (r == "Messages") return Messages(s, in);
  if (r == "SearchIssues") return SearchIssues(s, in);
  if (r == "GetIssue") return GetIssue(s, in);
  if (r == "CommentIssue") return CommentIssue(s, in);
  if (r == "Followups") {
    return Feature(s.followups, in, "agent follow-ups",
                   R"({"followups":[{"title":"Check the nightly build","id":"fu_1","dueAt":null,"priority":2.0}],"count":1})");
  }
  if (r == "OpenHandoffs") {
    return Feature(s.handoffs, in, "browser hand-off",
                   R"({"handoffs":[{"person":"Test User","id":"ho_1","openedAt":"2026-01-02T03:04:05Z"}],"count":1})");
  }
  if (r == "SecretAccess") return SecretAccess(s, in);
  if (r == "MetadataToken") {
    return Json(200, json::Obj({{"access_token", Str(s.options.gcpToken)},
                             {"expires_in", json::Value::Int(3599)},
                             {"token_type", Str("Bearer")}}));
  }
  // Reached when the route's name matches none of the above, so a new route needs its own line
  // here.
  return NotFound("no such route");
}

}  // namespace hv::testing::clientapi
