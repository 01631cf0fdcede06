/*
 * Maps each client method to one service call under /v1 and turns the answer into a record, a
 * list, a status or raw bytes. Ids and names that go into a path pass through Seg first, while
 * query values and JSON bodies take them unescaped. Typed calls run through GetAs and PostAs, and
 * small wrapper records unpack answers that nest their payload under one key. The data methods go
 * through DataCall instead, which keeps the body as it arrived. A failed call hands its error to
 * the caller, and no method here keeps state between calls.
 */
#include "base/json/build.h"
#include "base/json/json.h"
#include "tools/havelo-cli/internal/api/api.h"

namespace hv::cli::api {
namespace {

// Escapes one path segment, so that a slash or space inside an id cannot change the path: "a/b c"
// becomes "a%2Fb%20c". Use it on single segments, since it would escape the separators of a whole
// path too.
std::string Seg(std::string_view s) { return http::PathEscape(s); }
std::string OrgPath(std::string_view org) { return "/v1/orgs/" + Seg(org); }
// Escapes org and db separately, so "a/b c" and "main" give
// /v1/orgs/a%2Fb%20c/data/databases/main.
std::string DatabasePath(std::string_view org, std::string_view db) {
  return OrgPath(org) + "/data/databases/" + Seg(db);
}
// Already ends in /messages, because sending and listing share this path and differ only in the
// HTTP method.
std::string ConversationPath(std::string_view id) { return "/v1/chat/conversations/" + Seg(id) + "/messages"; }

using json::Str;

// Keeps order and duplicates. An empty list becomes [], so its key is still sent.
json::Value Strings(const std::vector<std::string>& items) {
  std::vector<json::Value> out;
  out.reserve(items.size());
  for (const auto& s : items) out.push_back(Str(s));
  return json::Value::Array(std::move(out));
}

// Answers that are one member of an object.
struct ValuesAnswer {
  std::vector<NamedValue> values;
  static constexpr auto JsonFields() { return json::Fields(json::F("values", &ValuesAnswer::values)); }
};
struct SecretsAnswer {
  std::vector<VaultSecret> secrets;
  static constexpr auto JsonFields() { return json::Fields(json::F("secrets", &SecretsAnswer::secrets)); }
};
struct PersonasAnswer {
  std::vector<Persona> personas;
  static constexpr auto JsonFields() { return json::Fields(json::F("personas", &PersonasAnswer::personas)); }
};
struct Conversation {
  std::string id;
  static constexpr auto JsonFields() { return json::Fields(json::F("id", &Conversation::id)); }
};
// The id sits two levels down, as in {"conversation":{"id":"dm_per_vantor"}}, hence the nested
// record.
struct ConversationAnswer {
  Conversation conversation;
  static constexpr auto JsonFields() {
    return json::Fields(json::F("conversation", &ConversationAnswer::conversation));
  }
};
struct MessageAnswer {
  api::Message message;
  static constexpr auto JsonFields() { return json::Fields(json::F("message", &MessageAnswer::message)); }
};
struct MessagesAnswer {
  std::vector<api::Message> messages;
  static constexpr auto JsonFields() { return json::Fields(json::F("messages", &MessagesAnswer::messages)); }
};
struct IssuesAnswer {
  std::vector<Issue> issues;
  static constexpr auto JsonFields() { return json::Fields(json::F("issues", &IssuesAnswer::issues)); }
};
struct IssueAnswer {
  Issue issue;
  static constexpr auto JsonFields() { return json::Fields(json::F("issue", &IssueAnswer::issue)); }
};

// The pointer to out tells Get which record to decode into. Because T is value-initialised,
// members the answer leaves out keep their empty defaults.
template <class T>
Result<T> GetAs(const Client& c, const rt::ContextPtr& ctx, std::string path, Query query = {}) {
  T out{};
  HV_TRY(c.Get(ctx, std::move(path), std::move(query), &out));
  return out;
}

// The POST twin of GetAs. Methods that report only a status call Post or Do directly.
template <class T>
Result<T> PostAs(const Client& c, const rt::ContextPtr& ctx, std::string path, json::Value body) {
  T out{};
  HV_TRY(c.Post(ctx, std::move(path), std::move(body), &out));
  return out;
}

}  // namespace

// --- identity and sign-in --------------------------------------------------------

Result<api::Me> Client::Me(const rt::ContextPtr& ctx) const { return GetAs<api::Me>(*this, ctx, "/v1/me"); }

// Inside the member body the bare name PersonaMe finds the method, so the record needs its api::
// prefix.
Result<api::PersonaMe> Client::PersonaMe(const rt::ContextPtr& ctx) const {
  return GetAs<api::PersonaMe>(*this, ctx, "/v1/persona/me");
}

// Starts a device sign-in; the DeviceCode in the answer is what PairPoll takes.
Result<api::PairStart> Client::PairStart(const rt::ContextPtr& ctx, std::string_view clientName) const {
  json::Value body = json::Value::Object();
  body.Set("clientName", Str(clientName));
  return PostAs<api::PairStart>(*this, ctx, "/v1/mcp/pair/start", std::move(body));
}

// Polls once; waiting and repeating are up to the caller. An answer that carries the APIKey must
// be kept, since later polls do not hand it out again.
Result<api::PairPoll> Client::PairPoll(const rt::ContextPtr& ctx, std::string_view deviceCode) const {
  json::Value body = json::Value::Object();
  body.Set("deviceCode", Str(deviceCode));
  return PostAs<api::PairPoll>(*this, ctx, "/v1/mcp/pair/poll", std::move(body));
}

// --- vault -------------------------------------------------------------------------

Result<VaultEnvView> Client::VaultEnv(const rt::ContextPtr& ctx, std::string_view org) const {
  return GetAs<VaultEnvView>(*this, ctx, OrgPath(org) + "/vault-env");
}

// Unlike VaultEnv, which lists names, this returns the secret values. The requested names travel
// in the body, not in the URL.
Result<std::vector<NamedValue>> Client::VaultEnvReveal(const rt::ContextPtr& ctx, std::string_view org,
                                                       const std::vector<std::string>& names,
                                                       std::string_view purpose,
                                                       std::string_view commandDigest) const {
  json::Value body = json::Value::Object();
  body.Set("names", Strings(names));
  body.Set("purpose", Str(purpose));
  // An empty digest leaves the key out instead of sending an empty string, which gives a body such
  // as {"names":["TOKEN"],"purpose":"get"}.
  if (!commandDigest.empty()) body.Set("commandDigest", Str(commandDigest));
  auto answer = HV_TRY(PostAs<ValuesAnswer>(*this, ctx, OrgPath(org) + "/vault-env/reveal", std::move(body)));
  return answer.values;
}

// Reports a status only; no secret value comes back through this call. The refs go out whole,
// prefix included, such as "gcp:projects/p/secrets/s".
Status Client::VaultEnvExternalAuthorize(const rt::ContextPtr& ctx, std::string_view org,
                                         const std::vector<std::string>& refs, std::string_view purpose,
                                         std::string_view commandDigest) const {
  json::Value body = json::Value::Object();
  // Fixed here, so callers of this method cannot name another provider.
  body.Set("provider", Str("gcp"));
  body.Set("refs", Strings(refs));
  body.Set("purpose", Str(purpose));
  if (!commandDigest.empty()) body.Set("commandDigest", Str(commandDigest));
  // nullptr gives the compiler nothing to deduce the answer type from, so it is spelled out.
  return Post<json::Raw>(ctx, OrgPath(org) + "/vault-env/external/authorize", std::move(body), nullptr);
}

Result<std::vector<VaultSecret>> Client::VaultList(const rt::ContextPtr& ctx, std::string_view org) const {
  // The org goes in unescaped because the query is encoded later, to orgId=a%2Fb+c. Passing it
  // through Seg first would escape it twice.
  auto answer = HV_TRY(GetAs<SecretsAnswer>(*this, ctx, "/v1/vault/secrets", Query{{"orgId", std::string(org)}}));
  return answer.secrets;
}

// The organization is named by scopeId in the body, as plain text, and not in the path.
Status Client::VaultCreate(const rt::ContextPtr& ctx, const NewSecret& secret) const {
  json::Value body = json::Value::Object();
  body.Set("scopeType", Str("org"));
  body.Set("scopeId", Str(secret.org));
  body.Set("name", Str(secret.name));
  body.Set("kind", Str(secret.kind));
  body.Set("value", Str(secret.value));
  // Left out when empty; the other fields are sent even if they are empty.
  if (!secret.description.empty()) body.Set("description", Str(secret.description));
  return Post<json::Raw>(ctx, "/v1/vault/secrets", std::move(body), nullptr);
}

// Sends only the new value; the name, kind and description are not part of the request.
Status Client::VaultRotate(const rt::ContextPtr& ctx, std::string_view secretId, std::string_view value) const {
  json::Value body = json::Value::Object();
  body.Set("value", Str(value));
  // Call is filled by position: method, path, query, body, then a flag. The {} stands for an empty
  // query.
  return Do(ctx, Call{"PATCH", "/v1/vault/secrets/" + Seg(secretId), {}, std::move(body), false});
}

// std::nullopt means no body at all, unlike an empty object, which is sent as {}.
Status Client::VaultDelete(const rt::ContextPtr& ctx, std::string_view secretId) const {
  return Do(ctx, Call{"DELETE", "/v1/vault/secrets/" + Seg(secretId), {}, std::nullopt, false});
}

// --- custom data ---------------------------------------------------------------------

// The data answers are handed on as they came: the data command prints a
// body that is not JSON unchanged.
Result<json::Raw> Client::DataCall(const rt::ContextPtr& ctx, const Call& call) const {
  json::Raw out;
  // The view is copied because its bytes need not outlive the callback. Returning Ok whatever
  // arrives keeps a body that is not JSON from turning into an error.
  HV_TRY(Exchange(ctx, call, [&out](std::string_view body) {
    out.bytes = std::string(body);
    return Ok();
  }));
  return out;
}

Result<json::Raw> Client::DataStatus(const rt::ContextPtr& ctx, std::string_view org) const {
  return DataCall(ctx, Call{"GET", OrgPath(org) + "/data", {}, std::nullopt, false});
}

// Asks for JSON through a fixed format=json, yet the body still comes back undecoded.
Result<json::Raw> Client::DataDescribe(const rt::ContextPtr& ctx, std::string_view org, std::string_view db) const {
  return DataCall(ctx, Call{"GET", DatabasePath(org, db) + "/describe", Query{{"format", "json"}}, std::nullopt, false});
}

Result<json::Raw> Client::DataQuery(const rt::ContextPtr& ctx, const DataQueryRequest& req) const {
  json::Value body = json::Value::Object();
  // The SQL text is sent unchanged; parameter values travel beside it in params rather than being
  // written into the text.
  body.Set("sql", Str(req.sql));
  if (!req.params.empty()) body.Set("params", json::Value::Array(req.params));
  // Zero or a negative limit sends no limit key, while 5 gives "limit":5.
  if (req.limit > 0) body.Set("limit", json::Value::Int(req.limit));
  return DataCall(ctx, Call{"POST", DatabasePath(req.org, req.db) + "/query", {}, std::move(body), false});
}

Result<json::Raw> Client::DataRows(const rt::ContextPtr& ctx, std::string_view org, std::string_view db,
                                   std::string_view table, int64_t limit) const {
  Query query;
  // Same rule as in DataQuery: 3 adds ?limit=3, and 0 leaves the query empty, so the target has no
  // question mark.
  if (limit > 0) query["limit"] = std::to_string(limit);
  return DataCall(ctx, Call{"GET", DatabasePath(org, db) + "/tables/" + Seg(table) + "/rows", std::move(query),
                            std::nullopt, false});
}

// Uses the same path as DataRows, with POST in place of GET. An empty rows list is still sent, as
// [].
Result<json::Raw> Client::DataInsert(const rt::ContextPtr& ctx, std::string_view org, std::string_view db,
                                     std::string_view table, const std::vector<json::Value>& rows) const {
  json::Value body = json::Value::Object();
  body.Set("rows", json::Value::Array(rows));
  body.Set("returning", json::Value::Bool(true));
  return DataCall(ctx, Call{"POST", DatabasePath(org, db) + "/tables/" + Seg(table) + "/rows", {}, std::move(body),
                            false});
}

// --- chat with personas --------------------------------------------------------------

Result<std::vector<Persona>> Client::Personas(const rt::ContextPtr& ctx, std::string_view org) const {
  auto answer = HV_TRY(GetAs<PersonasAnswer>(*this, ctx, OrgPath(org) + "/personas"));
  return answer.personas;
}

// The id it returns is what SendMessage and Messages take as conversationId.
Result<std::string> Client::OpenPersonaDM(const rt::ContextPtr& ctx, std::string_view org,
                                          std::string_view personaId) const {
  ConversationAnswer answer;
  // The empty object puts {} in the body, where std::nullopt would send nothing.
  HV_TRY(Do(ctx, Call{"POST", OrgPath(org) + "/personas/" + Seg(personaId) + "/dm", {}, json::Value::Object(), true},
            &answer));
  return answer.conversation.id;
}

// clientMsgId is sent even when empty. The returned message carries it as ClientMsg, so a caller
// can match the answer to what it sent.
Result<Message> Client::SendMessage(const rt::ContextPtr& ctx, std::string_view conversationId,
                                    std::string_view body, std::string_view clientMsgId) const {
  json::Value request = json::Value::Object();
  request.Set("body", Str(body));
  request.Set("clientMsgId", Str(clientMsgId));
  MessageAnswer answer;
  HV_TRY(Do(ctx, Call{"POST", ConversationPath(conversationId), {}, std::move(request), true}, &answer));
  return answer.message;
}

Result<std::vector<Message>> Client::Messages(const rt::ContextPtr& ctx, std::string_view conversationId,
                                              int64_t after, int64_t limit) const {
  Query query;
  // Values of zero or below are left out, so 0 and 0 request the bare path, while 2 and 10 give
  // ?after=2&limit=10.
  if (after > 0) query["after"] = std::to_string(after);
  if (limit > 0) query["limit"] = std::to_string(limit);
  auto answer = HV_TRY(GetAs<MessagesAnswer>(*this, ctx, ConversationPath(conversationId), std::move(query)));
  return answer.messages;
}

// --- tickets, follow-ups and hand-offs -------------------------------------------------

Result<std::vector<Issue>> Client::SearchIssues(const rt::ContextPtr& ctx, std::string_view org,
                                                std::string_view search, int64_t limit) const {
  // Unlike in Messages, the limit is always sent, so 0 goes out as limit=0.
  Query query{{"limit", std::to_string(limit)}};
  // The text is stored raw and encoded with the query: "log in&" becomes search=log+in%26.
  if (!search.empty()) query["search"] = std::string(search);
  auto answer = HV_TRY(GetAs<IssuesAnswer>(*this, ctx, OrgPath(org) + "/issues", std::move(query)));
  return answer.issues;
}

// An issue is addressed by its id alone, so no organization is passed.
Result<Issue> Client::GetIssue(const rt::ContextPtr& ctx, std::string_view issueId) const {
  auto answer = HV_TRY(GetAs<IssueAnswer>(*this, ctx, "/v1/issues/" + Seg(issueId)));
  return answer.issue;
}

// Only the outcome is reported; the answer's content is not handed to the caller.
Status Client::CommentIssue(const rt::ContextPtr& ctx, std::string_view issueId, std::string_view body) const {
  json::Value request = json::Value::Object();
  request.Set("body", Str(body));
  return Post<json::Raw>(ctx, "/v1/issues/" + Seg(issueId) + "/comments", std::move(request), nullptr);
}

// Returns a raw answer too, but by way of Get with json::Raw as the type, not DataCall. The state
// filter is fixed to open.
Result<json::Raw> Client::Followups(const rt::ContextPtr& ctx, std::string_view org) const {
  return GetAs<json::Raw>(*this, ctx, OrgPath(org) + "/agent-chat/followups", Query{{"state", "open"}});
}

// Follows the pattern of Followups, with the same fixed filter on another path.
Result<json::Raw> Client::OpenHandoffs(const rt::ContextPtr& ctx, std::string_view org) const {
  return GetAs<json::Raw>(*this, ctx, OrgPath(org) + "/browser-handoffs", Query{{"state", "open"}});
}

}  // namespace hv::cli::api
