/*
 * Turns a Call into one HTTP request, sends it until an answer is final, and hands a success body
 * to the caller's decoder. Client::Exchange is the centre: it builds the request once, then loops
 * over attempts, with Backoff or the Retry-After header setting the pause between them. A send
 * that fails becomes a NetworkError, an answer outside 200 to 299 becomes a ServiceError through
 * detail::FromAnswer, and a body that does not decode becomes a plain "decoding ..." error of
 * neither kind. The token goes into the Authorization header and is cut out of transport error
 * texts.
 */
#include <algorithm>

#include "base/fmt/fmt.h"
#include "config/settings.h"
#include "tools/havelo-cli/internal/api/api.h"
#include "tools/havelo-cli/internal/api/internal.h"

namespace hv::cli::api {
namespace {

using namespace std::chrono_literals;

constexpr auto kRequestLimit = 90s;
constexpr auto kFirstPause = 250ms;
constexpr auto kMaxPause = 5s;
constexpr auto kMaxRetryAfter = 30s;
// Stands in for a MaxRetries of 0, so a repeatable request is sent at most three times by default.
constexpr int kDefaultRetries = 2;

std::string UserAgent() { return std::string("havelo-cli/") + settings::kVersion; }

// Every object's keys in byte order, as the service's bodies are written.
json::Value SortedKeys(json::Value v) {
  if (v.IsObject()) {
    auto& members = v.MutableMembers();
    for (auto& m : members) m.value = SortedKeys(std::move(m.value));
    // A stable sort keeps members that share a key in their given order, so the output stays the
    // same from run to run.
    std::stable_sort(members.begin(), members.end(),
                     [](const json::Member& a, const json::Member& b) { return a.key < b.key; });
  } else if (v.IsArray()) {
    for (auto& item : v.MutableItems()) item = SortedKeys(std::move(item));
  }
  return v;
}

std::string EncodeQuery(const Query& query) {
  std::string out;
  for (const auto& [name, value] : query) {
    if (!out.empty()) out.push_back('&');
    out += http::QueryEscape(name) + "=" + http::QueryEscape(value);
  }
  return out;
}

// The pause before repeat n (from 0): 250 ms doubling, at most 5 s.
std::chrono::nanoseconds Backoff(int n) {
  std::chrono::nanoseconds d = kFirstPause;
  // The loop stops at the first value of 5 s or more: n = 4 gives 4 s, n = 5 gives 8 s, which the
  // min below cuts to 5 s. A large n therefore cannot overflow.
  for (int i = 0; i < n && d < kMaxPause; ++i) d *= 2;
  return std::min<std::chrono::nanoseconds>(d, kMaxPause);
}

bool RetryableStatus(int status) { return status == 429 || status == 502 || status == 503 || status == 504; }

// An integer Retry-After of zero or more, in seconds; a date and any other
// form are ignored.
std::chrono::seconds RetryAfterOf(std::string_view value) {
  // Ten digits at most keep n far inside int64_t; the 30 s cap is applied later, by Exchange, so
  // the error still carries the full value.
  if (value.empty() || value.size() > 10) return 0s;
  int64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return 0s;
    n = n * 10 + (c - '0');
  }
  return std::chrono::seconds(n);
}

// The service's error body; every member optional.
struct ErrorDetail {
  std::string code;
  std::string message;
  json::Raw details;
  static constexpr auto JsonFields() {
    return json::Fields(json::F("code", &ErrorDetail::code), json::F("message", &ErrorDetail::message),
                           json::F("details", &ErrorDetail::details));
  }
};

struct ErrorBody {
  // Held as a plain value so that {"error":"flat"} still decodes; FromAnswer then sees that it is
  // no object and keeps the reason phrase.
  json::Value error;
  static constexpr auto JsonFields() { return json::Fields(json::F("error", &ErrorBody::error)); }
};

}  // namespace

namespace detail {

ServiceError FromAnswer(const http::Response& resp) {
  ServiceError e;
  e.Status = resp.status;
  e.Message = std::string(StatusText(resp.status));
  auto body = json::Decode<ErrorBody>(resp.body);
  if (body && body->error.IsObject()) {
    // Filled apart from e, so members read before a failure never reach the error.
    ErrorDetail detail;
    if (json::FromValue(body->error, detail, json::Lenient(), resp.body)) {
      e.Code = detail.code;
      if (!detail.message.empty()) e.Message = detail.message;
      e.Details = detail.details.bytes;
    }
  }
  e.RetryAfter = RetryAfterOf(resp.RetryAfter());
  return e;
}

}  // namespace detail

http::ClientOptions DefaultHTTPOptions() { return http::ClientOptions{.timeout = kRequestLimit}; }

Client::Client(std::string_view baseURL, std::string token)
    : HTTP(DefaultHTTPOptions()), token_(std::move(token)) {
  while (!baseURL.empty() && baseURL.back() == '/') baseURL.remove_suffix(1);
  BaseURL = std::string(baseURL);
}

std::string Client::String() const { return Sprintf("api.Client{%s}", BaseURL); }

Status Client::Exchange(const rt::ContextPtr& ctx, const Call& call, const Decoder& decode) const {
  http::Request req;
  req.method = call.method;
  req.url = BaseURL + call.path;
  if (!call.query.empty()) req.url += "?" + EncodeQuery(call.query);
  // Written once, before the loop, so that every repeat sends the same bytes.
  if (call.body) req.body = json::Write(SortedKeys(*call.body));
  // A request that cannot be built is not worth repeating.
  HV_TRY(http::ParseURL(req.url));
  if (!token_.empty()) req.headers.push_back({"Authorization", "Bearer " + token_});
  if (call.body) req.headers.push_back({"Content-Type", "application/json"});
  req.headers.push_back({"Accept", "application/json"});
  req.headers.push_back({"User-Agent", UserAgent()});

  // A negative MaxRetries turns repeats off, since attempt 0 is already not below it; 0 cannot do
  // that because it means the default.
  const int repeats = MaxRetries == 0 ? kDefaultRetries : MaxRetries;
  const bool repeatable = call.method == "GET" || call.retryUnsafe;
  auto pause = [&](std::chrono::nanoseconds d) {
    if (Sleep) {
      Sleep(d);
    } else {
      (void)ctx->WaitFor(d);
    }
  };

  for (int attempt = 0;; ++attempt) {
    const bool mayRepeat = repeatable && attempt < repeats;
    auto sent = detail::SendFollowing(ctx, HTTP, req);
    if (!sent) {
      Error cause = sent.error();
      // The token must never reach a message; the cause's own chain goes
      // with it in that case.
      if (!token_.empty() && cause.Message().find(token_) != std::string::npos) {
        std::string text = cause.Message();
        // The search resumes after the 10 characters of "[redacted]", so a token that is part of
        // that word cannot loop for ever.
        for (size_t at = text.find(token_); at != std::string::npos; at = text.find(token_, at + 10)) {
          text.replace(at, token_.size(), "[redacted]");
        }
        // The new error has no chain, so tests such as Is(err, rt::Canceled) no longer match once
        // a text was redacted.
        cause = hv::New(std::move(text));
      }
      Error err = Wrap("network error: " + cause.Message(), cause).WithPayload(NetworkError{});
      // The result of a pause is not looked at: a context that ends during one makes the next send
      // fail, and the call ends here.
      if (ctx->Done() || !mayRepeat) return err;
      pause(Backoff(attempt));
      continue;
    }
    http::Response& resp = *sent;
    const bool cut = resp.bodyOverflow || resp.body.size() > detail::kMaxBody;
    if (cut) resp.body.resize(std::min(resp.body.size(), detail::kMaxBody));

    if (resp.status >= 200 && resp.status <= 299) {
      // Comes before the check for a cut body, so a caller that wants no answer succeeds whatever
      // the size.
      if (!decode || resp.body.empty() || resp.status == 204) return Ok();
      // A raw answer would take a cut-off body as it came: it must fail
      // like the records do.
      if (cut) return Errorf("decoding %s %s: %w", call.method, call.path, hv::New("unexpected end of JSON input"));
      if (Status st = decode(resp.body); !st) {
        return Errorf("decoding %s %s: %w", call.method, call.path, st.error());
      }
      return Ok();
    }
    ServiceError e = detail::FromAnswer(resp);
    if (RetryableStatus(resp.status) && mayRepeat && !ctx->Done()) {
      // A Retry-After of 0 looks the same as none and falls back to the doubling pause.
      pause(e.RetryAfter > 0s ? std::min<std::chrono::nanoseconds>(e.RetryAfter, kMaxRetryAfter) : Backoff(attempt));
      continue;
    }
    return MakeError(std::move(e));
  }
}

}  // namespace hv::cli::api
