#include "wire/deskhost/deskhost.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/crypto/crypto.h"
#include "base/fs/fs.h"
#include "base/net/net.h"
#include "base/rt/context.h"
#include "testing/fake-deskhost/fake_deskhost.h"
#include "testing/support/temp_dir.h"

namespace hv::wire::deskhost {
namespace {

using namespace std::chrono_literals;
using testing::FakeDeskHost;
using Clock = std::chrono::steady_clock;

// ---- wire form and proofs ---------------------------------------------------

TEST(Proofs, FixedVectorsAndLabels) {
  // Both sides of the handshake compute these; a change breaks every peer.
  const std::string token(64, 'x');
  const std::string hexToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  const std::string nonce = "00112233445566778899aabbccddeeff";
  const std::string cnonce = "ffeeddccbbaa99887766554433221100";
  EXPECT_EQ(Mac(hexToken, nonce), "724bd1fd715e7838cbabdd9d00f2883bd3988f4f763b97e082f0710cc3f716e1");
  EXPECT_EQ(HostProof(hexToken, nonce, cnonce), "bbaab0c41ce49c40beeb0d3b111b2ccd0e0886bce4973a1a7c034258a2fe8ab1");
  // The host's proof is not the client's under any split of its input.
  EXPECT_NE(Mac(token, nonce), HostProof(token, nonce, ""));
  EXPECT_NE(HostProof(token, nonce, cnonce), HostProof(token, nonce + "\n" + cnonce.substr(0, 1), cnonce.substr(1)));

  auto c1 = newCNonce();
  auto c2 = newCNonce();
  ASSERT_TRUE(c1 && c2);
  EXPECT_EQ(c1->size(), 32u);
  EXPECT_EQ(c1->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*c1, *c2);
}

TEST(Message, EmptyKeysLeftOutAndLenientReading) {
  EXPECT_EQ(EncodeLine(Message{}), "{}\n");
  Message req;
  req.id = 7;
  req.method = "gate.state";
  req.params.bytes = "{}";
  EXPECT_EQ(EncodeLine(req), R"({"id":7,"method":"gate.state","params":{}})"
                             "\n");
  Message hello;
  hello.hello = Hello{2, "ab"};
  EXPECT_EQ(EncodeLine(hello), R"({"hello":{"v":2,"nonce":"ab"}})"
                               "\n");

  auto m = DecodeLine(R"({"ID":3,"Result":{"x":1},"future":true,"Error":{"code":"busy","message":"m"}})");
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->id, 3u);
  EXPECT_EQ(m->result.bytes, R"({"x":1})");
  ASSERT_TRUE(m->error);
  EXPECT_EQ(m->error->code, "busy");
  for (const char* bad : {"", "[]", R"({"id":-1})", R"({"ok":"yes"})", "{} {}"}) {
    EXPECT_FALSE(DecodeLine(bad)) << bad;
  }
}

TEST(IPCErrorValue, ReadsCodeColonMessageAndCarriesItself) {
  Error err = Errorf("desktop host refused the handshake: %w", IPCError{"busy", "too many"}.AsError());
  EXPECT_EQ(err.Message(), "desktop host refused the handshake: busy: too many");
  const IPCError* found = As<IPCError>(err);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->code, "busy");
  EXPECT_EQ(found->message, "too many");
}

// ---- environment -------------------------------------------------------------

fs::Environment EnvOf(std::map<std::string, std::string> vars) {
  fs::Environment env;
  env.getenv = [vars](const std::string& name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
  env.accountHome = [] { return std::string(); };
  return env;
}

TEST(Env, FromEnvNeedsBothPathsTrimmed) {
  struct Case {
    std::map<std::string, std::string> env;
    bool present;
    std::string socket, tokenFile;
  };
  const Case cases[] = {
      {{{kSocketEnv, " /run/agentd.sock\n"}, {kTokenFileEnv, "\t/d/agent.token "}}, true, "/run/agentd.sock",
       "/d/agent.token"},
      {{{kSocketEnv, "rel.sock"}, {kTokenFileEnv, "rel.token"}}, true, "rel.sock", "rel.token"},
      {{{kSocketEnv, "/run/agentd.sock"}, {kTokenFileEnv, "  "}}, false, "", ""},
      {{{kTokenFileEnv, "/d/agent.token"}}, false, "", ""},
      {{}, false, "", ""},
  };
  for (const auto& c : cases) {
    auto client = FromEnv(EnvOf(c.env));
    ASSERT_EQ(client != nullptr, c.present);
    if (!client) continue;
    EXPECT_EQ(client->Socket(), c.socket);
    EXPECT_EQ(client->TokenFile(), c.tokenFile);
  }
}

TEST(Env, PrivateDirsAbsoluteEntriesCleanedThenTheTokenFolder) {
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {{}, {}},
      {{{kPrivateDirsEnv, ""}, {kTokenFileEnv, "/t/agent.token"}}, {"/t"}},
      {{{kPrivateDirsEnv, " /a//b/ : rel/x :: /c/./d/../e :/"}, {kTokenFileEnv, " /state/run/../agent.token "}},
       {"/a/b", "/c/e", "/", "/state"}},
      {{{kPrivateDirsEnv, "/x:/x"}, {kTokenFileEnv, "agent.token"}}, {"/x", "/x"}},
  };
  for (const auto& c : cases) EXPECT_EQ(PrivateDirs(EnvOf(c.env)), c.want);
}

// ---- calls against the host double -----------------------------------------

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.Path().empty());
    auto host = FakeDeskHost::Start({.dir = dir_.Path()});
    ASSERT_TRUE(host) << host.error().Message();
    host_ = std::move(*host);
  }

  std::unique_ptr<Client> NewClient(std::chrono::nanoseconds callLimit = kCallLimit,
                                    std::chrono::nanoseconds elevateLimit = kElevateLimit) {
    return std::make_unique<Client>(ClientOptions{host_->SocketPath(), host_->TokenFile(), callLimit, elevateLimit});
  }
  void WriteToken(const std::string& text) { ASSERT_TRUE(fs::WriteFileAtomic(host_->TokenFile(), text, 0600)); }
  rt::ContextPtr Ctx() { return rt::Background(); }

  testsupport::TempDir dir_{"deskhost"};
  std::unique_ptr<FakeDeskHost> host_;
};

TEST_F(ClientTest, GateForAnswersAndTheTokenIsReadAtEveryCall) {
  host_->Handle("gate.state", [](const FakeDeskHost::Request&) {
    return FakeDeskHost::Result(R"({"inputBlocked":true,"reason":"a consent prompt just closed","paused":true})");
  });
  auto client = NewClient();
  // A token file ending in a newline proves the same as one without.
  WriteToken(host_->AgentToken() + "\n");
  auto st = client->GateFor(Ctx(), std::nullopt);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(*st, (GateState{true, "a consent prompt just closed", true, false}));

  // A new token (a restarted daemon) is followed at the next call.
  WriteToken(std::string(64, '0'));
  auto refused = client->GateFor(Ctx(), std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "desktop host refused the handshake: auth: authentication failed");
  ASSERT_NE(As<IPCError>(refused.error()), nullptr);
  EXPECT_EQ(As<IPCError>(refused.error())->code, "auth");
  WriteToken(host_->AgentToken());
  EXPECT_TRUE(client->GateFor(Ctx(), std::nullopt));
}

TEST_F(ClientTest, HandshakeFailures) {
  const std::string notProved = "desktop host: the endpoint did not prove it is this user's havelo-agentd";
  const std::string otherTokenProof = HostProof(std::string(64, 'f'), "n", "c");
  struct Case {
    const char* name;
    FakeDeskHost::Quirks quirks;
    std::string want;
    bool nothingSent = false;
  };
  std::vector<Case> cases = {
      {"no hello", {.noHello = true}, "desktop host: bad hello", true},
      {"garbage hello", {.hello = "hello there"}, "desktop host: bad hello", true},
      {"hello key missing", {.hello = R"({"ok":true})"}, "desktop host: bad hello", true},
      {"version 3", {.hello = R"({"hello":{"v":3,"nonce":"00"}})"}, "desktop host: it speaks IPC v3, this agent v2",
       true},
      {"version missing", {.hello = R"({"hello":{"nonce":"00"}})"}, "desktop host: it speaks IPC v0, this agent v2",
       true},
      {"not ok", {.handshakeAnswer = R"({"ok":false,"proof":"x"})"}, "desktop host refused the handshake"},
      {"answer not json", {.handshakeAnswer = "ok"}, "desktop host refused the handshake"},
      {"proof of another token", {.proof = otherTokenProof}, notProved},
      {"proof of other length", {.proof = "abc"}, notProved},
      {"ok without proof", {.handshakeAnswer = R"({"ok":true})"}, notProved},
  };
  auto client = NewClient();
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = host_->Received().size();
    host_->SetQuirks(c.quirks);
    auto st = client->GateFor(Ctx(), std::nullopt);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.want);
    EXPECT_EQ(As<IPCError>(st.error()), nullptr);
    // Nothing goes to a host that failed its hello; nothing but the
    // handshake line to one that failed its proof.
    EXPECT_EQ(host_->Received().size() - before, c.nothingSent ? 0u : 1u);
  }
  EXPECT_TRUE(host_->Requests().empty());
}

TEST_F(ClientTest, MissingTokenFileOrSocket) {
  auto noToken = std::make_unique<Client>(host_->SocketPath(), dir_.Join("absent.token"));
  auto st = noToken->GateFor(Ctx(), std::nullopt);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message().rfind("desktop host token: ", 0), 0u) << st.error().Message();

  // A link in the token's place, even to the real token, and an endless
  // file are refused before anything is sent.
  for (const char* target : {"real", "/dev/zero"}) {
    const std::string link = dir_.Join("linked.token");
    ::unlink(link.c_str());
    ASSERT_EQ(::symlink(std::string(target) == "real" ? host_->TokenFile().c_str() : target, link.c_str()), 0);
    auto linked = std::make_unique<Client>(host_->SocketPath(), link);
    st = linked->GateFor(Ctx(), std::nullopt);
    ASSERT_FALSE(st) << target;
    EXPECT_EQ(st.error().Message().rfind("desktop host token: ", 0), 0u) << st.error().Message();
  }

  auto noSocket = std::make_unique<Client>(dir_.Join("absent.sock"), host_->TokenFile());
  st = noSocket->GateFor(Ctx(), std::nullopt);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message().rfind("desktop host unreachable: ", 0), 0u) << st.error().Message();
  EXPECT_EQ(host_->Authenticated(), 0u);
}

TEST_F(ClientTest, BusyWhenFourAgentCallsAreInFlight) {
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  bool release = false;
  host_->Handle("gate.state", [&](const FakeDeskHost::Request&) {
    std::unique_lock lock(mu);
    ++inside;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    return FakeDeskHost::Result("{}");
  });
  auto client = NewClient();
  std::vector<std::thread> calls;
  std::vector<char> ok(4, 0);  // not vector<bool>: its bits share words
  for (int i = 0; i < 4; ++i) {
    calls.emplace_back([&, i] { ok[i] = client->GateFor(Ctx(), std::nullopt).has_value(); });
  }
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return inside == 4; }));
  }
  auto fifth = client->GateFor(Ctx(), std::nullopt);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  for (auto& t : calls) t.join();
  ASSERT_FALSE(fifth);
  EXPECT_EQ(fifth.error().Message(), "desktop host refused the handshake: busy: too many connections for this credential");
  EXPECT_EQ(As<IPCError>(fifth.error())->code, "busy");
  EXPECT_EQ(ok, std::vector<char>(4, 1));
  // Room again once they have ended.
  EXPECT_TRUE(client->GateFor(Ctx(), std::nullopt));
}

TEST_F(ClientTest, RepliesEventsOtherIdsAndErrors) {
  struct Case {
    const char* name;
    FakeDeskHost::Quirks quirks;
    bool ok;
    GateState want;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"event and another id first",
       {.beforeReply = {R"({"event":"status","data":{"paused":true},"id":{id}})", R"({"id":999,"result":{"paused":true}})",
                        "not json"},
        .reply = R"({"id":{id},"result":{"reason":"r"}})"},
       true,
       {false, "r", false, false},
       ""},
      {"neither result nor error", {.reply = R"({"id":{id}})"}, true, {}, ""},
      {"null result", {.reply = R"({"id":{id},"result":null})"}, true, {}, ""},
      {"keys in another case", {.reply = R"({"ID":{id},"RESULT":{"InputBlocked":true,"extra":1}})"}, true,
       {true, "", false, false}, ""},
      {"error reply", {.reply = R"({"id":{id},"error":{"code":"internal","message":"boom"}})"}, false, {},
       "internal: boom"},
      {"result of a wrong type", {.reply = R"({"id":{id},"result":{"paused":"yes"}})"}, false, {},
       "json: cannot unmarshal string into field paused of type bool"},
      {"closed before the reply", {.closeBeforeReply = true}, false, {}, "desktop host closed the connection"},
  };
  auto client = NewClient(2s);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host_->SetQuirks(c.quirks);
    auto st = client->GateFor(Ctx(), std::nullopt);
    ASSERT_EQ(st.has_value(), c.ok) << (st ? "" : st.error().Message());
    if (c.ok) {
      EXPECT_EQ(*st, c.want);
    } else {
      EXPECT_EQ(st.error().Message(), c.err);
    }
  }
  host_->SetQuirks({.reply = R"({"id":{id},"error":{"code":"input_gate","message":"held"}})"});
  auto st = client->GateFor(Ctx(), std::nullopt);
  ASSERT_FALSE(st);
  ASSERT_NE(As<IPCError>(st.error()), nullptr);
  EXPECT_EQ(As<IPCError>(st.error())->code, "input_gate");
}

TEST_F(ClientTest, ReplyLineLimitCountsTheNewline) {
  // With the first call's id 1, the reply line is exactly `size` bytes
  // before its newline.
  auto replyOf = [](size_t size) {
    const std::string head = R"({"id":1,"result":{"reason":")", tail = R"("}})";
    std::string line = head + std::string(size - head.size() - tail.size(), 'r') + tail;
    return line.replace(line.find("1"), 1, "{id}");
  };
  host_->SetQuirks({.reply = replyOf(kMaxLineBytes - 1)});
  auto fits = NewClient()->GateFor(Ctx(), std::nullopt);
  ASSERT_TRUE(fits) << fits.error().Message();
  EXPECT_EQ(fits->reason, std::string(kMaxLineBytes - 1 - 31, 'r'));

  host_->SetQuirks({.reply = replyOf(kMaxLineBytes)});
  auto tooLong = NewClient()->GateFor(Ctx(), std::nullopt);
  ASSERT_FALSE(tooLong);
  EXPECT_TRUE(IsExactly(tooLong.error(), net::ErrLineTooLong)) << tooLong.error().Message();
}

TEST_F(ClientTest, DeadlinesOrdinaryElevateAndTheCallers) {
  auto client = NewClient(300ms, 20s);
  auto elapsed = [](auto start) { return Clock::now() - start; };

  // An ordinary call ends at its own limit with the reading deadline.
  host_->SetQuirks({.neverReply = true});
  auto start = Clock::now();
  auto st = client->GateFor(Ctx(), std::nullopt);
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsExactly(st.error(), net::ErrTimeout)) << st.error().Message();
  EXPECT_GE(elapsed(start), 300ms);
  EXPECT_LT(elapsed(start), 15s);

  // An earlier deadline of the caller wins over the call's limit.
  auto patient = NewClient();
  auto [short_, cancelShort] = rt::WithTimeout(Ctx(), 300ms);
  start = Clock::now();
  st = patient->GateFor(short_, std::nullopt);
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsExactly(st.error(), net::ErrTimeout) || IsExactly(st.error(), rt::DeadlineExceeded))
      << st.error().Message();
  EXPECT_LT(elapsed(start), 15s);

  // So does its cancellation.
  auto [cancelable, cancel] = rt::WithCancel(Ctx());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  st = patient->GateFor(cancelable, std::nullopt);
  canceller.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsExactly(st.error(), rt::Canceled)) << st.error().Message();

  // elevate.request outlasts the ordinary limit.
  host_->SetQuirks({});
  host_->Handle("elevate.request", [](const FakeDeskHost::Request&) {
    std::this_thread::sleep_for(1s);
    return FakeDeskHost::Result(R"({"commandId":"c1","status":"succeeded"})");
  });
  auto res = client->Elevate(Ctx(), ElevateRequest{.commandId = "c1"});
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->status, "succeeded");
  cancelShort();
}

TEST_F(ClientTest, IdsStartAtOneAndNeverRepeat) {
  auto client = NewClient();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client->GateFor(Ctx(), std::nullopt));
  std::vector<uint64_t> ids;
  for (const auto& r : host_->Requests()) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<uint64_t>{1, 2, 3}));

  // Concurrent callers of one client each get their own id.
  testsupport::TempDir wide("deskhost-wide");
  auto host = FakeDeskHost::Start({.dir = wide.Path(), .maxAgentConns = 64});
  ASSERT_TRUE(host);
  Client shared(ClientOptions{(*host)->SocketPath(), (*host)->TokenFile()});
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        if (!shared.GateFor(Ctx(), std::nullopt)) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  std::set<uint64_t> seen;
  for (const auto& r : (*host)->Requests()) seen.insert(r.id);
  EXPECT_EQ(seen.size(), 30u);
  EXPECT_EQ(*seen.begin(), 1u);
  EXPECT_EQ(*seen.rbegin(), 30u);
}

TEST_F(ClientTest, GateForNamesOnlyAPrincipalWithKindAndId) {
  struct Case {
    std::optional<Principal> principal;
    std::string params;
  };
  const Case cases[] = {
      {std::nullopt, "{}"},
      {Principal{"agent", "", "Bot"}, "{}"},
      {Principal{"", "u1", ""}, "{}"},
      {Principal{"user", "u1", ""}, R"({"principal":{"kind":"user","id":"u1","label":""}})"},
  };
  auto client = NewClient();
  for (const auto& c : cases) {
    ASSERT_TRUE(client->GateFor(Ctx(), c.principal));
    EXPECT_EQ(host_->Requests().back().method, "gate.state");
    EXPECT_EQ(host_->Requests().back().params, c.params);
  }
}

TEST_F(ClientTest, ElevateSendsItsRecordAndReadsTheBrokersAnswer) {
  auto client = NewClient();
  ElevateRequest bare{.commandId = "c1", .seq = 5, .op = "hosts.write", .reason = "r", .origin = "shell",
                      .expiresAt = 1700000000000};
  auto res = client->Elevate(Ctx(), bare);
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(host_->Requests().back().params,
            R"({"commandId":"c1","seq":5,"lease":null,"principal":{"kind":"","id":"","label":""},)"
            R"("op":"hosts.write","args":{},"reason":"r","origin":"command","expiresAt":1700000000000})");
  EXPECT_EQ(*res, (ElevateResult{.commandId = "c1", .status = "succeeded", .consent = "none"}));

  host_->Handle("elevate.request", [](const FakeDeskHost::Request&) {
    return FakeDeskHost::Result(
        R"({"commandId":"c2","status":"failed","consent":"standing-grant","exitCode":-1,"message":"stopped",)"
        R"("undo":{"op":"hosts.restore","args":{"backup":"b1"}},"later":true})");
  });
  ElevateRequest full{.commandId = "c2", .seq = 9, .lease = LeaseRef{"l1", 3, "control"},
                      .principal = {"user", "u1", "Ann"}, .op = "service.restart", .args = {{"name", "x"}, {"a", "1"}}};
  res = client->Elevate(Ctx(), full);
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(host_->Requests().back().params,
            R"({"commandId":"c2","seq":9,"lease":{"id":"l1","generation":3,"mode":"control"},)"
            R"("principal":{"kind":"user","id":"u1","label":"Ann"},"op":"service.restart",)"
            R"("args":{"a":"1","name":"x"},"reason":"","origin":"command","expiresAt":0})");
  EXPECT_EQ(*res, (ElevateResult{"c2", "failed", "standing-grant", -1, "stopped",
                                 ElevateUndo{"hosts.restore", {{"backup", "b1"}}}}));
  EXPECT_EQ(json::Encode(*res), R"({"commandId":"c2","status":"failed","consent":"standing-grant","exitCode":-1,)"
                                R"("message":"stopped","undo":{"op":"hosts.restore","args":{"backup":"b1"}}})");
}

TEST_F(ClientTest, HostErrorsReachTheCallerWithTheirCode) {
  auto client = NewClient();
  json::Value out = json::Value::String("untouched");
  struct Case {
    std::string method;
    json::Value params;
    std::string err;
  };
  json::Value extra = json::Value::Object();
  extra.Set("principal", json::Value::String("u1"));
  const Case cases[] = {
      {"no.such", json::Value::Object(), "unknown_method: no.such"},
      {"gate.state", extra, "bad_request: json: cannot unmarshal string into field principal of type object"},
  };
  for (const auto& c : cases) {
    Status st = client->Call(Ctx(), c.method, c.params, &out);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.err);
    EXPECT_EQ(out, json::Value::String("untouched"));
  }
  // With the owner's token the agent-only method is refused.
  WriteToken(host_->OwnerToken());
  auto res = client->Elevate(Ctx(), ElevateRequest{});
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Message(), "forbidden: elevate.request is not available to this connection");
  EXPECT_EQ(As<IPCError>(res.error())->code, "forbidden");
}

}  // namespace
}  // namespace hv::wire::deskhost
