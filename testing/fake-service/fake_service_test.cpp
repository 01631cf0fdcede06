// The double's own checks, driven by hand-made requests signed with the
// product's signer, so that the two canonical texts are held against each
// other.
#include "testing/fake-service/fake_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/crypto/crypto.h"
#include "base/fmt/fmt.h"
#include "base/http/http.h"
#include "base/json/json.h"
#include "tools/havelo-machine/internal/protocol/sign.h"

namespace hv::testing {
namespace {

using namespace std::chrono_literals;

// One request to send, with knobs for making it wrong. Each optional left empty falls back to a
// valid value in Send, so a test sets only the part it wants to break.
struct Signed {
  std::string method = "POST";
  std::string target;
  std::string body;
  // What goes into the signature; defaults to what is sent.
  std::optional<std::string> signMethod, signTarget, signBody;
  // Goes into the signature and, unless tsText is set, into the timestamp header too. tsText
  // changes the header alone, so the signature still covers the numeric value.
  std::optional<int64_t> ts;
  std::optional<std::string> tsText, nonce, token;
  bool withToken = true;
  bool withSig = true;
  // Not owned: the raw private key must outlive the call to Send. Null signs with the fixture's
  // own key.
  const std::string* key = nullptr;
};

// Runs every test against a fresh service with one registered machine. A test that needs other
// options calls Start again, which replaces the service, the key pair and the machine together,
// since a token and key registered with one instance mean nothing to the next.
class FakeServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { Start(FakeService::Options{}); }

  void Start(FakeService::Options options) {
    service_ = std::make_unique<FakeService>(options);
    ASSERT_TRUE(service_->Start().has_value());
    keys_ = crypto::Ed25519Generate();
    machine_ = service_->AddMachine(keys_.publicKey);
  }

  // Signs and sends one request, filling every unset field of `s` with a valid value. A transport
  // failure is reported as a test failure and gives back a default-constructed response, so
  // callers can go on to compare its status.
  http::Response Send(const Signed& s) {
    // Taken from the service's clock, not the system's, so that requests stay within the tolerance
    // when a test or script moves that clock.
    const int64_t ts = s.ts.value_or(service_->NowMs());
    // A new nonce for each call unless the test fixes one. Sending the same Signed twice is
    // therefore fine by default, and a replay only when s.nonce is set.
    const std::string nonce = s.nonce.value_or(machine::protocol::NewNonce());
    auto key = crypto::Ed25519LoadPrivateKey(s.key ? *s.key : keys_.privateKey);
    EXPECT_TRUE(key.has_value());
    const std::string sig = machine::protocol::Sign(key.value(), s.signMethod.value_or(s.method),
                                                    s.signTarget.value_or(s.target), ts, nonce,
                                                    s.signBody.value_or(s.body));
    http::Request req{s.method, service_->URL() + s.target, {}, s.body};
    req.headers.push_back({"X-Havelo-Machine-Ts", s.tsText.value_or(std::to_string(ts))});
    req.headers.push_back({"X-Havelo-Machine-Nonce", nonce});
    if (s.withSig) req.headers.push_back({"X-Havelo-Machine-Sig", sig});
    // The token is not passed to Sign, so a test can change or drop it and still have a signature
    // that matches the rest of the request.
    if (s.withToken) req.headers.push_back({"X-Havelo-Machine-Token", s.token.value_or(machine_.token)});
    if (!s.body.empty()) req.headers.push_back({"Content-Type", "application/json"});
    auto resp = client_.Do(rt::Background(), req);
    EXPECT_TRUE(resp.has_value()) << resp.error().Message();
    return resp ? *resp : http::Response{};
  }

  // A request the service answers with 200 as it stands, used as the base that tests alter.
  // `inflight` has to be an array: ChecksWhatTheClientSends expects 400 for null.
  Signed Heartbeat() const {
    return Signed{.target = "/v1/machine-agent/heartbeat",
                  .body = R"({"status":"ok","paused":false,"agentVersion":"1","inflight":[]})"};
  }

  std::unique_ptr<FakeService> service_;
  http::Client client_;
  crypto::Ed25519KeyPair keys_;
  MachineInfo machine_;
};

// Applies one change at a time to a valid heartbeat and compares the recorded reason, not just the
// 401, so a case cannot pass because some other check refused it.
TEST_F(FakeServiceTest, VerifiesEveryPartOfTheSignature) {
  const auto other = crypto::Ed25519Generate();
  struct Case {
    std::string name;
    std::function<void(Signed&)> change;
    std::string rejection;  // "" when accepted
  };
  // The sent request stays the same in the sign* cases; only the signed text differs. The default
  // tolerance is 5 minutes, so 6 minutes (360000 ms against 300000) falls outside it on either
  // side. A method signed in lower case must still verify, as case does not count there.
  const std::vector<Case> cases = {
      {"valid", [](Signed&) {}, ""},
      {"body changed", [](Signed& s) { s.signBody = s.body + " "; }, "signature does not verify"},
      {"query added", [](Signed& s) { s.signTarget = s.target + "?x=1"; }, "signature does not verify"},
      {"method", [](Signed& s) { s.signMethod = "PUT"; }, "signature does not verify"},
      {"method in lower case", [](Signed& s) { s.signMethod = "post"; }, ""},
      {"other key", [&](Signed& s) { s.key = &other.privateKey; }, "signature does not verify"},
      {"stale", [&](Signed& s) { s.ts = service_->NowMs() - 6 * 60 * 1000; }, "timestamp outside the tolerance"},
      {"early", [&](Signed& s) { s.ts = service_->NowMs() + 6 * 60 * 1000; }, "timestamp outside the tolerance"},
      {"ts text", [&](Signed& s) { s.tsText = "0" + std::to_string(service_->NowMs()); }, "bad timestamp"},
      {"short nonce", [](Signed& s) { s.nonce = "abc"; }, "bad nonce"},
      {"no signature", [](Signed& s) { s.withSig = false; }, "bad signature encoding"},
      {"no token", [](Signed& s) { s.withToken = false; }, "missing token"},
      {"unknown token", [](Signed& s) { s.token = "hvmt_nobody"; }, "unknown token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Signed s = Heartbeat();
    c.change(s);
    http::Response resp = Send(s);
    // Requests() returns a vector by value, so the record has to be copied out of it; a reference
    // would dangle. Requests go out one after another, which makes the last record the one just
    // sent.
    const auto rec = service_->Requests().back();
    EXPECT_EQ(rec.rejection, c.rejection);
    EXPECT_EQ(rec.verified, c.rejection.empty());
    EXPECT_EQ(resp.status, c.rejection.empty() ? 200 : 401);
    EXPECT_EQ(rec.status, resp.status);
  }
}

// The daemon takes any status but "pending" as the service's final word,
// so a question without an answer must stay pending.
TEST_F(FakeServiceTest, ConsentQuestionsWaitUntilAnswered) {
  const std::string id48(48, 'a');
  // The cases run in order against one service, and each pair reuses its id: the question is first
  // put without an answer, then with one, and must move from pending to answered.
  const struct {
    std::string endpoint, body, status, answer;
  } cases[] = {
      {"report", R"({"localConsentId":")" + id48 + R"(","leaseId":"L","generation":1,"answer":""})", "pending", ""},
      {"report", R"({"localConsentId":")" + id48 + R"(","leaseId":"L","generation":1,"answer":"once"})", "answered",
       "once"},
      {"answer", R"({"askId":"ask-1","answer":""})", "pending", ""},
      {"answer", R"({"askId":"ask-1","answer":"no"})", "answered", "no"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint + " " + c.body);
    http::Response resp = Send({.target = "/v1/machine-agent/consent/" + c.endpoint, .body = c.body});
    ASSERT_EQ(resp.status, 200) << resp.body;
    auto v = json::Parse(resp.body);
    ASSERT_TRUE(v.has_value()) << resp.body;
    EXPECT_EQ(v->Find("status")->Text(), c.status);
    EXPECT_EQ(v->Find("answer")->Text(), c.answer);
    // Reports send no askId of their own, so for them this shows that the service supplies one.
    EXPECT_FALSE(v->Find("askId")->Text().empty());
  }
}

TEST_F(FakeServiceTest, RefusesReplayedNonces) {
  Signed s = Heartbeat();
  // Only the nonce is repeated. Send takes a new timestamp and signs again each time, so the
  // second request is refused for its nonce and not for a stale or mismatched signature.
  s.nonce = machine::protocol::NewNonce();
  EXPECT_EQ(Send(s).status, 200);
  EXPECT_EQ(Send(s).status, 401);
  EXPECT_EQ(service_->Requests().back().rejection, "nonce used before");
}

TEST_F(FakeServiceTest, PairingCarriesNoTokenAndNamesItsKey) {
  // The code is added once and used for two attempts: the one refused for its token must not use
  // it up, or the second could not succeed.
  service_->AddPairingCode("hvmp_a");
  const std::string body = Sprintf(R"({"code":"hvmp_a","publicKey":%q,"name":"n","capabilities":[],"mode":"attended"})",
                                   crypto::Base64Encode(keys_.publicKey, crypto::Base64::RawURL));
  EXPECT_EQ(Send({.target = "/v1/machine-agent/pair", .body = body}).status, 401);
  EXPECT_EQ(service_->Requests().back().rejection, "a token on a request made before pairing");
  EXPECT_EQ(Send({.target = "/v1/machine-agent/pair", .body = body, .withToken = false}).status, 200);
  // One machine from Start and one from the accepted pairing, even though both have the same
  // public key. The refused attempt added none.
  EXPECT_EQ(service_->Machines().size(), 2u);
}

TEST_F(FakeServiceTest, PreviousTokenOnlyForTheGrace) {
  // Replaces the service made by SetUp, as the default grace of a minute would make the test too
  // slow.
  Start({.tokenGrace = 300ms});
  auto rotated = Send({.target = "/v1/machine-agent/rotate", .body = "{}"});
  ASSERT_EQ(rotated.status, 200);
  auto fresh = json::Parse(rotated.body);
  ASSERT_TRUE(fresh.has_value());
  const std::string newToken(fresh->Find("token")->Text());
  // The service has switched to the new token, while machine_ is a copy made before the rotation
  // and still holds the old one. Send keeps using that old token by default, which the next checks
  // rely on.
  EXPECT_EQ(service_->Machine(machine_.id)->token, newToken);

  EXPECT_EQ(Send(Heartbeat()).status, 200);  // the old token, within the grace
  // Longer than the 300 ms grace, so the old token has run out by the next request.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(Send(Heartbeat()).status, 401);
  EXPECT_EQ(service_->Requests().back().rejection, "unknown token");
  Signed s = Heartbeat();
  s.token = newToken;
  EXPECT_EQ(Send(s).status, 200);
}

// All requests here are properly signed and carry a valid token, so each status comes from the
// endpoint's own checks and not from verification.
TEST_F(FakeServiceTest, ChecksWhatTheClientSends) {
  // Both commands get sequence number 1, each being the first of its machine. The 404 for
  // `foreign` is thus about whose command it is, not about a wrong number.
  const std::string id = service_->QueueCommand(machine_.id, {.kind = "displays"});
  auto other = service_->AddMachine(crypto::Ed25519Generate().publicKey);
  const std::string foreign = service_->QueueCommand(other.id, {.kind = "displays"});
  struct Case {
    std::string method, target, body;
    int status;
  };
  // The accepted result must stay last: a result stored earlier would turn it into a 409. Its 200
  // also shows that the refused results before it left nothing behind. The first case has the
  // parameters of a valid poll in the other order, so order counts; wait=26 is one above the 25
  // allowed.
  const Case cases[] = {
      {"GET", "/v1/machine-agent/commands/next?seen=0&wait=0", "", 400},
      {"GET", "/v1/machine-agent/commands/next?wait=26&seen=0", "", 400},
      {"GET", "/v1/machine-agent/commands/next?wait=0&seen=-1", "", 400},
      {"POST", "/v1/machine-agent/commands/next?wait=0&seen=0", "{}", 405},
      {"POST", "/v1/machine-agent/commands/" + foreign + "/result", R"({"seq":1,"status":"ok"})", 404},
      {"POST", "/v1/machine-agent/commands/" + id + "/result", R"({"seq":2,"status":"ok"})", 400},
      {"POST", "/v1/machine-agent/commands/" + id + "/result", R"({"seq":1,"status":"done"})", 400},
      {"POST", "/v1/machine-agent/commands/" + id + "/stream", R"({"chunks":[{"seq":1,"stream":"stdout","data":"!","ts":1}]})", 400},
      {"POST", "/v1/machine-agent/artifacts?kind=x&commandId=" + id, "b", 400},
      {"POST", "/v1/machine-agent/heartbeat", R"({"status":"ok","paused":false,"agentVersion":"1","inflight":null})", 400},
      {"GET", "/v1/machine-agent/update?os=darwin&arch=amd64&version=1", "", 400},
      {"POST", "/v1/machine-agent/elsewhere", "{}", 404},
      {"POST", "/v1/machine-agent/commands/" + id + "/result", R"({"seq":1,"status":"ok"})", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    EXPECT_EQ(Send({.method = c.method, .target = c.target, .body = c.body}).status, c.status);
  }
}

// A bench that streams command after command drops what each one sent;
// what other commands sent, and the records themselves, stay.
TEST_F(FakeServiceTest, ForgetsOneCommandsOutput) {
  const std::string a = service_->QueueCommand(machine_.id, {.kind = "exec"});
  const std::string b = service_->QueueCommand(machine_.id, {.kind = "exec"});
  for (const std::string& id : {a, b}) {
    EXPECT_EQ(Send({.target = "/v1/machine-agent/commands/" + id + "/stream",
                    .body = R"({"chunks":[{"seq":0,"stream":"stdout","data":"aGk=","ts":1}]})"})
                  .status,
              200);
    EXPECT_EQ(
        Send({.target = "/v1/machine-agent/artifacts?commandId=" + id + "&kind=transcript", .body = "hi"})
            .status,
        200);
  }
  service_->ForgetOutput(a);
  EXPECT_TRUE(service_->ChunksOf(a).empty());
  ASSERT_EQ(service_->ChunksOf(b).size(), 1u);
  EXPECT_EQ(service_->ChunksOf(b)[0].data, "hi");
  std::vector<std::string> artifacts, bodies;
  for (const auto& art : service_->Artifacts()) artifacts.push_back(art.commandId);
  for (const auto& r : service_->Requests()) bodies.push_back(r.commandId + " " + r.endpoint + " " + r.body);
  EXPECT_EQ(artifacts, std::vector<std::string>{b});
  // All four records remain, in the order sent. Those of `a` have lost their bodies, for the
  // stream and the artifact request alike, which is why their strings end in a space.
  EXPECT_THAT(bodies, ::testing::ElementsAre(
                          a + " stream ", a + " artifacts ",
                          b + " stream " + R"({"chunks":[{"seq":0,"stream":"stdout","data":"aGk=","ts":1}]})",
                          b + " artifacts hi"));
}

// A pause or a lease change made while no poll waits is answered by the
// next poll at once, as one made during a poll is: the agent would
// otherwise learn of it only when that poll's wait ran out.
TEST_F(FakeServiceTest, AChangeBetweenPollsIsAnsweredAtOnce) {
  const std::string poll = "/v1/machine-agent/commands/next?wait=20&seen=0";
  auto timed = [&] {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = Send({.method = "GET", .target = poll});
    return std::pair{r, std::chrono::steady_clock::now() - t0};
  };
  // Lets the service answer once with the state before any change, so that what follows is a
  // change between two polls and not the first state the machine ever sees.
  EXPECT_EQ(Send({.method = "GET", .target = "/v1/machine-agent/commands/next?wait=0&seen=0"}).status, 200);
  service_->SetPaused(machine_.id, true);
  auto [paused, tookPaused] = timed();
  EXPECT_THAT(paused.body, ::testing::HasSubstr(R"("paused":true)"));
  // Half of the poll's 20 seconds: far more than a prompt answer needs, yet a poll that sat out
  // its wait would fail.
  EXPECT_LT(tookPaused, 10s);
  service_->SetLeases(machine_.id, LeasesMode::Explicit, {FakeLease{"l1", 1, "view"}});
  auto [leased, tookLeased] = timed();
  EXPECT_THAT(leased.body, ::testing::HasSubstr(R"("leases":[{)"));
  EXPECT_LT(tookLeased, 10s);
}

// The long poll offers the first command above `seen` that no result has
// answered: a command queued again is offered until a result answers it,
// and then the next one is.
TEST_F(FakeServiceTest, ARedeliveredCommandIsOfferedUntilAnswered) {
  // Polls without waiting and gives the offered command as "id@seq", or "none" when the command is
  // null or the body does not parse.
  auto next = [&](int64_t seen) {
    auto r =
        Send({.method = "GET", .target = Sprintf("/v1/machine-agent/commands/next?wait=0&seen=%d", seen)});
    auto body = json::Parse(r.body);
    const json::Value* cmd = body ? body->Find("command") : nullptr;
    if (cmd == nullptr || cmd->IsNull()) return std::string("none");
    return Sprintf("%s@%s", cmd->Find("id")->Text(), cmd->Find("seq")->Text());
  };
  auto result = [&](const std::string& id, int64_t seq) {
    return Send({.target = "/v1/machine-agent/commands/" + id + "/result",
                 .body = Sprintf(R"({"seq":%d,"status":"ok"})", seq)})
        .status;
  };
  const std::string a = service_->QueueCommand(machine_.id, {.kind = "facts"});
  EXPECT_EQ(next(0), a + "@1");
  EXPECT_EQ(result(a, 1), 200);

  // The command now has the numbers 1 and 2, so `b`, queued next, gets 3.
  EXPECT_EQ(service_->Redeliver(a), 2);
  EXPECT_FALSE(service_->Redeliver("no-such-command"));
  const std::string b = service_->QueueCommand(machine_.id, {.kind = "facts"});
  // The agent's `seen` stays at 1: it started nothing new.
  EXPECT_EQ(next(1), a + "@2");
  // The same poll again: being offered does not take a command off the queue, only a result does.
  EXPECT_EQ(next(1), a + "@2");
  // The command was never queued under 5, so this is a bad request and does not count as an
  // answer.
  EXPECT_EQ(result(a, 5), 400);
  // Answered again, under either number: taken, and the next one comes.
  EXPECT_EQ(result(a, 1), 409);
  // The 409 still counted as an answer to number 2, although it named number 1; otherwise this
  // poll would offer the command at 2 again.
  EXPECT_EQ(next(1), b + "@3");
  EXPECT_EQ(next(0), b + "@3");
  EXPECT_EQ(result(b, 3), 200);
  EXPECT_EQ(next(0), "none");
}

TEST_F(FakeServiceTest, ScriptDrivesTheService) {
  // The id is that of the machine Start registered, so the script changes an existing machine and
  // Send's key and token keep working.
  const std::string script = Sprintf(R"({
    "clockSkewMs": 1500,
    "pairingCodes": ["hvmp_s"],
    "machines": [{"id": %q, "paused": true, "leases": null,
                  "heartbeat": {"rotateDue": true, "maxFps": 3},
                  "rotation": {"token": "hvmt_scripted", "rotateAfterSeconds": 60},
                  "commands": [{"kind": "facts", "seq": 4, "lease": {"generation": 2, "mode": "control"}},
                               {"raw": "{\"id\":\"x\",\"seq\":9,\"kind\":\"bogus\"}", "seq": 9}]}],
    "injections": [{"endpoint": "rotate", "status": 503, "times": 2, "headers": {"Retry-After": "1"}}]
  })", machine_.id);
  auto st = service_->ApplyScript(script);
  ASSERT_TRUE(st.has_value()) << st.error().Message();

  auto next = Send({.method = "GET", .target = "/v1/machine-agent/commands/next?wait=0&seen=0"});
  ASSERT_EQ(next.status, 200);
  auto body = json::Parse(next.body);
  ASSERT_TRUE(body.has_value()) << next.body;
  EXPECT_EQ(body->Find("command")->Find("seq")->Text(), "4");
  EXPECT_EQ(body->Find("command")->Find("lease")->Find("generation")->Text(), "2");
  EXPECT_TRUE(body->Find("paused")->AsBool());
  // A non-null pointer to a null value: the key must be present and hold null, which is different
  // from being left out.
  ASSERT_NE(body->Find("leases"), nullptr);
  EXPECT_TRUE(body->Find("leases")->IsNull());

  // No result was posted for command 4; raising `seen` to 4 is enough to pass it. The raw command
  // must arrive character for character, and the "seq" beside it in the script is what places it
  // in the queue.
  auto raw = Send({.method = "GET", .target = "/v1/machine-agent/commands/next?wait=0&seen=4"});
  EXPECT_THAT(raw.body, ::testing::StartsWith(R"({"command":{"id":"x","seq":9,"kind":"bogus"},)"));

  auto hb = Send(Heartbeat());
  ASSERT_EQ(hb.status, 200);
  auto beat = json::Parse(hb.body);
  ASSERT_TRUE(beat.has_value());
  EXPECT_TRUE(beat->Find("rotateDue")->AsBool());
  EXPECT_EQ(beat->Find("config")->Find("maxFps")->Text(), "3");

  // The injection answers two requests and is then spent. The third gets the scripted rotation,
  // which shows that the injected failures did not use it up.
  for (int status : {503, 503, 200}) {
    auto r = Send({.target = "/v1/machine-agent/rotate", .body = "{}"});
    EXPECT_EQ(r.status, status);
    if (status == 503) {
      EXPECT_EQ(r.headers.Get("Retry-After"), "1");
    } else {
      EXPECT_EQ(r.body, R"({"token":"hvmt_scripted","rotateAfterSeconds":60})");
    }
  }

  // Typos in a script are refused, not ignored.
  auto typo = service_->ApplyScript(R"({"machines":[{"id":"*","pasued":true}]})");
  ASSERT_FALSE(typo.has_value());
  EXPECT_THAT(typo.error().Message(), ::testing::HasSubstr(R"(unknown key "pasued")"));
}

// The program: ready line, control routes, record file on SIGTERM.
TEST(FakeServiceProgram, ServesUntilTerminated) {
  // The process id keeps test runs at the same time out of each other's files.
  auto dir = std::filesystem::temp_directory_path() / ("hv-fake-service-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto scriptFile = dir / "script.json";
  const auto recordFile = dir / "record.jsonl";
  // The temporary stream is closed at the end of this statement, so the script is fully written
  // before the program starts.
  std::ofstream(scriptFile) << R"({"pairingCodes":["hvmp_p"]})";

  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Makes the pipe the child's standard output. The original descriptors are then closed so that
    // no spare write end stays open in the program.
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    execl(FAKE_SERVICE_PROGRAM, FAKE_SERVICE_PROGRAM, "-script", scriptFile.c_str(), "-record", recordFile.c_str(),
          static_cast<char*>(nullptr));
    // Reached only when execl fails. _exit ends the child without running the test program's exit
    // handlers or flushing its copied buffers; the parent then reads an empty line and fails the
    // match below.
    _exit(127);
  }
  // Without this the parent would hold a write end itself, and the read loop would never see end
  // of file if the child died before printing its line.
  close(out[1]);
  std::string line;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  close(out[0]);
  ASSERT_THAT(line, ::testing::MatchesRegex("http://127\\.0\\.0\\.1:[0-9]+"));

  http::Client client;
  auto script = client.Do(rt::Background(),
                          http::Request{"POST", line + "/_fake/script", {}, R"({"enrollSecrets":[{"secret":"s"}]})"});
  ASSERT_TRUE(script.has_value());
  EXPECT_EQ(script->status, 200);
  // Sent with no signature headers and no token. It must be refused, yet still recorded, as the
  // checks below look for it.
  auto api = client.Do(rt::Background(), http::Request{"GET", line + "/v1/machine-agent/commands/next?wait=0&seen=0"});
  ASSERT_TRUE(api.has_value());
  EXPECT_EQ(api->status, 401);
  auto requests = client.Do(rt::Background(), http::Request{"GET", line + "/_fake/requests"});
  ASSERT_TRUE(requests.has_value());
  EXPECT_THAT(requests->body, ::testing::HasSubstr(R"("rejection":"missing token")"));

  kill(pid, SIGTERM);
  int status = 0;
  // The record file is read only after the program has exited, since it is written on termination.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::ifstream record(recordFile);
  std::string first;
  ASSERT_TRUE(std::getline(record, first));
  // The script request came earlier than this one, so finding "next" on the first line shows that
  // control routes are not recorded.
  EXPECT_THAT(first, ::testing::HasSubstr(R"("endpoint":"next")"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace hv::testing
