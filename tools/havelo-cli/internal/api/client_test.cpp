/*
 * Runs the client against a scripted fake service and checks what the caller gets back as well as
 * what the service received. Most tests queue answers with api_.Script, make one call, then
 * compare the error, the recorded pauses and the list of requests. An answer is scripted for a
 * number of times, after which the fake service answers normally, so the counts in a test decide
 * which attempt succeeds. Request counts add up within a test, which is why later expectations
 * include earlier calls. The last parts cover redirects, with two host and scheme checks called
 * directly, and a real TLS connection.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/rt/context.h"
#include "testing/fake-service/test_pki.h"
#include "tools/havelo-cli/internal/api/api.h"
#include "tools/havelo-cli/internal/api/internal.h"
#include "tools/havelo-cli/internal/api/test_util.h"

namespace hv::cli::api {
namespace {

using namespace std::chrono_literals;
using hv::testing::ScriptedAnswer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using Durations = std::vector<std::chrono::nanoseconds>;

ScriptedAnswer Answer(int status, int times = 1) {
  ScriptedAnswer a;
  a.status = status;
  a.times = times;
  return a;
}

ScriptedAnswer RetryAfter(int status, std::string value) {
  ScriptedAnswer a = Answer(status);
  a.retryAfter = std::move(value);
  return a;
}

class ClientTest : public APITest {};

// --- retries -----------------------------------------------------------------

TEST_F(ClientTest, AGetIsRepeatedAfterDoublingPausesAndEndsWithTheLastError) {
  // Two failures use up the two default repeats, and the third attempt gets the normal answer.
  api_.Script("Me", Answer(503, 2));
  auto me = client_->Me(rt::Background());
  ASSERT_TRUE(me.has_value()) << Text(me);
  EXPECT_EQ(me->User.Name, "Test User");
  EXPECT_EQ(Pauses(), (Durations{250ms, 500ms}));

  api_.Script("Me", RetryAfter(503, "1"));
  api_.Script("Me", RetryAfter(503, "2"));
  api_.Script("Me", RetryAfter(503, "3"));
  auto failed = client_->Me(rt::Background());
  ASSERT_FALSE(failed.has_value());
  const ServiceError* e = As<ServiceError>(failed.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Status, 503);
  // Each attempt brought another Retry-After, so 3 s shows that the error comes from the last
  // answer and not from the first.
  EXPECT_EQ(e->RetryAfter, 3s);
  EXPECT_EQ(failed.error().Message(), "Service Unavailable (503)");
  // Three requests from the first call and three from the second.
  EXPECT_EQ(api_.Requests("Me").size(), 6u);
}

// Seven repeats reach the cap: the sixth pause would be 8 s and is cut to 5 s, and the seventh
// stays there. The eighth attempt succeeds.
TEST_F(ClientTest, PausesGrowToFiveSecondsWithMoreRetries) {
  client_->MaxRetries = 7;
  api_.Script("Me", Answer(502, 7));
  ASSERT_TRUE(client_->Me(rt::Background()).has_value());
  EXPECT_EQ(Pauses(), (Durations{250ms, 500ms, 1s, 2s, 4s, 5s, 5s}));
}

TEST_F(ClientTest, OnlyGetsAndRetryUnsafeRequestsAreRepeated) {
  api_.AddIssue(hv::testing::FakeIssue{.id = "iss_1", .title = "t"});
  // One scripted 503 is enough: if the POST were repeated, the second attempt would succeed and
  // the call would not fail.
  api_.Script("CommentIssue", Answer(503));
  auto comment = client_->CommentIssue(rt::Background(), "iss_1", "hello");
  ASSERT_FALSE(comment.has_value());
  EXPECT_TRUE(IsStatus(comment.error(), 503));
  EXPECT_EQ(api_.Requests("CommentIssue").size(), 1u);
  EXPECT_TRUE(Pauses().empty());

  // A repeated send carries the same body, so the service can drop the copy.
  auto conv = client_->OpenPersonaDM(rt::Background(), "org_test", "per_vantor");
  ASSERT_TRUE(conv.has_value()) << Text(conv);
  // The first send gets a 504 and the repeat goes through, which gives two requests but, as
  // checked below, a single message in the conversation.
  api_.Script("SendMessage", Answer(504));
  auto sent = client_->SendMessage(rt::Background(), *conv, "hi", "cm-1");
  ASSERT_TRUE(sent.has_value()) << Text(sent);
  EXPECT_EQ(sent->Seq, 1);
  auto sends = api_.Requests("SendMessage");
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_EQ(sends[0].body, sends[1].body);
  EXPECT_EQ(api_.Conversation(*conv).size(), 1u);
}

TEST_F(ClientTest, RetryAfterReplacesThePauseUpToThirtySeconds) {
  // "120" is capped at 30 s. "0" is valid but counts as no wait, so the first doubling pause of
  // 250 ms applies. The date is too long to be read, and "-3" and "1.5" fail on a character that
  // is not a digit; all three fall back to 250 ms too.
  struct Case {
    std::string retryAfter;
    std::chrono::nanoseconds pause;
  } cases[] = {
      {"120", 30s}, {"7", 7s}, {"0", 250ms}, {"Wed, 21 Oct 2015 07:28:00 GMT", 250ms}, {"-3", 250ms}, {"1.5", 250ms},
  };
  for (const auto& c : cases) {
    auto client = MakeClient("test-key");
    // One repeat gives exactly one pause for each case, and a new client for each keeps the
    // attempts and the Sleep hook apart.
    client->MaxRetries = 1;
    api_.Script("Me", RetryAfter(429, c.retryAfter));
    Durations seen;
    client->Sleep = [&](std::chrono::nanoseconds d) { seen.push_back(d); };
    ASSERT_TRUE(client->Me(rt::Background()).has_value()) << c.retryAfter;
    EXPECT_EQ(seen, Durations{c.pause}) << c.retryAfter;
  }
}

TEST_F(ClientTest, AContextEndedDuringAPauseEndsTheCallWithANetworkError) {
  auto [ctx, cancel] = rt::WithCancel(rt::Background());
  // Ending the context inside the pause is the narrow case: the 503 has already been accepted for
  // a repeat, so the call has to end at the next send.
  client_->Sleep = [cancel = cancel](std::chrono::nanoseconds) { cancel(); };
  api_.Script("Me", Answer(503));
  auto me = client_->Me(ctx);
  ASSERT_FALSE(me.has_value());
  EXPECT_NE(As<NetworkError>(me.error()), nullptr);
  EXPECT_TRUE(Is(me.error(), rt::Canceled));
  EXPECT_THAT(me.error().Message(), StartsWith("network error: "));
  // The second attempt failed before it reached the service.
  EXPECT_EQ(api_.Requests("Me").size(), 1u);

  // Without a Sleep the pause is a timer that ends with the context.
  auto client = std::make_unique<Client>(api_.URL(), "test-key");
  // The service asks for 30 s while the context lasts 300 ms. Returning in less than 10 s shows
  // that the context cut the timer short; the wide margin leaves room for a slow machine.
  auto [ctx2, cancel2] = rt::WithTimeout(rt::Background(), 300ms);
  api_.Script("Me", RetryAfter(503, "30"));
  auto start = std::chrono::steady_clock::now();
  auto late = client->Me(ctx2);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(Is(late.error(), rt::DeadlineExceeded)) << late.error().Message();
  cancel2();
}

TEST_F(ClientTest, ARequestWithoutAnAnswerIsANetworkErrorWithTheTokenRedacted) {
  // Nothing listens on port 1; the token stands in the URL so that it
  // reaches the transport's own text.
  auto client = MakeClient("s3cret-token", "http://127.0.0.1:1/s3cret-token/");
  auto me = client->Me(rt::Background());
  ASSERT_FALSE(me.has_value());
  EXPECT_NE(As<NetworkError>(me.error()), nullptr);
  EXPECT_THAT(me.error().Message(), StartsWith("network error: Get \"http://127.0.0.1:1/[redacted]/v1/me\": "));
  EXPECT_THAT(me.error().Message(), ::testing::Not(HasSubstr("s3cret")));
  // A failed connection is repeated with the same doubling pauses as a 503.
  EXPECT_EQ(Pauses(), (Durations{250ms, 500ms}));
}

// --- answers and errors -------------------------------------------------------------

TEST_F(ClientTest, ErrorsTakeTheServiceBodyOrTheReasonPhrase) {
  // None of these statuses is one the client repeats, so each scripted answer is used up by a
  // single request and the cases do not run into each other.
  struct Case {
    ScriptedAnswer answer;
    std::string text;
    std::string code;
    std::string details;
  } cases[] = {
      {[] {
         auto a = Answer(404);
         // A body that is not JSON leaves the reason phrase as the message, with code and details
         // empty.
         a.body = "<html>gone</html>";
         a.contentType = "text/html";
         return a;
       }(),
       "Not Found (404)", "", ""},
      {[] {
         auto a = Answer(400);
         a.code = "slow_down";
         return a;
       }(),
       "Bad Request (400 slow_down)", "slow_down", ""},
      {[] {
         auto a = Answer(409);
         a.code = "conflict";
         a.message = "already there";
         a.details = R"({"b":1,"a":[2, 3]})";
         return a;
       }(),
       "already there (409 conflict)", "conflict", R"({"b":1,"a":[2,3]})"},
      {[] {
         auto a = Answer(500);
         // Valid JSON, but "error" is a string and not an object, so nothing is taken from it.
         a.body = R"({"error":"flat"})";
         return a;
       }(),
       "Internal Server Error (500)", "", ""},
      {[] {
         auto a = Answer(403);
         // The members are judged one by one: the code is taken, the empty message gives way to
         // "Forbidden", and a null in details is kept as the text "null", unlike absent details,
         // which give "".
         a.body = R"({"error":{"code":"nope","message":"","details":null}})";
         return a;
       }(),
       "Forbidden (403 nope)", "nope", "null"},
  };
  for (const auto& c : cases) {
    api_.Script("Me", c.answer);
    auto me = client_->Me(rt::Background());
    ASSERT_FALSE(me.has_value());
    EXPECT_EQ(me.error().Message(), c.text);
    EXPECT_EQ(Code(me.error()), c.code);
    const ServiceError* e = As<ServiceError>(me.error());
    ASSERT_NE(e, nullptr) << c.text;
    EXPECT_EQ(e->Details, c.details) << c.text;
    EXPECT_TRUE(IsStatus(me.error(), c.answer.status));
  }
}

TEST_F(ClientTest, CodeAndIsStatusSearchTheWholeChain) {
  Error inner = MakeError(404, "vault_env_off", "off");
  // Wrapped twice, so looking at the outermost error alone would find neither code nor status.
  Error outer = Errorf("listing: %w", Errorf("vault: %w", inner));
  EXPECT_EQ(Code(outer), "vault_env_off");
  EXPECT_TRUE(IsStatus(outer, 404));
  EXPECT_FALSE(IsStatus(outer, 403));
  EXPECT_EQ(Code(hv::New("plain")), "");
}

TEST_F(ClientTest, A204OrAnEmptyBodyLeavesTheAnswerAsItWas) {
  // The 204 is accepted by its status and the 200 by its empty body; in both cases the decoder is
  // not run, so the record filled beforehand must come back unchanged.
  for (int status : {204, 200}) {
    api_.Script("Me", Answer(status));
    Me before;
    before.User.Name = "kept";
    ASSERT_TRUE(client_->Do(rt::Background(), Call{"GET", "/v1/me"}, &before).has_value()) << status;
    EXPECT_EQ(before.User.Name, "kept") << status;
  }
}

TEST_F(ClientTest, AnUndecodableSuccessNamesTheRequest) {
  auto bad = Answer(200);
  // Well-formed JSON of the wrong shape: "user" should be an object. The result is neither a
  // ServiceError nor a NetworkError, because the service did answer, and with a success.
  bad.body = R"({"user":5})";
  api_.Script("Me", bad);
  auto me = client_->Me(rt::Background());
  ASSERT_FALSE(me.has_value());
  EXPECT_THAT(me.error().Message(), StartsWith("decoding GET /v1/me: json: cannot unmarshal"));
  EXPECT_EQ(As<ServiceError>(me.error()), nullptr);
  EXPECT_EQ(As<NetworkError>(me.error()), nullptr);
}

TEST_F(ClientTest, ABodyOver32MiBIsCutAndFailsToDecode) {
  auto big = Answer(200);
  // 33 MiB, one more than the limit of 32 MiB.
  big.bodyBytes = (size_t{33} << 20);
  api_.Script("Me", big);
  auto me = client_->Me(rt::Background());
  ASSERT_FALSE(me.has_value());
  EXPECT_THAT(me.error().Message(), StartsWith("decoding GET /v1/me: "));
  EXPECT_EQ(As<NetworkError>(me.error()), nullptr);
  // A cut body is final: the request is a GET, yet it is not sent again.
  EXPECT_EQ(api_.Requests("Me").size(), 1u);

  // A raw answer takes any body, but not one that was cut off.
  api_.Script("DataStatus", big);
  auto data = client_->DataStatus(rt::Background(), "org");
  ASSERT_FALSE(data.has_value());
  EXPECT_THAT(data.error().Message(), StartsWith("decoding GET /v1/orgs/org/data: "));
}

TEST_F(ClientTest, RequestsCarryTheirHeaders) {
  ASSERT_TRUE(client_->Me(rt::Background()).has_value());
  api_.AddIssue(hv::testing::FakeIssue{.id = "iss_1", .title = "t"});
  ASSERT_TRUE(client_->CommentIssue(rt::Background(), "iss_1", "x").has_value());
  auto anonymous = MakeClient("");
  EXPECT_FALSE(anonymous->HasToken());
  (void)anonymous->PairStart(rt::Background(), "havelo-cli");

  // The recorded header names are in lower case. Reading with [] would add a missing name to the
  // map, so absence is tested with count.
  auto get = api_.Requests("Me").at(0).headers;
  EXPECT_EQ(get["authorization"], "Bearer test-key");
  EXPECT_EQ(get["accept"], "application/json");
  EXPECT_EQ(get["user-agent"], "havelo-cli/0.2.47");
  EXPECT_EQ(get.count("content-type"), 0u);
  auto post = api_.Requests("CommentIssue").at(0).headers;
  EXPECT_EQ(post["content-type"], "application/json");
  EXPECT_EQ(api_.Requests("PairStart").at(0).headers.count("authorization"), 0u);
}

TEST(ClientText, TrailingSlashesGoAndTheTokenIsNeverShown) {
  Client c("https://example.test///", "tok-123");
  EXPECT_EQ(c.BaseURL, "https://example.test");
  EXPECT_EQ(c.String(), "api.Client{https://example.test}");
  // The field keeps its 0; the default of two repeats is worked out during each request.
  EXPECT_EQ(c.MaxRetries, 0);
  EXPECT_EQ(c.HTTP.Options().timeout, std::chrono::seconds(90));
  EXPECT_EQ((ServiceError{.Status = 401, .Code = "not_signed_in", .Message = "m"}.Text()), "m (401 not_signed_in)");
}

// --- redirects ------------------------------------------------------------------------

ScriptedAnswer Redirect(int status, std::string location, int times = 1) {
  ScriptedAnswer a = Answer(status, times);
  a.location = std::move(location);
  return a;
}

TEST_F(ClientTest, RedirectsStopAfterTen) {
  // Ten redirects and the final answer make 11 requests, the longest chain that still succeeds.
  api_.Script("Me", Redirect(302, "/v1/me", 10));
  ASSERT_TRUE(client_->Me(rt::Background()).has_value());
  EXPECT_EQ(api_.Requests("Me").size(), 11u);

  // Going over the redirect limit is a network error, which a GET would repeat. With -1 the chain
  // is walked once, so the total below is 11 + 11 = 22.
  client_->MaxRetries = -1;
  api_.Script("Me", Redirect(302, "/v1/me", 11));
  auto me = client_->Me(rt::Background());
  ASSERT_FALSE(me.has_value());
  EXPECT_NE(As<NetworkError>(me.error()), nullptr);
  EXPECT_EQ(me.error().Message(), "network error: Get \"/v1/me\": stopped after 10 redirects");
  EXPECT_EQ(api_.Requests("Me").size(), 22u);
}

TEST_F(ClientTest, SeeOtherTurnsAPostIntoAGetAndTemporaryKeepsIt) {
  api_.AddIssue(hv::testing::FakeIssue{.id = "iss_1", .title = "t"});
  // After the 303 the request arrives at another endpoint as a GET, and both the body and its
  // Content-Type must be gone.
  api_.Script("CommentIssue", Redirect(303, "/v1/me"));
  ASSERT_TRUE(client_->CommentIssue(rt::Background(), "iss_1", "moved").has_value());
  auto me = api_.Requests("Me");
  ASSERT_EQ(me.size(), 1u);
  EXPECT_EQ(me[0].method, "GET");
  EXPECT_EQ(me[0].body, "");
  EXPECT_EQ(me[0].headers.count("content-type"), 0u);

  api_.Script("CommentIssue", Redirect(307, "/v1/issues/iss_1/comments"));
  ASSERT_TRUE(client_->CommentIssue(rt::Background(), "iss_1", "kept").has_value());
  auto comments = api_.Requests("CommentIssue");
  // One request from the 303 part, then the one answered with 307 and the one that followed it.
  // Index 2 is therefore the followed request, which must still be the POST with its body.
  ASSERT_EQ(comments.size(), 3u);
  EXPECT_EQ(comments[2].method, "POST");
  EXPECT_EQ(comments[2].body, R"({"body":"kept"})");
  // "moved" is missing because its POST was answered with the redirect and went on as a GET.
  EXPECT_THAT(api_.Comments("iss_1"), ElementsAre("kept"));
}

TEST_F(ClientTest, AuthorizationStaysWithTheFirstHost) {
  api_.Script("Me", Redirect(302, "{alt}/v1/me"));
  auto me = client_->Me(rt::Background());
  ASSERT_FALSE(me.has_value());
  // The second host gets no token and answers 401, so the call fails with the service's own error.
  // A 401 is not repeated, which leaves the two requests counted below.
  EXPECT_TRUE(IsStatus(me.error(), 401));
  auto seen = api_.Requests("Me");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].headers["authorization"], "Bearer test-key");
  EXPECT_EQ(seen[1].headers.count("authorization"), 0u);
  EXPECT_THAT(seen[1].headers["host"], StartsWith("localhost:"));
}

TEST(Redirects, CredentialsGoToTheSameHostAndItsSubdomainsOnly) {
  // A shared ending is not enough: "evilapi.example.com" ends with "api.example.com" but has no
  // dot before it. The parent "example.com" is refused as well, since the rule only goes down to
  // subdomains, and upper and lower case count as equal.
  struct Case {
    std::string host, initial;
    bool same;
  } cases[] = {
      {"api.example.com", "api.example.com", true}, {"eu.api.example.com", "api.example.com", true},
      {"API.Example.com", "api.example.com", true}, {"example.com", "api.example.com", false},
      {"evilapi.example.com", "api.example.com", false}, {"localhost", "127.0.0.1", false},
      {"::1", "1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::SameOrSubdomain(c.host, c.initial), c.same) << c.host;
}

TEST(Redirects, CredentialsNeverGoDownToPlainHTTP) {
  // Both host and scheme matter. Going from https to http loses the credentials even on the same
  // host, while http to http and http to https keep them. A target that does not parse as a URL
  // gets none.
  struct Case {
    std::string url, initial;
    bool keep;
  } cases[] = {
      {"https://api.example.com/v1/me", "https://api.example.com/v1/x", true},
      {"https://eu.api.example.com/v1/me", "https://api.example.com/v1/x", true},
      {"http://api.example.com/v1/me", "https://api.example.com/v1/x", false},
      {"http://eu.api.example.com/v1/me", "https://api.example.com/v1/x", false},
      {"http://127.0.0.1:8080/v1/me", "http://127.0.0.1:8080/v1/x", true},
      {"https://api.example.com/v1/me", "http://api.example.com/v1/x", true},
      {"https://other.example/v1/me", "https://api.example.com/v1/x", false},
      {"not a url", "https://api.example.com/v1/x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::KeepsCredentials(c.url, c.initial), c.keep) << c.url;
}

// --- TLS ------------------------------------------------------------------------------------

TEST(ClientTLS, OneCallOverHTTPSWithTheTestCA) {
  auto pki = hv::testing::TestPKI::Create();
  ASSERT_TRUE(pki.has_value());
  hv::testing::FakeClientAPI::Options o;
  o.certFile = pki->CertFile();
  o.keyFile = pki->KeyFile();
  hv::testing::FakeClientAPI api(o);
  ASSERT_TRUE(api.Start().has_value());
  {
    Client client(api.URL(), "test-key");
    http::ClientOptions options = DefaultHTTPOptions();
    options.caFile = pki->CAFile();
    // The CA file is part of the options an http::Client is built from, so the default one is
    // replaced as a whole before the first call.
    client.HTTP = http::Client(options);
    auto me = client.Me(rt::Background());
    ASSERT_TRUE(me.has_value()) << Text(me);
    EXPECT_THAT(me->OrgIDs(), ElementsAre("org_test"));

    // The system's store does not know the test CA.
    Client untrusting(api.URL(), "test-key");
    // Without this the refused handshake would be repeated twice, with real pauses of 250 ms and
    // 500 ms, because this client has no Sleep hook.
    untrusting.MaxRetries = -1;
    auto refused = untrusting.Me(rt::Background());
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(As<NetworkError>(refused.error()), nullptr);
  }
}

}  // namespace
}  // namespace hv::cli::api
