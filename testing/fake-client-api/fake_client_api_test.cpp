// The double's own checks, driven by hand-made requests, for what the
// client's tests do not reach: refusals, raw targets, threads and the
// program's start-up line.
#include "testing/fake-client-api/fake_client_api.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/fs/fd.h"
#include "base/http/http.h"
#include "base/json/json.h"

namespace hv::testing {
namespace {

using ::testing::HasSubstr;

// Drives the double over loopback HTTP, then compares the answers with the records and state read
// back by direct calls in the same process. Tests on the fixture each get a fresh double, started
// before the body runs, so threads, vault entries and scripts never carry over between them.
// Requests mostly go through one helper that adds the bearer token; tests that need other headers,
// a raw socket or their own double build the request by hand. The last test uses no fixture: it
// runs the program as a child process and steers it through the /_fake routes.
class FakeClientAPITest : public ::testing::Test {
 protected:
  // The port exists only once Start succeeds, so a failure here is fatal and the test body is
  // skipped.
  void SetUp() override { ASSERT_TRUE(api_.Start().has_value()); }

  // An empty key leaves the Authorization header out altogether, which is how a missing token
  // differs from a wrong one. A transport failure is recorded but not fatal: the caller gets a
  // default response and carries on to its own checks.
  http::Response Send(std::string method, std::string target, std::string body = "",
                      std::string key = "test-key") {
    http::Request req{std::move(method), api_.URL() + target, {}, std::move(body)};
    if (!key.empty()) req.headers.push_back({"Authorization", "Bearer " + key});
    auto resp = client_.Do(rt::Background(), req);
    EXPECT_TRUE(resp.has_value()) << resp.error().Message();
    return resp ? *resp : http::Response{};
  }

  FakeClientAPI api_;
  // Declared after api_ so that it is destroyed first and drops its kept-alive connection before
  // the double stops.
  http::Client client_;
};

TEST_F(FakeClientAPITest, RefusesAMissingOrWrongKeyWithTheServiceErrorBody) {
  struct Case {
    std::string key;
    std::string message;
  } cases[] = {{"", "missing bearer token"}, {"other", "invalid API key"}};
  for (const auto& c : cases) {
    http::Response resp = Send("GET", "/v1/me", "", c.key);
    EXPECT_EQ(resp.status, 401) << c.key;
    // The whole body is compared as text, so member order, spacing and the absence of "details"
    // all count.
    EXPECT_EQ(resp.body, R"({"error":{"code":"unauthorized","message":")" + c.message + R"("}})");
  }
  // With a valid key, an unknown path gives 404, while a known path with the wrong method gives
  // 405.
  EXPECT_EQ(Send("GET", "/v1/nothing").status, 404);
  EXPECT_EQ(Send("DELETE", "/v1/me").status, 405);
  // Device sign-in needs no key; it is not offered until a test scripts it.
  EXPECT_EQ(Send("POST", "/v1/mcp/pair/start", "{}", "").status, 404);
}

// An answer's head and body leave in separate writes; with Nagle's rule
// on, the body would wait for the client's delayed acknowledgement,
// tens of milliseconds, on every request of a kept-alive connection.
TEST_F(FakeClientAPITest, AnswersWithoutWaitingForAcknowledgements) {
  const std::string url = api_.URL();
  // The last colon is the one before the port; the first belongs to the scheme.
  const int port = std::stoi(url.substr(url.rfind(':') + 1));
  // A plain socket, because the test needs the descriptor itself: to read its local port and to
  // tell its own end from the double's.
  fs::Fd client(::socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_TRUE(client.Valid());
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The kernel can complete a connect before the server has accepted it, so success here does not
  // yet mean the double has a descriptor for this connection.
  ASSERT_EQ(::connect(client.Get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  ASSERT_TRUE(fs::WriteAll(client.Get(),
                           "GET /v1/me HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer test-key\r\n\r\n",
                           "client")
                  .has_value());
  // The answer's first bytes: the double holds the connection now.
  char buf[256];
  ASSERT_GT(::read(client.Get(), buf, sizeof buf), 0);
  sockaddr_in mine{};
  socklen_t len = sizeof mine;
  ASSERT_EQ(::getsockname(client.Get(), reinterpret_cast<sockaddr*>(&mine), &len), 0);

  // The double's end of this connection, among this process's descriptors.
  int found = 0;
  // The double runs inside the test process, so its accepted socket is listed here beside the
  // client's.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in peer{};
    socklen_t plen = sizeof peer;
    // getpeername fails for files, pipes and listening sockets, which drops them. The double's end
    // has the client's local port as its peer port; both values are in network byte order and
    // compare without conversion.
    if (fd == client.Get() || ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) != 0 ||
        peer.sin_family != AF_INET || peer.sin_port != mine.sin_port) {
      continue;
    }
    int on = 0;
    socklen_t olen = sizeof on;
    ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &olen), 0);
    EXPECT_NE(on, 0);
    ++found;
  }
  // Without this count, a scan that matched no descriptor would pass with nothing checked.
  EXPECT_EQ(found, 1);
}

TEST_F(FakeClientAPITest, RecordsTheRawTargetAndMatchesEscapedSegments) {
  FakeClientAPI::Options o;
  o.orgId = "a/b c";
  FakeClientAPI api(o);
  ASSERT_TRUE(api.Start().has_value());
  // Gone before the double, so that its stop need not wait out a kept-alive connection.
  http::Client client;
  // The organization id holds a slash and a space. Decoding the path before splitting it would
  // turn "a%2Fb%20c" into two segments and miss the route, so a 200 shows that the segments are
  // matched one by one.
  http::Request req{"GET", api.URL() + "/v1/orgs/a%2Fb%20c/personas", {{"Authorization", "Bearer test-key"}}, ""};
  auto resp = client.Do(rt::Background(), req);
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->status, 200);
  ASSERT_EQ(api.Requests("Personas").size(), 1u);
  EXPECT_EQ(api.Requests("Personas")[0].target, "/v1/orgs/a%2Fb%20c/personas");
}

TEST_F(FakeClientAPITest, ThreadsDropARepeatedClientIdAndReadTheLastMessages) {
  // Silences the persona's default reply, which would otherwise take sequence numbers and upset
  // the lists expected below.
  api_.SetReply("per_vantor", std::nullopt);
  auto dm = Send("POST", "/v1/orgs/org_test/personas/per_vantor/dm", "{}");
  ASSERT_EQ(dm.status, 200);
  EXPECT_THAT(dm.body, HasSubstr(R"("id":"dm_per_vantor")"));
  const std::string path = "/v1/chat/conversations/dm_per_vantor/messages";
  // Four posts with three distinct ids: the second "c2" adds no message and uses up no number, so
  // "c3" gets 3.
  for (const char* id : {"c1", "c2", "c2", "c3"}) {
    Send("POST", path, std::string(R"({"body":"hi","clientMsgId":")") + id + R"("})");
  }
  auto seqs = [&](const std::string& query) {
    auto v = json::Parse(Send("GET", path + query).body);
    std::vector<int64_t> out;
    if (!v) return out;
    for (const auto& m : v->Find("messages")->Items()) out.push_back(*m.Find("seq")->AsInt());
    return out;
  };
  EXPECT_EQ(seqs(""), (std::vector<int64_t>{1, 2, 3}));
  // Without "after", the limit keeps the newest messages: 2 and 3 out of 1 to 3.
  EXPECT_EQ(seqs("?limit=2"), (std::vector<int64_t>{2, 3}));
  // With "after", the limit counts forward from that point: 2 and 3 remain and the first of them
  // is returned.
  EXPECT_EQ(seqs("?after=1&limit=1"), (std::vector<int64_t>{2}));
  EXPECT_EQ(Send("GET", path + "?after=x").status, 400);
}

TEST_F(FakeClientAPITest, PersonasAnswerEachMessageOnceAfterTheirDelay) {
  ASSERT_EQ(Send("POST", "/v1/orgs/org_test/personas/per_vantor/dm", "{}").status, 200);
  const std::string path = "/v1/chat/conversations/dm_per_vantor/messages";
  auto post = [&](const std::string& id) {
    EXPECT_EQ(Send("POST", path, R"({"body":"hi","clientMsgId":")" + id + R"("})").status, 201);
  };
  auto thread = [&] {
    Send("GET", path);  // a request brings in what is due
    return api_.Conversation("dm_per_vantor");
  };

  // By default Vantor answers after 200 ms, once per message.
  post("c1");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Polls instead of sleeping once, so the test ends soon after the reply lands; the deadline only
  // bounds a failing run.
  while (thread().size() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  auto got = thread();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].seq, 2);
  EXPECT_EQ(got[1].personaId, "per_vantor");
  EXPECT_EQ(got[1].body, "Got it: hi");

  // A long delay holds the reply back; a script changes author, deletion and blocks.
  ASSERT_TRUE(api_.ApplyScript(R"({"replies":{"per_vantor":{"delayMs":600000}}})").has_value());
  post("c2");
  // The greeting, its reply and "c2" make three; the answer to "c2" is not due for ten minutes.
  EXPECT_EQ(thread().size(), 3u);
  ASSERT_TRUE(api_.ApplyScript(R"({"replies":{"per_vantor":{"delayMs":0,"body":"ok","author":"user",
      "deleted":true,"runBlocks":["{\"argv\":[\"ls\"]}"]}}})")
                  .has_value());
  post("c3");
  got = thread();
  // The three from before, "c3" and its immediate reply. The new script has not released the held
  // answer to "c2", which keeps the delay it was posted under.
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[4].body, "ok\n\n```havelo-run\n{\"argv\":[\"ls\"]}\n```");
  EXPECT_TRUE(got[4].deleted);
  // An empty persona id marks a message written by the user, as the scripted author asks.
  EXPECT_EQ(got[4].personaId, "");
  EXPECT_THAT(got[4].clientMsgId, ::testing::StartsWith("elsewhere_"));
  // Only message 5 comes after 4. The API blanks a deleted message's text and sets deletedAt,
  // whereas Conversation above still returns the stored body.
  auto listed = json::Parse(Send("GET", path + "?after=4").body);
  ASSERT_TRUE(listed.has_value());
  const json::Value& last = listed->Find("messages")->Items()[0];
  EXPECT_EQ(last.Find("body")->Text(), "");
  EXPECT_TRUE(last.Find("deletedAt")->IsString());

  ASSERT_TRUE(api_.ApplyScript(R"({"replies":{"per_vantor":null}})").has_value());
  post("c4");
  EXPECT_EQ(thread().size(), 6u);
}

TEST_F(FakeClientAPITest, ScriptedAnswersComeInOrderAndThenTheNormalOne) {
  ASSERT_TRUE(api_.ApplyScript(R"({"answers":[
      {"route":"Me","status":503,"retryAfter":"7","times":2},
      {"route":"Me","status":418,"body":"short and stout","contentType":"text/plain"}]})")
                  .has_value());
  // The first script covers two requests, the second covers one by default, and the fourth request
  // gets the normal answer.
  EXPECT_EQ(Send("GET", "/v1/me").headers.Get("Retry-After"), "7");
  EXPECT_EQ(Send("GET", "/v1/me").status, 503);
  EXPECT_EQ(Send("GET", "/v1/me").body, "short and stout");
  EXPECT_EQ(Send("GET", "/v1/me").status, 200);
  // An unknown top-level key ("answer" for "answers") is refused, so a misspelt script fails
  // instead of doing nothing.
  EXPECT_FALSE(api_.ApplyScript(R"({"answer":[]})").has_value());
}

TEST_F(FakeClientAPITest, ServesTheCloudSecretRoutesWithTheirOwnCredentials) {
  api_.AddGCPSecret("projects/my-proj/secrets/db-pass/versions/latest", "hunter2");
  struct Case {
    std::string target;
    std::vector<http::Header> headers;
    int status;
    std::string body;
  } cases[] = {
      {"/v1/projects/my-proj/secrets/db-pass/versions/latest:access",
       {{"Authorization", "Bearer gcp-test-token"}}, 200,
       R"({"name":"projects/my-proj/secrets/db-pass/versions/latest","payload":{"data":"aHVudGVyMg=="}})"},
      {"/v1/projects/my-proj/secrets/db-pass/versions/latest:access", {{"Authorization", "Bearer test-key"}}, 401, ""},
      {"/v1/projects/my-proj/secrets/db-pass/versions/2:access", {{"Authorization", "Bearer gcp-test-token"}}, 404,
       ""},
      {"/computeMetadata/v1/instance/service-accounts/default/token", {{"Metadata-Flavor", "Google"}}, 200,
       R"({"access_token":"gcp-test-token","expires_in":3599,"token_type":"Bearer"})"},
      {"/computeMetadata/v1/instance/service-accounts/default/token", {}, 403, ""},
  };
  for (const auto& c : cases) {
    auto resp = client_.Do(rt::Background(), http::Request{"GET", api_.URL() + c.target, c.headers, ""});
    ASSERT_TRUE(resp.has_value());
    EXPECT_EQ(resp->status, c.status) << c.target;
    // An empty expected body means that only the status is checked.
    if (!c.body.empty()) {
      EXPECT_EQ(resp->body, c.body);
    }
  }
}

TEST_F(FakeClientAPITest, VaultSecretsMadeThroughTheAPIAreNotReadableUntilAllowed) {
  auto created = Send("POST", "/v1/vault/secrets",
                      R"({"scopeType":"org","scopeId":"org_test","name":"NEW","kind":"generic","value":"v"})");
  ASSERT_EQ(created.status, 201);
  // The same name in the same scope is a conflict, not an overwrite.
  EXPECT_EQ(Send("POST", "/v1/vault/secrets",
                 R"({"scopeType":"org","scopeId":"org_test","name":"NEW","kind":"generic","value":"v"})")
                .status,
            409);
  std::string id = api_.VaultSecrets().at(0).id;
  EXPECT_EQ(Send("PATCH", "/v1/vault/secrets/" + id, R"({"value":"v2"})").status, 200);
  auto reveal = Send("POST", "/v1/orgs/org_test/vault-env/reveal", R"({"names":["NEW"],"purpose":"run"})");
  // Changing the value did not make the secret readable. The reveal leaves it out of the list, yet
  // the call is still recorded.
  EXPECT_EQ(reveal.body, R"({"values":[]})");
  ASSERT_EQ(api_.Reveals().size(), 1u);
  EXPECT_FALSE(api_.Reveals()[0].commandDigest.has_value());
  EXPECT_EQ(Send("DELETE", "/v1/vault/secrets/" + id).status, 204);
  EXPECT_EQ(Send("DELETE", "/v1/vault/secrets/" + id).status, 404);
}

TEST(FakeClientAPIProgram, PrintsItsURLAndServesScripts) {
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    // On success execl does not return. The _exit after it ends a failed child at once, without
    // running the test process's exit handlers a second time.
    execl(FAKE_CLIENT_API_PROGRAM, FAKE_CLIENT_API_PROGRAM, "-key", "k2", static_cast<char*>(nullptr));
    _exit(127);
  }
  // The parent must give up its copy of the write end, or the last read loop would never see end
  // of file after the child exits.
  close(out[1]);
  std::string line;
  // Reading one byte at a time stops exactly at the newline, so later output stays in the pipe for
  // the final check.
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  ASSERT_THAT(line, ::testing::MatchesRegex("http://127\\.0\\.0\\.1:[0-9]+"));

  // Held by pointer so that its connection can be closed before the program is told to stop.
  auto client = std::make_unique<http::Client>();
  auto script = client->Do(rt::Background(),
                           http::Request{"POST", line + "/_fake/script", {}, R"({"vaultEnv":"off"})"});
  ASSERT_TRUE(script.has_value());
  EXPECT_EQ(script->status, 204);
  auto view = client->Do(rt::Background(), http::Request{"GET", line + "/v1/orgs/org_test/vault-env",
                                                        {{"Authorization", "Bearer k2"}}, ""});
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->status, 404);
  auto requests = client->Do(rt::Background(), http::Request{"GET", line + "/_fake/requests"});
  ASSERT_TRUE(requests.has_value());
  // The request is recorded under its route name even though the feature was off and it was
  // answered 404.
  EXPECT_THAT(requests->body, HasSubstr(R"("route":"VaultEnv")"));
  client.reset();

  kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // SIGTERM has to lead to an ordinary exit with code 0; a child killed by the signal itself fails
  // WIFEXITED.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // Nothing but the URL on standard output.
  std::string rest;
  while (read(out[0], &c, 1) == 1) rest.push_back(c);
  close(out[0]);
  EXPECT_EQ(rest, "");
}

}  // namespace
}  // namespace hv::testing
