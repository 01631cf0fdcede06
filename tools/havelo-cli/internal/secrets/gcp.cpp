// Reading gcp: references from Google Cloud Secret Manager, and the
// access token it needs.
#include <re2/re2.h>

#include "base/crypto/crypto.h"
#include "base/fmt/fmt.h"
#include "base/http/http.h"
#include "base/json/record.h"
#include "base/proc/proc.h"
#include "base/text/text.h"
#include "tools/havelo-cli/internal/secrets/secrets.h"

namespace hv::cli::secrets {
namespace {

using namespace std::chrono_literals;

constexpr auto kRequestLimit = 30s;
// Much shorter than the request limit: outside Google Cloud the metadata host may never answer,
// and this bounds the delay before gcloud is tried.
constexpr auto kMetadataLimit = 800ms;
constexpr size_t kMaxSecretAnswer = size_t{1} << 20;
constexpr size_t kMaxMetadataAnswer = size_t{64} << 10;
constexpr std::string_view kTokenPath = "/computeMetadata/v1/instance/service-accounts/default/token";

struct Payload {
  std::string data;
  static constexpr auto JsonFields() { return json::Fields(json::F("data", &Payload::data)); }
};
// The answer nests the value, as in {"payload": {"data": "aGk="}}, where the data is base64 for
// "hi".
struct AccessAnswer {
  Payload payload;
  static constexpr auto JsonFields() { return json::Fields(json::F("payload", &AccessAnswer::payload)); }
};
struct TokenAnswer {
  std::string access_token;  // NOLINT(readability-identifier-naming)
  static constexpr auto JsonFields() {
    return json::Fields(json::F("access_token", &TokenAnswer::access_token));
  }
};

// An empty token must return early, as it would match at every position and the loop would never
// end. The search resumes 10 bytes on, the length of "[redacted]", so inserted text is not
// searched again: with token "abc", "x abc y" becomes "x [redacted] y" and the search goes on at
// index 12.
std::string Redacted(std::string text, std::string_view token) {
  if (token.empty()) return text;
  for (size_t at = text.find(token); at != std::string::npos; at = text.find(token, at + 10)) {
    text.replace(at, token.size(), "[redacted]");
  }
  return text;
}

// Every failure gives nullopt, not an error, so that defaultGCPToken can go on to its next source.
std::optional<std::string> MetadataToken(const rt::ContextPtr& ctx, const http::Client& client,
                                         std::string_view host) {
  auto [sub, cancel] = rt::WithTimeout(ctx, kMetadataLimit);
  http::Request req;
  req.url = "http://" + std::string(host) + std::string(kTokenPath);
  // The metadata server refuses requests that lack this header.
  req.headers.push_back({"Metadata-Flavor", "Google"});
  auto resp = client.Do(sub, req, http::DoOptions{.bodyLimit = kMaxMetadataAnswer});
  cancel();
  if (!resp || resp->status != 200) return std::nullopt;
  std::string_view body = resp->body;
  // An object cut short here fails to decode and so counts as no token.
  if (body.size() > kMaxMetadataAnswer) body = body.substr(0, kMaxMetadataAnswer);
  auto answer = json::Decode<TokenAnswer>(body);
  if (!answer || answer->access_token.empty()) return std::nullopt;
  return answer->access_token;
}

std::optional<std::string> GCloudToken(const rt::ContextPtr& ctx, const EnvGetter& getenv) {
  auto path = proc::LookPathIn("gcloud", getenv("PATH"));
  if (!path) return std::nullopt;
  proc::Spec spec;
  spec.program = *path;
  spec.argv = {"gcloud", "auth", "print-access-token"};
  spec.inheritEnv = true;
  auto ran = proc::Run(ctx, spec, "");
  if (!ran || !ran->state.Success()) return std::nullopt;
  // The command ends its output with a newline, which must not get into the Authorization header.
  std::string token(text::TrimSpace(ran->stdOut));
  if (token.empty()) return std::nullopt;
  return token;
}

}  // namespace

// The first source that yields a token wins: the variable, which needs no request, then the
// metadata server, then gcloud. Tokens are not tried out here, so an expired one in the variable
// is still returned and the later sources are not asked.
Result<std::string> defaultGCPToken(const rt::ContextPtr& ctx, const EnvGetter& getenv,
                                    const http::Client& client, std::string_view metadataHost) {
  std::string fromEnv(text::TrimSpace(getenv("GOOGLE_OAUTH_ACCESS_TOKEN")));
  if (!fromEnv.empty()) return fromEnv;
  if (auto t = MetadataToken(ctx, client, metadataHost)) return *t;
  if (auto t = GCloudToken(ctx, getenv)) return *t;
  return ErrNoGCPCredentials;
}

// Token stays unset, so Read takes its token from defaultGCPToken until a caller sets one.
std::shared_ptr<GCP> NewGCP(std::string_view endpoint, EnvGetter getenv) {
  auto g = std::make_shared<GCP>();
  g->Endpoint = std::string(endpoint);
  g->MetadataHost = std::string(kMetadataHost);
  g->HTTP = std::make_shared<http::Client>(http::ClientOptions{.timeout = kRequestLimit});
  g->Getenv = std::move(getenv);
  return g;
}

Result<std::string> GCP::Read(const rt::ContextPtr& ctx, std::string_view reference) const {
  // The groups admit no slash, percent sign or question mark, so they can go into the URL
  // unescaped. A project has 6 to 30 characters (1 + 4 to 28 + 1), and a numeric version has no
  // leading zero.
  static const RE2 kGrammar(
      R"(^gcp:projects/([a-z][a-z0-9-]{4,28}[a-z0-9])/secrets/([A-Za-z0-9_-]{1,255})(?:/versions/(latest|[1-9][0-9]{0,9}))?$)");
  std::string project, id, version;
  if (!RE2::FullMatch(reference, kGrammar, &project, &id, &version)) {
    return hv::New("not a gcp:projects/<project>/secrets/<id>[/versions/<v>] reference");
  }
  if (version.empty()) version = "latest";
  std::string token = Token ? HV_TRY(Token(ctx)) : HV_TRY(defaultGCPToken(ctx, Getenv, *HTTP, MetadataHost));

  std::string_view base = Endpoint;
  while (base.ends_with('/')) base.remove_suffix(1);
  http::Request req;
  // "gcp:projects/my-proj-1/secrets/db" leads to the path
  // /projects/my-proj-1/secrets/db/versions/latest:access after the endpoint.
  req.url = Sprintf("%s/projects/%s/secrets/%s/versions/%s:access", base, project, id, version);
  req.headers.push_back({"Authorization", "Bearer " + token});
  auto resp = HTTP->Do(ctx, req, http::DoOptions{.bodyLimit = kMaxSecretAnswer});
  // The token is taken out of the message before it is wrapped, since callers may print or log the
  // error.
  if (!resp) return Errorf("Secret Manager: %w", hv::New(Redacted(resp.error().Message(), token)));
  // Only the status is reported; the body of the answer stays out of the error.
  if (resp->status != 200) return Errorf("Secret Manager answered %d", resp->status);
  std::string_view body = resp->body;
  if (body.size() > kMaxSecretAnswer) body = body.substr(0, kMaxSecretAnswer);
  auto answer = json::Decode<AccessAnswer>(body);
  if (!answer) return hv::New("Secret Manager: unreadable answer");
  auto value = crypto::Base64Decode(answer->payload.data);
  if (!value) return hv::New("Secret Manager: payload is not base64");
  // The decoded bytes are returned untrimmed, so a newline stored with the secret remains part of
  // it.
  return *value;
}

}  // namespace hv::cli::secrets
