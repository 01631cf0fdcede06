// Scripting the double from a JSON document (POST /_fake/script, or the
// program's -script file). Every key is optional; unknown keys are refused.
//   {"vaultEnv": "on" | "off",
//    "followups": "on" | "forbidden" | "off", "handoffs": (the same),
//    "personas": [{"id","handle","displayName","about","owner"}],
//    "vaultSecrets": [{"id","name","kind","scopeType","scopeId","description","value",
//                      "readable","canManage"}],
//    "sets": {"<set>": ["<name>", ...]},
//    "issues": [{"id","number","title","status","projectId","description"}],
//    "gcpSecrets": {"projects/P/secrets/S/versions/V": "<value>"},
//    "deviceFlow": {"expiresIn": 600, "interval": 5, "polls": ["pending", ...],
//                   "approveAfter": -1, "personaKey": false},
//    "replies": {"<persona id>": {"delayMs": 200, "body": "", "runBlocks": ["<JSON>", ...],
//                                 "author": "" | "<persona id>" | "user", "deleted": false,
//                                 "more": ["<a further reply>", ...]}
//                                | null (the persona stays silent)},
//    "answers": [{"route": "Me", "status": 503, "code", "message", "details": <any JSON>,
//                 "retryAfter": "120", "body": "<sent as is>", "contentType",
//                 "location": "{alt}/v1/me", "bodyBytes": 0, "delayMs": 0, "times": 1}]}
#include "base/json/record.h"
#include "testing/fake-client-api/internal.h"

namespace hv::testing {
namespace {

// One entry of "answers". ApplyScript turns it into a ScriptedAnswer and queues it under its
// route.
struct AnswerDoc {
  std::string route;
  // Left at 0, the entry does not replace the answer: the request handler only waits delayMs and
  // then serves the route as usual.
  int64_t status = 0;
  std::string code;
  std::string message;
  // Kept as raw JSON text, since it may be of any type. ErrorBody parses it again when the answer
  // is built.
  json::Raw details;
  std::string retryAfter;
  // Optional, so that an empty body can be told from a missing one: "" sends no content, while a
  // missing key lets bodyBytes or the error fields decide.
  std::optional<std::string> body;
  std::string contentType = "application/json";
  std::string location;
  int64_t bodyBytes = 0;
  int64_t delayMs = 0;
  // How many requests the entry answers before the next one for the route takes over. With 0 or
  // less it is never used up and stays until ClearScripts.
  int64_t times = 1;
  static constexpr auto JsonFields() {
    return json::Fields(json::F("route", &AnswerDoc::route), json::F("status", &AnswerDoc::status),
                           json::F("code", &AnswerDoc::code), json::F("message", &AnswerDoc::message),
                           json::F("details", &AnswerDoc::details), json::F("retryAfter", &AnswerDoc::retryAfter),
                           json::F("body", &AnswerDoc::body), json::F("contentType", &AnswerDoc::contentType),
                           json::F("location", &AnswerDoc::location), json::F("bodyBytes", &AnswerDoc::bodyBytes),
                           json::F("delayMs", &AnswerDoc::delayMs), json::F("times", &AnswerDoc::times));
  }
};

struct PersonaDoc {
  std::string id, handle, displayName, about, owner;
  static constexpr auto JsonFields() {
    return json::Fields(json::F("id", &PersonaDoc::id), json::F("handle", &PersonaDoc::handle),
                           json::F("displayName", &PersonaDoc::displayName), json::F("about", &PersonaDoc::about),
                           json::F("owner", &PersonaDoc::owner));
  }
};

// The defaults describe a secret of the organization that anyone may read and manage. An empty id
// or scopeId is filled in by AddVaultSecret.
struct SecretDoc {
  std::string id, name, kind = "generic", scopeType = "org", scopeId, description, value;
  bool readable = true;
  bool canManage = true;
  static constexpr auto JsonFields() {
    return json::Fields(json::F("id", &SecretDoc::id), json::F("name", &SecretDoc::name),
                           json::F("kind", &SecretDoc::kind), json::F("scopeType", &SecretDoc::scopeType),
                           json::F("scopeId", &SecretDoc::scopeId), json::F("description", &SecretDoc::description),
                           json::F("value", &SecretDoc::value), json::F("readable", &SecretDoc::readable),
                           json::F("canManage", &SecretDoc::canManage));
  }
};

// An empty id and a number of 0 mean "choose one", which AddIssue does.
struct IssueDoc {
  std::string id;
  int64_t number = 0;
  std::string title, status = "open", projectId, description;
  static constexpr auto JsonFields() {
    return json::Fields(json::F("id", &IssueDoc::id), json::F("number", &IssueDoc::number),
                           json::F("title", &IssueDoc::title), json::F("status", &IssueDoc::status),
                           json::F("projectId", &IssueDoc::projectId),
                           json::F("description", &IssueDoc::description));
  }
};

struct DeviceFlowDoc {
  int64_t expiresIn = 600;
  int64_t interval = 5;
  std::vector<std::string> polls;
  int64_t approveAfter = -1;
  bool personaKey = false;
  static constexpr auto JsonFields() {
    return json::Fields(json::F("expiresIn", &DeviceFlowDoc::expiresIn),
                           json::F("interval", &DeviceFlowDoc::interval), json::F("polls", &DeviceFlowDoc::polls),
                           json::F("approveAfter", &DeviceFlowDoc::approveAfter),
                           json::F("personaKey", &DeviceFlowDoc::personaKey));
  }
};

// A persona given as {} gets these defaults and does answer; only null makes it silent.
struct ReplyDoc {
  int64_t delayMs = 200;
  std::string body;
  std::vector<std::string> runBlocks;
  std::string author;
  bool deleted = false;
  std::vector<std::string> more;
  static constexpr auto JsonFields() {
    return json::Fields(json::F("delayMs", &ReplyDoc::delayMs), json::F("body", &ReplyDoc::body),
                           json::F("runBlocks", &ReplyDoc::runBlocks), json::F("author", &ReplyDoc::author),
                           json::F("deleted", &ReplyDoc::deleted), json::F("more", &ReplyDoc::more));
  }
};

// The whole document. Empty strings, empty containers and an empty deviceFlow stand for keys that
// were not given, and leave the matching state as it is.
struct ScriptDoc {
  std::string vaultEnv, followups, handoffs;
  std::vector<PersonaDoc> personas;
  std::vector<SecretDoc> vaultSecrets;
  std::map<std::string, std::vector<std::string>> sets;
  std::vector<IssueDoc> issues;
  std::map<std::string, std::string> gcpSecrets;
  std::optional<DeviceFlowDoc> deviceFlow;
  // The inner optional keeps null apart from an absent persona: null overwrites an earlier reply
  // with silence, absence leaves it alone.
  std::map<std::string, std::optional<ReplyDoc>> replies;
  std::vector<AnswerDoc> answers;
  static constexpr auto JsonFields() {
    return json::Fields(json::F("vaultEnv", &ScriptDoc::vaultEnv), json::F("followups", &ScriptDoc::followups),
                           json::F("handoffs", &ScriptDoc::handoffs), json::F("personas", &ScriptDoc::personas),
                           json::F("vaultSecrets", &ScriptDoc::vaultSecrets), json::F("sets", &ScriptDoc::sets),
                           json::F("issues", &ScriptDoc::issues), json::F("gcpSecrets", &ScriptDoc::gcpSecrets),
                           json::F("deviceFlow", &ScriptDoc::deviceFlow), json::F("replies", &ScriptDoc::replies),
                           json::F("answers", &ScriptDoc::answers));
  }
};

// Has three outcomes: a mode, an empty optional for a key that was not given, and an error for an
// unknown word. The key is passed only to name it in that error.
Result<std::optional<FeatureMode>> ModeOf(const std::string& word, std::string_view key) {
  if (word.empty()) return std::optional<FeatureMode>();
  if (word == "on") return std::optional<FeatureMode>(FeatureMode::On);
  if (word == "forbidden") return std::optional<FeatureMode>(FeatureMode::Forbidden);
  if (word == "off") return std::optional<FeatureMode>(FeatureMode::Off);
  return Errorf("script: %s must be on, forbidden or off", key);
}

}  // namespace

// Works in two phases. Decoding and all checks come first, so that a refused document changes
// nothing; then the public setters apply it. Each setter takes the state's mutex itself, and
// std::mutex is not recursive, so this must not be called with the lock held. Requests served
// meanwhile can see a script that is half applied.
Status FakeClientAPI::ApplyScript(std::string_view text) {
  ScriptDoc doc = HV_TRY(json::Decode<ScriptDoc>(text, json::Strict()));
  if (!doc.vaultEnv.empty() && doc.vaultEnv != "on" && doc.vaultEnv != "off") {
    return hv::New("script: vaultEnv must be on or off");
  }
  auto followups = HV_TRY(ModeOf(doc.followups, "followups"));
  auto handoffs = HV_TRY(ModeOf(doc.handoffs, "handoffs"));
  // Only the presence of a route is checked, not its name: an answer for a name that MatchRoute
  // never yields is queued but never taken.
  for (const auto& a : doc.answers) {
    if (a.route.empty()) return hv::New("script: every answer needs a route");
  }

  if (!doc.vaultEnv.empty()) SetVaultEnv(doc.vaultEnv == "on");
  if (followups) SetFollowups(*followups);
  if (handoffs) SetHandoffs(*handoffs);
  // Personas, vault secrets and issues are appended to what is there, so applying the same script
  // twice stores them twice. The braces initialize by position, so the order must follow the
  // fields of the target struct.
  for (auto& p : doc.personas) AddPersona(FakePersona{p.id, p.handle, p.displayName, p.about, p.owner});
  for (auto& v : doc.vaultSecrets) {
    AddVaultSecret(FakeVaultSecret{v.id, v.name, v.kind, v.scopeType, v.scopeId, v.description, v.value, v.readable,
                                   v.canManage});
  }
  // Sets and GCP secrets are stored by key: a repeated name replaces the earlier value instead of
  // adding to it.
  for (auto& [name, names] : doc.sets) AddSecretSet(name, names);
  for (auto& i : doc.issues) AddIssue(FakeIssue{i.id, i.number, i.title, i.status, i.projectId, i.description});
  for (auto& [resource, value] : doc.gcpSecrets) AddGCPSecret(resource, value);
  if (doc.deviceFlow) {
    const DeviceFlowDoc& d = *doc.deviceFlow;
    // The cast is needed because braces refuse a narrowing conversion from int64_t to int. Setting
    // a flow also restarts its count of polls.
    SetDeviceFlow(FakeDeviceFlow{d.expiresIn, d.interval, d.polls, static_cast<int>(d.approveAfter), d.personaKey});
  }
  for (auto& [persona, r] : doc.replies) {
    std::optional<FakeReply> reply;
    // Without a value reply stays empty, and SetReply stores that as silence.
    if (r) {
      reply = FakeReply{std::chrono::milliseconds(r->delayMs), r->body, r->runBlocks, r->author, r->deleted, r->more};
    }
    SetReply(persona, std::move(reply));
  }
  // Entries for one route are queued in document order behind those already waiting. For example,
  // two "Me" entries with times 2 and 1 answer the first two requests and then the third.
  for (auto& a : doc.answers) {
    ScriptedAnswer s;
    s.status = static_cast<int>(a.status);
    s.code = a.code;
    s.message = a.message;
    s.details = a.details.bytes;
    s.retryAfter = a.retryAfter;
    s.body = a.body;
    s.contentType = a.contentType;
    s.location = a.location;
    // A negative size is raised to 0 before the cast, which would otherwise turn -1 into the
    // largest size_t.
    s.bodyBytes = static_cast<size_t>(std::max<int64_t>(a.bodyBytes, 0));
    s.delay = std::chrono::milliseconds(a.delayMs);
    s.times = static_cast<int>(a.times);
    Script(a.route, std::move(s));
  }
  return Ok();
}

}  // namespace hv::testing
