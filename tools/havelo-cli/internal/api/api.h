// The terminal client's one way to the service's client API: a small
// HTTPS JSON client with a bearer token, bounded retries, hand-followed
// redirects, a body limit and the two error kinds every caller tests
// (ServiceError for an answer that is not a success, NetworkError for a
// request that got no usable answer). The endpoints are the methods
// declared below; their records are in records.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/http/http.h"
#include "base/json/json.h"
#include "base/json/record.h"
#include "base/rt/context.h"
#include "tools/havelo-cli/internal/api/records.h"

namespace hv::cli::api {

// The payload of an error for an answer of the service that is not a
// success (hv::As<ServiceError>(err)). The error reads "%s (%d %s)" of
// Message, Status and Code, or "%s (%d)" when Code is empty.
struct ServiceError {
  int Status = 0;  // NOLINT(readability-identifier-naming)
  // The service's stable lower-case code; may be empty.
  std::string Code;  // NOLINT(readability-identifier-naming)
  // The service's sentence, or the status's reason phrase when it gave none.
  std::string Message;  // NOLINT(readability-identifier-naming)
  // The raw JSON of the error's details; empty when absent (may be "null").
  std::string Details;  // NOLINT(readability-identifier-naming)
  // From an integer Retry-After header; zero when there is none.
  std::chrono::seconds RetryAfter{0};  // NOLINT(readability-identifier-naming)

  std::string Text() const;
};

// The error carrying `e`, for answers of the service and for conditions
// the command line reports in the service's form ("not_signed_in" 401, ...).
Error MakeError(ServiceError e);
Error MakeError(int status, std::string code, std::string message);

// The payload that marks a request that got no usable answer (connection,
// TLS, time-out, ended context, a failure while reading the answer). The
// error reads "network error: " + its cause's text and wraps the cause.
struct NetworkError {};

// The Code of the first ServiceError in the chain, else "".
std::string Code(const Error& err);
// Whether the chain holds a ServiceError with this status.
bool IsStatus(const Error& err, int status);

// The standard reason phrase of an HTTP status ("Not Found"); "" for a
// status without one.
std::string_view StatusText(int status);

// Query parameters; encoded with the names in sorted order.
using Query = std::map<std::string, std::string>;

// One request of Do.
struct Call {
  std::string method = "GET";
  // Begins with "/v1/"; parameters already escaped.
  std::string path;
  Query query;
  // Encoded once as compact JSON with every object's keys sorted.
  std::optional<json::Value> body;
  // Allows repeats for a method other than GET.
  bool retryUnsafe = false;
};

// The answer to one request; the body after the 32 MiB cut.
using Decoder = std::function<Status(std::string_view body)>;

class Client {
 public:
  // Trailing "/" characters are removed from baseURL; an empty token means
  // no credential.
  Client(std::string_view baseURL, std::string token);
  Client(Client&&) noexcept = default;
  Client& operator=(Client&&) noexcept = default;

  // The service's base URL without trailing "/".
  std::string BaseURL;  // NOLINT(readability-identifier-naming)
  // 90 seconds for a whole request, answer body included.
  http::Client HTTP;  // NOLINT(readability-identifier-naming)
  // How many times a request may be repeated; 0 means 2.
  int MaxRetries = 0;  // NOLINT(readability-identifier-naming)
  // The pause before a repeat; when absent, a timer that also ends when
  // the request's context does.
  std::function<void(std::chrono::nanoseconds)> Sleep;  // NOLINT(readability-identifier-naming)

  bool HasToken() const { return !token_.empty(); }
  // The bearer token, so that text sent elsewhere can be kept free of it
  // (masking, the chat's guard); never for display.
  const std::string& Token() const { return token_; }
  // "api.Client{<base URL>}": never the token.
  std::string String() const;

  // Sends the request, repeating it as allowed, and decodes a success into
  // `out` (any JSON record, json::Raw for raw JSON, or nullptr for none)
  // leniently. A 204 or an empty body leaves `out` as it was.
  template <class T>
  Status Do(const rt::ContextPtr& ctx, const Call& call, T* out) const {
    if (out == nullptr) return Exchange(ctx, call, nullptr);
    return Exchange(ctx, call, [out](std::string_view body) { return json::DecodeInto(body, *out); });
  }
  Status Do(const rt::ContextPtr& ctx, const Call& call) const { return Exchange(ctx, call, nullptr); }
  // GET with a query, no body.
  template <class T>
  Status Get(const rt::ContextPtr& ctx, std::string path, Query query, T* out) const {
    return Do(ctx, Call{"GET", std::move(path), std::move(query), std::nullopt, false}, out);
  }
  // POST with a body, no query, no repeats.
  template <class T>
  Status Post(const rt::ContextPtr& ctx, std::string path, json::Value body, T* out) const {
    return Do(ctx, Call{"POST", std::move(path), {}, std::move(body), false}, out);
  }

  // --- identity and sign-in ---
  Result<api::Me> Me(const rt::ContextPtr& ctx) const;
  Result<api::PersonaMe> PersonaMe(const rt::ContextPtr& ctx) const;
  // Sent by a client made without a token.
  Result<api::PairStart> PairStart(const rt::ContextPtr& ctx, std::string_view clientName) const;
  Result<api::PairPoll> PairPoll(const rt::ContextPtr& ctx, std::string_view deviceCode) const;

  // --- vault ---
  Result<VaultEnvView> VaultEnv(const rt::ContextPtr& ctx, std::string_view org) const;
  // commandDigest is left out of the request when empty.
  Result<std::vector<NamedValue>> VaultEnvReveal(const rt::ContextPtr& ctx, std::string_view org,
                                                 const std::vector<std::string>& names, std::string_view purpose,
                                                 std::string_view commandDigest) const;
  Status VaultEnvExternalAuthorize(const rt::ContextPtr& ctx, std::string_view org,
                                   const std::vector<std::string>& refs, std::string_view purpose,
                                   std::string_view commandDigest) const;
  Result<std::vector<VaultSecret>> VaultList(const rt::ContextPtr& ctx, std::string_view org) const;
  struct NewSecret {
    std::string org;
    std::string name;
    std::string kind;
    std::string description;  // left out when empty
    std::string value;
  };
  Status VaultCreate(const rt::ContextPtr& ctx, const NewSecret& secret) const;
  Status VaultRotate(const rt::ContextPtr& ctx, std::string_view secretId, std::string_view value) const;
  Status VaultDelete(const rt::ContextPtr& ctx, std::string_view secretId) const;

  // --- custom data; answers are the service's bytes as they came ---
  Result<json::Raw> DataStatus(const rt::ContextPtr& ctx, std::string_view org) const;
  Result<json::Raw> DataDescribe(const rt::ContextPtr& ctx, std::string_view org, std::string_view db) const;
  struct DataQueryRequest {
    std::string org;
    std::string db;
    std::string sql;
    std::vector<json::Value> params;  // sent when there is at least one
    int64_t limit = 0;                // sent when greater than 0
  };
  Result<json::Raw> DataQuery(const rt::ContextPtr& ctx, const DataQueryRequest& req) const;
  Result<json::Raw> DataRows(const rt::ContextPtr& ctx, std::string_view org, std::string_view db,
                             std::string_view table, int64_t limit) const;
  Result<json::Raw> DataInsert(const rt::ContextPtr& ctx, std::string_view org, std::string_view db,
                               std::string_view table, const std::vector<json::Value>& rows) const;

  // --- chat with personas ---
  Result<std::vector<Persona>> Personas(const rt::ContextPtr& ctx, std::string_view org) const;
  // The id of the direct conversation with the persona; repeated like a GET.
  Result<std::string> OpenPersonaDM(const rt::ContextPtr& ctx, std::string_view org,
                                    std::string_view personaId) const;
  // Repeated like a GET; every attempt carries the same clientMsgId.
  Result<Message> SendMessage(const rt::ContextPtr& ctx, std::string_view conversationId, std::string_view body,
                              std::string_view clientMsgId) const;
  // after and limit are sent only when greater than 0.
  Result<std::vector<Message>> Messages(const rt::ContextPtr& ctx, std::string_view conversationId, int64_t after,
                                        int64_t limit) const;

  // --- tickets, follow-ups and hand-offs ---
  // limit is always sent; search only when non-empty.
  Result<std::vector<Issue>> SearchIssues(const rt::ContextPtr& ctx, std::string_view org, std::string_view search,
                                          int64_t limit) const;
  Result<Issue> GetIssue(const rt::ContextPtr& ctx, std::string_view issueId) const;
  Status CommentIssue(const rt::ContextPtr& ctx, std::string_view issueId, std::string_view body) const;
  Result<json::Raw> Followups(const rt::ContextPtr& ctx, std::string_view org) const;
  Result<json::Raw> OpenHandoffs(const rt::ContextPtr& ctx, std::string_view org) const;

 private:
  Status Exchange(const rt::ContextPtr& ctx, const Call& call, const Decoder& decode) const;
  // The answer's body as it is, JSON or not.
  Result<json::Raw> DataCall(const rt::ContextPtr& ctx, const Call& call) const;

  std::string token_;
};

// The HTTP client settings of New: 90 s per whole request. Tests add a CA.
http::ClientOptions DefaultHTTPOptions();

// A client for baseURL with that token (empty: none).
inline Client New(std::string_view baseURL, std::string token) { return Client(baseURL, std::move(token)); }

}  // namespace hv::cli::api
