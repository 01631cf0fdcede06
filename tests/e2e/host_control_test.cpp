// The local approval of remote control through the running host: the
// machine agent's control.check over IPC, the person's control.respond,
// the indicator window, the control access policy and the mirror to the
// service through the fake havelo-machine.
#include <map>
#include <string>
#include <vector>

#include "apps/desktop/agent/internal/approval/approvals.h"
#include "apps/desktop/agent/internal/approval/consent_approval.h"
#include "apps/desktop/agent/internal/host/host_fixture.h"
#include "base/crypto/crypto.h"

namespace hv::agentd::host {
namespace hosttest {
namespace {

using namespace approval;  // NOLINT(google-build-using-namespace)

// The fake clock's start plus an hour, in Unix milliseconds.
constexpr int64_t kExpires = 1704067200000 + 3600000;

// The agent's status: paired as m-1 of org-1, with a control lease of
// generation `generation` held by `person`.
std::string StatusOf(int generation, const std::string& person = "ann") {
  return Sprintf(R"({"paired":true,"orgId":"org-1","machineId":"m-1","online":true,"lease":{"id":"lease-1",)"
                 R"("generation":%d,"mode":"control","principal":{"kind":"user","id":"%s","label":"Ann"},)"
                 R"("expiresAt":%d}})",
                 generation, person, kExpires);
}

// control.check's params for that lease; `principal` is its JSON.
std::string AskFor(int generation, const std::string& principal = R"({"kind":"user","id":"ann"})") {
  return Sprintf(
      R"({"lease":{"id":"lease-1","generation":%d,"mode":"control","principal":%s,"expiresAt":%d}})",
      generation, principal, kExpires);
}

const std::string kPending = R"({"askId":"ask-1","status":"pending","answer":""})";

class ControlTest : public HostTest {
 protected:
  ControlTest() {
    std::ofstream(cfg_.paths.StateFile()) << R"({"enabled": true})";
    Agent(StatusOf(3));
  }

  // The fake's answers: the status, then an entry per further word.
  void Agent(const std::string& status, const std::map<std::string, std::string>& more = {}) {
    std::map<std::string, std::string> words = {{"consent-report", Out(kPending)},
                                                {"consent-answer", Out(kPending)}};
    for (const auto& [word, entry] : more) words[word] = entry;
    std::string script = R"({"run": {"sleep": 60}, "status": )" + Out(status);
    for (const auto& [word, entry] : words) script += ", " + json::Encode(word) + ": " + entry;
    Script(script + "}");
  }
  static std::string Out(const std::string& stdout) { return R"({"stdout": )" + json::Encode(stdout) + "}"; }
  static std::string Fails() { return R"({"exit": 1, "stderr": "service unreachable"})"; }

  void Start() {
    host_ = Make();
    StartRun(host_);
    agent_ = RawPeer::Dial(cfg_.paths.socket);
    auto ok = agent_.Handshake(*ipc::ReadToken(cfg_.paths.AgentTokenFile()));
    ASSERT_TRUE(ok && ok->ok);
    owner_ = Owner();
  }
  ipc::Message Call(RawPeer& p, const std::string& method, const std::string& params) {
    EXPECT_TRUE(p.Send(Sprintf(R"({"id":%d,"method":"%s","params":%s})", ++id_, method, params)));
    return Answer(p);
  }
  // control.check's answer as its JSON.
  std::string Check(const std::string& params) {
    ipc::Message m = Call(agent_, "control.check", params);
    EXPECT_FALSE(m.error) << (m.error ? m.error->message : "");
    return m.result.bytes;
  }
  static std::string Verdict(bool allowed, std::string_view reason) {
    return Sprintf(R"({"allowed":%t,"reason":"%s"})", allowed, reason);
  }
  ipc::Message Respond(const std::string& requestId, bool allow) {
    return Call(owner_, "control.respond", Sprintf(R"({"requestId":"%s","allow":%t})", requestId, allow));
  }
  void SubscribeIndicator() {
    indicator_ = Owner();
    ASSERT_FALSE(Call(indicator_, "subscribe", R"({"role":"indicator"})").error);
  }
  std::optional<ControlConsent> Request() { return host_->Snapshot().controlConsent; }
  // Mirror passes are single-flight, so a snapshot taken while another
  // pass runs skips its own: what the mirror does is waited for.
  template <class Cond>
  bool Mirrored(Cond cond) {
    return Eventually([&] {
      auto r = Request();
      return cond(r);
    });
  }
  // The payloads `word` was given, in order.
  std::vector<json::Value> Payloads(const std::string& word) const {
    std::vector<json::Value> out;
    std::ifstream in(MachineDir() + "/calls.jsonl");
    for (std::string line; std::getline(in, line);) {
      auto v = json::Parse(line);
      if (v->Find("argv")->Items()[0].Text() != word) continue;
      out.push_back(*json::Parse(*crypto::HexDecode(v->Find("stdin")->Text())));
    }
    return out;
  }
  std::vector<audit::Record> Records(const std::string& kind) const {
    std::vector<audit::Record> out;
    std::ifstream in(dir_.Join("logs/audit.jsonl"));
    for (std::string line; std::getline(in, line);) {
      auto r = json::Decode<audit::Record>(line);
      if (r->kind == kind) out.push_back(*r);
    }
    return out;
  }

  std::shared_ptr<Host> host_;
  RawPeer agent_, owner_, indicator_;
  int id_ = 0;
};

TEST_F(ControlTest, FirstCheckWaitsForThePersonThenForTheIndicator) {
  Start();
  EXPECT_EQ(Check(AskFor(3)), Verdict(false, kReasonRequired));
  EXPECT_EQ(Count("quiesce"), 1U);
  ASSERT_TRUE(Mirrored([](const auto& r) { return r && r->askId == "ask-1"; }));
  auto r = Request();
  EXPECT_EQ(r->state, kConsentPending);
  EXPECT_TRUE(host_->Snapshot().inputBlocked);
  EXPECT_EQ(HostAccess::GateBlocked(*host_), std::make_pair(true, std::string(kApprovalHoldReason)));
  // Reported to the service with no answer yet.
  auto reports = Payloads("consent-report");
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports[0].Find("localConsentId")->Text(), r->requestId);
  EXPECT_EQ(reports[0].Find("leaseId")->Text(), "lease-1");
  EXPECT_EQ(reports[0].Find("answer")->Text(), "");

  // The next command finds the same request: no second quiesce.
  EXPECT_EQ(Check(AskFor(3)), Verdict(false, kReasonRequired));
  EXPECT_EQ(Count("quiesce"), 1U);

  ipc::Message answered = Respond(r->requestId, true);
  ASSERT_FALSE(answered.error) << answered.error->message;
  auto snap = json::Decode<StatusSnapshot>(answered.result.bytes, json::Lenient());
  ASSERT_TRUE(snap && snap->controlConsent);
  EXPECT_EQ(snap->controlConsent->state, kConsentAllowed);
  auto consent = Records("control.consent");
  ASSERT_EQ(consent.size(), 1U);
  EXPECT_EQ(consent[0].actor, kOwnerActor);
  EXPECT_EQ(consent[0].detail, "request " + r->requestId + " allowed=true");
  // The hold ends with the answer; the gate lingers a moment.
  clock_.Advance(2s);
  EXPECT_FALSE(HostAccess::GateBlocked(*host_).first);

  EXPECT_EQ(Check(AskFor(3)), Verdict(false, kReasonIndicatorRequired));
  SubscribeIndicator();
  EXPECT_EQ(Check(AskFor(3)), Verdict(true, kReasonRequired));

  // A new generation of the lease is a new question.
  Agent(StatusOf(4));
  EXPECT_EQ(Check(AskFor(4)), Verdict(false, kReasonRequired));
  EXPECT_EQ(Count("quiesce"), 2U);
  EXPECT_NE(Request()->requestId, r->requestId);
  EXPECT_EQ(Check(AskFor(3)), Verdict(false, kReasonStaleLease));
}

TEST_F(ControlTest, RespondAnswersOnlyAWaitingRequest) {
  Start();
  ASSERT_EQ(Check(AskFor(3)), Verdict(false, kReasonRequired));
  const std::string first = Request()->requestId;

  struct Case {
    const char* name;
    std::string params;
  };
  const std::vector<Case> refused = {
      {"without allow", Sprintf(R"({"requestId":"%s"})", first)},
      {"unknown id", R"({"requestId":"0123","allow":true})"},
  };
  for (const auto& c : refused) {
    ipc::Message m = Call(owner_, "control.respond", c.params);
    ASSERT_TRUE(m.error) << c.name;
    EXPECT_EQ(m.error->code, "stale_consent") << c.name;
    EXPECT_EQ(m.error->message, "This control request is no longer waiting for approval") << c.name;
  }
  EXPECT_EQ(Request()->state, kConsentPending);

  ASSERT_FALSE(Respond(first, false).error);
  ipc::Message again = Respond(first, true);
  ASSERT_TRUE(again.error);
  EXPECT_EQ(again.error->code, "stale_consent");
  SubscribeIndicator();
  EXPECT_EQ(Check(AskFor(3)), Verdict(false, kReasonDenied));
  EXPECT_EQ(Check(AskFor(3)), Verdict(false, kReasonDenied));
  EXPECT_EQ(Records("control.consent").back().detail, "request " + first + " allowed=false");
}

TEST_F(ControlTest, NoQuestionForABlockedControllerOrAStaleLease) {
  Start();
  struct Case {
    const char* name;
    std::string params;
    std::string_view reason;
  };
  const std::vector<Case> cases = {
      {"no principal", AskFor(3, "null"), kReasonStaleLease},
      {"another person", AskFor(3, R"({"kind":"user","id":"bob"})"), kReasonStaleLease},
      {"old generation", AskFor(2), kReasonStaleLease},
  };
  for (const auto& c : cases) EXPECT_EQ(Check(c.params), Verdict(false, c.reason)) << c.name;

  // Either side alone is enough: the asked principal (bob, not the
  // holder), then the lease's holder (ann) asked about by somebody else.
  HostAccess::Block(*host_, BlockedPrincipal{"user", "bob", "", {}});
  EXPECT_EQ(Check(AskFor(3, R"({"kind":"user","id":"bob"})")), Verdict(false, kReasonControllerBlocked));
  HostAccess::Block(*host_, BlockedPrincipal{"user", "ann", "", {}});
  EXPECT_EQ(Check(AskFor(3, R"({"kind":"user","id":"carol"})")), Verdict(false, kReasonControllerBlocked));
  EXPECT_EQ(Check(AskFor(3)), Verdict(false, kReasonControllerBlocked));
  // The asked principal alone is enough.
  EXPECT_EQ(Check(AskFor(3, R"({"kind":"user","id":"ann"})")), Verdict(false, kReasonControllerBlocked));
  EXPECT_FALSE(Request());
  EXPECT_EQ(Count("quiesce"), 0U);
  EXPECT_FALSE(HostAccess::GateBlocked(*host_).first);
}

// A pause of the daemon ends the approval given for the lease; after the
// resume the same lease is a new question.
TEST_F(ControlTest, PauseOfTheDaemonDropsTheApproval) {
  Start();
  SubscribeIndicator();
  ASSERT_EQ(Check(AskFor(3)), Verdict(false, kReasonRequired));
  const std::string first = Request()->requestId;
  ASSERT_FALSE(Respond(first, true).error);
  ASSERT_EQ(Check(AskFor(3)), Verdict(true, kReasonRequired));

  ASSERT_FALSE(Call(owner_, "pause", "{}").error);
  EXPECT_EQ(Check(AskFor(3)), Verdict(false, kReasonStaleLease));
  EXPECT_FALSE(Request());

  ASSERT_FALSE(Call(owner_, "resume", "{}").error);
  EXPECT_EQ(Check(AskFor(3)), Verdict(false, kReasonRequired));
  EXPECT_NE(Request()->requestId, first);
  EXPECT_EQ(Count("quiesce"), 2U);
}

TEST_F(ControlTest, AgentThatCannotStopCancelsTheRequest) {
  Agent(StatusOf(3), {{"quiesce", Fails()}});
  Start();
  ipc::Message m = Call(agent_, "control.check", AskFor(3));
  ASSERT_TRUE(m.error);
  EXPECT_EQ(m.error->code, "internal");
  EXPECT_FALSE(Request());
  clock_.Advance(2s);
  EXPECT_FALSE(HostAccess::GateBlocked(*host_).first);
  EXPECT_EQ(Count("consent-report"), 0U);  // never waited for anyone
}

TEST_F(ControlTest, TrustedRequesterIsApprovedAtOnceUntilThePolicyChanges) {
  const std::string ann =
      R"({"orgId":"org-1","machineId":"m-1","clientId":"user:ann","personId":"ann","label":"Ann"})";
  std::ofstream(dir_.Join("state/control-access.json"))
      << R"({"mode":"trusted_requesters","enabled":true,"sessionLimitMs":60000,"approved":[)" + ann +
             R"(],"blockedClients":[],"blockedPersons":[]})";
  Start();
  SubscribeIndicator();
  EXPECT_EQ(Check(AskFor(3)), Verdict(true, ""));
  EXPECT_EQ(Count("quiesce"), 0U);
  EXPECT_FALSE(host_->Snapshot().inputBlocked);
  auto r = Request();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->approvalMode, kModeTrustedRequesters);
  auto records = Records("control.auto_allowed");
  ASSERT_EQ(records.size(), 1U);
  EXPECT_EQ(records[0].actor, "user:ann");
  EXPECT_EQ(records[0].detail,
            R"({"generation":3,"leaseId":"lease-1","mode":"trusted_requesters","requester":)" + ann +
                R"(,"time":"2024-01-01T00:00:00Z"})");
  EXPECT_EQ(Check(AskFor(3)), Verdict(true, ""));
  EXPECT_EQ(Records("control.auto_allowed").size(), 1U);
  EXPECT_EQ(Count("consent-report") + Count("consent-answer"), 0U);  // nothing mirrored

  ControlAccessPolicy p = DefaultControlPolicy();
  ASSERT_TRUE(HostAccess::ConfigurePolicy(*host_, p));
  EXPECT_EQ(Check(AskFor(3)), Verdict(false, kReasonRequired));
  EXPECT_EQ(Request()->approvalMode, "");
}

TEST_F(ControlTest, ServiceAnswersAPendingRequest) {
  Start();
  SubscribeIndicator();
  ASSERT_EQ(Check(AskFor(3)), Verdict(false, kReasonRequired));
  Agent(StatusOf(3), {{"consent-answer", Out(R"({"askId":"ask-1","status":"answered","answer":"once"})")}});
  host_->Refresh(rt::Background());
  ASSERT_TRUE(Mirrored([](const auto& r) { return r && r->state == kConsentAllowed; }));
  EXPECT_EQ(Payloads("consent-answer").back().Find("askId")->Text(), "ask-1");
  EXPECT_EQ(Check(AskFor(3)), Verdict(true, kReasonRequired));
  EXPECT_TRUE(Records("control.consent").empty());
}

// The person allowed here, but the service's final word was no: the same
// person may have refused elsewhere, and the service's answer stands.
TEST_F(ControlTest, ServiceFinalAnswerStandsOverTheLocalOne) {
  Start();
  SubscribeIndicator();
  ASSERT_EQ(Check(AskFor(3)), Verdict(false, kReasonRequired));
  ASSERT_TRUE(Mirrored([](const auto& r) { return r && r->askId == "ask-1"; }));
  ASSERT_FALSE(Respond(Request()->requestId, true).error);
  Agent(StatusOf(3), {{"consent-answer", Out(R"({"askId":"ask-1","status":"answered","answer":"no"})")}});
  host_->Refresh(rt::Background());
  ASSERT_TRUE(Mirrored([](const auto& r) { return r && r->state == kConsentDenied; }));
  // The local answer was sent before the service's word came back.
  const auto reads = Payloads("consent-answer");
  EXPECT_TRUE(std::any_of(reads.begin(), reads.end(),
                          [](const json::Value& v) { return v.Find("answer")->Text() == "once"; }));
  EXPECT_EQ(Check(AskFor(3)), Verdict(false, kReasonDenied));
}

TEST_F(ControlTest, LocalAnswerWhileTheServiceIsUnreachableIsDeliveredLater) {
  Agent(StatusOf(3), {{"consent-report", Fails()}});
  Start();
  SubscribeIndicator();
  ASSERT_EQ(Check(AskFor(3)), Verdict(false, kReasonRequired));
  const std::string first = Request()->requestId;
  ASSERT_TRUE(Mirrored([](const auto& r) { return r && r->mirrorError == kMirrorUnavailable; }));
  ASSERT_FALSE(Respond(first, true).error);
  EXPECT_EQ(Check(AskFor(3)), Verdict(true, kReasonRequired));  // counts here meanwhile
  EXPECT_EQ(Request()->mirrorError, kMirrorUnavailable);

  // The lease moves on: the answer waits in the outbox, and goes first
  // once the service is back.
  Agent(StatusOf(4), {{"consent-report", Out(R"({"askId":"ask-9","status":"answered","answer":"once"})")}});
  host_->Refresh(rt::Background());
  ASSERT_TRUE(Mirrored([](const auto& r) { return !r; }));
  ASSERT_TRUE(Mirrored([&](const auto&) { return host_->Approvals().Gate().Outbox().empty(); }));
  const json::Value sent = Payloads("consent-report").back();
  EXPECT_EQ(sent.Find("localConsentId")->Text(), first);
  EXPECT_EQ(sent.Find("answer")->Text(), "once");
}

}  // namespace
}  // namespace hosttest
}  // namespace hv::agentd::host
