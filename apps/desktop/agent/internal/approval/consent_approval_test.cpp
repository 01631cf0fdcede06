/*
 * Drives the consent gate with a fake clock, a real input gate and hand-built host states.
 * GateTest supplies one matching pair of host lease and asked lease, and its tests break or change
 * one side to see a request refused, dropped or replaced. AutoTest adds a policy that trusts Ann
 * and an audit callback that can fail. MirrorTest replaces the service with a scripted reply and
 * records the calls, so that the order and content of the exchanges can be compared as text.
 */
#include "apps/desktop/agent/internal/approval/consent_approval.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apps/desktop/agent/internal/approval/control_modes.h"
#include "apps/desktop/agent/internal/controllers/gate.h"
#include "base/rt/clock.h"

namespace hv::agentd::approval {
namespace {

using namespace std::chrono_literals;

// 2024-01-01T00:00:00Z, the fake clock's start, in Unix milliseconds.
constexpr int64_t kStartMs = 1704067200000;
// One hour after the clock's start, so the lease is live unless a test changes the expiry.
constexpr int64_t kExpires = kStartMs + 3600000;

machine::Lease AskedLease() { return machine::Lease{"lease-1", 3, "control", kExpires, {"user", "ann", ""}}; }

// Matches AskedLease except for the label "Ann", which the asked lease leaves empty. The
// difference lets a test see which principal the request keeps.
broker::HostState HostWithLease() {
  broker::HostState st;
  st.lease = broker::HostLease{{"lease-1", 3, "control", kExpires, {"user", "ann", "Ann"}}, false};
  return st;
}

ControlIdentity AnnIdentity() { return ControlIdentity{"org-1", "m-1", "user:ann", "ann", "Ann", ""}; }

struct GateTest : ::testing::Test {
  GateTest() : gate(clock, 0s), approval(clock, gate) {}

  // For calls expected to give a verdict. A test that expects an error has to call approval.Check
  // directly, since an error here fails the test.
  ControlVerdict Check(const broker::HostState& st, const machine::Lease& asked,
                       std::optional<ControlIdentity> who = AnnIdentity()) {
    auto v = approval.Check(st, who, asked);
    EXPECT_TRUE(v) << v.error().Message();
    return v ? *v : ControlVerdict{};
  }
  // A request made and moved to pending, as control.check does.
  std::string Pending() {
    EXPECT_EQ(Check(HostWithLease(), AskedLease()).reason, kReasonPreparing);
    const std::string id = approval.Snapshot()->requestId;
    EXPECT_TRUE(approval.Ready(id, HostWithLease()));
    return id;
  }

  // The order of declaration matters: approval keeps references to clock and gate, so it must be
  // built after them and destroyed before them.
  rt::FakeClock clock;
  controllers::Gate gate;
  ControlConsentGate approval;
};

// Each of the seven conditions, broken once, refuses the asked lease
// before any request is made.
TEST_F(GateTest, AnyBrokenConditionIsAStaleLease) {
  // Where both arguments are edited, the two leases still agree, so the refusal must come from the
  // value itself. With both ids empty, for example, equality holds and only the non-empty test
  // refuses. Where just one is edited, the mismatch is what is tested.
  struct Case {
    const char* name;
    std::function<void(broker::HostState&, machine::Lease&)> breakIt;
  };
  const std::vector<Case> cases = {
      {"paused", [](broker::HostState& st, machine::Lease&) { st.paused = true; }},
      {"status error",
       [](broker::HostState& st, machine::Lease&) { st.leaseErr = "agent status unavailable"; }},
      {"no lease", [](broker::HostState& st, machine::Lease&) { st.lease.reset(); }},
      {"ended", [](broker::HostState& st, machine::Lease&) { st.lease->ended = true; }},
      {"other id", [](broker::HostState&, machine::Lease& l) { l.id = "lease-2"; }},
      {"empty ids", [](broker::HostState& st, machine::Lease& l) { l.id = st.lease->id = ""; }},
      {"other generation", [](broker::HostState&, machine::Lease& l) { l.generation = 4; }},
      {"generation 0",
       [](broker::HostState& st, machine::Lease& l) { l.generation = st.lease->generation = 0; }},
      {"view lease", [](broker::HostState& st, machine::Lease& l) { l.mode = st.lease->mode = "view"; }},
      {"no principal", [](broker::HostState&, machine::Lease& l) { l.principal = {}; }},
      {"a service principal",
       [](broker::HostState& st, machine::Lease& l) {
         // Both kinds change together, so the leases still name the same principal and only the
         // test for a person's role can refuse.
         l.principal.kind = st.lease->principal.kind = "service";
       }},
      {"other person", [](broker::HostState&, machine::Lease& l) { l.principal.id = "bob"; }},
      {"other expiry", [](broker::HostState&, machine::Lease& l) { l.expiresAt += 1; }},
      {"expiry 0", [](broker::HostState& st, machine::Lease& l) { l.expiresAt = st.lease->expiresAt = 0; }},
      {"expired",
       [](broker::HostState& st, machine::Lease& l) { l.expiresAt = st.lease->expiresAt = kStartMs; }},
  };
  for (const auto& c : cases) {
    broker::HostState st = HostWithLease();
    machine::Lease asked = AskedLease();
    c.breakIt(st, asked);
    EXPECT_EQ(Check(st, asked).reason, kReasonStaleLease) << c.name;
    // A stale lease must leave no trace: neither a stored request nor a hold on the input gate,
    // which nobody would then be asked to end.
    EXPECT_FALSE(approval.Snapshot()) << c.name;
    EXPECT_FALSE(gate.Blocked().first) << c.name;
  }
}

TEST_F(GateTest, RequestHoldsTheGateUntilThePersonAnswers) {
  EXPECT_EQ(Check(HostWithLease(), AskedLease()).reason, kReasonPreparing);
  auto made = approval.Snapshot();
  ASSERT_TRUE(made);
  EXPECT_EQ(made->requestId.size(), 48U);
  EXPECT_EQ(made->state, kConsentPreparing);
  EXPECT_EQ(made->lease.principal.label, "Ann");  // the host lease's principal
  EXPECT_EQ(gate.Blocked(), std::make_pair(true, std::string(kApprovalHoldReason)));
  // A second check finds the request made; only ready moves it on.
  EXPECT_EQ(Check(HostWithLease(), AskedLease()).reason, kReasonPreparing);
  // The id is right, but the request is still preparing, and an answer counts only once Ready has
  // made it pending.
  EXPECT_FALSE(approval.Respond(made->requestId, true, HostWithLease()));
  ASSERT_TRUE(approval.Ready(made->requestId, HostWithLease()));
  EXPECT_EQ(Check(HostWithLease(), AskedLease()).reason, kReasonRequired);

  EXPECT_FALSE(approval.Respond("another", true, HostWithLease()));
  ASSERT_TRUE(approval.Respond(made->requestId, false, HostWithLease()));
  EXPECT_FALSE(gate.Blocked().first);
  EXPECT_FALSE(approval.Respond(made->requestId, true, HostWithLease()));  // answered already
  // The denial is kept for the lease, so a further check repeats it and does not ask the person
  // again.
  EXPECT_EQ(Check(HostWithLease(), AskedLease()), (ControlVerdict{false, std::string(kReasonDenied)}));
  EXPECT_FALSE(approval.Approved(HostWithLease(), AnnIdentity(), AskedLease()));
}

TEST_F(GateTest, NewGenerationDropsTheAnswerAndKeepsItForTheService) {
  const std::string id = Pending();
  ASSERT_TRUE(approval.Respond(id, true, HostWithLease()));
  EXPECT_TRUE(approval.Approved(HostWithLease(), AnnIdentity(), AskedLease()));

  broker::HostState next = HostWithLease();
  next.lease->generation = 4;
  // The host has moved to generation 4, so the stored approval for generation 3 fails at once.
  // Approved only reports this; the request stays until Refresh drops it.
  EXPECT_FALSE(approval.Approved(next, AnnIdentity(), AskedLease()));
  approval.Refresh(next);
  EXPECT_FALSE(approval.Snapshot());
  auto outbox = approval.Outbox();
  // The answer was given but not yet confirmed by the service, which is why dropping the request
  // moves it here.
  ASSERT_EQ(outbox.size(), 1U);
  EXPECT_EQ(outbox[0].requestId, id);
  EXPECT_TRUE(outbox[0].localUnsent);

  machine::Lease asked = AskedLease();
  asked.generation = 4;
  // The new generation starts from nothing: the earlier yes does not carry over and a new request
  // with its own id is made.
  EXPECT_EQ(Check(next, asked).reason, kReasonPreparing);
  EXPECT_NE(approval.Snapshot()->requestId, id);
}

TEST_F(GateTest, CancelAndInvalidRespondDropTheRequestAndItsHold) {
  EXPECT_EQ(Check(HostWithLease(), AskedLease()).reason, kReasonPreparing);
  const std::string id = approval.Snapshot()->requestId;
  approval.Cancel("another");
  EXPECT_TRUE(approval.Snapshot());
  approval.Cancel(id);
  EXPECT_FALSE(approval.Snapshot());
  // Cancelling has to end the hold as well, or input would stay blocked with no request left to
  // answer.
  EXPECT_FALSE(gate.Blocked().first);

  const std::string pending = Pending();
  broker::HostState paused = HostWithLease();
  paused.paused = true;
  // The id matches and the request is pending, but the paused host makes it invalid, so the yes is
  // refused and the request dropped.
  EXPECT_FALSE(approval.Respond(pending, true, paused));
  EXPECT_FALSE(approval.Snapshot());
  EXPECT_FALSE(gate.Blocked().first);
  EXPECT_TRUE(approval.Outbox().empty());  // nobody answered it
}

struct AutoTest : GateTest {
  AutoTest() {
    modes = std::move(*NewHostControlModes(""));
    ControlAccessPolicy p = DefaultControlPolicy();
    p.mode = kModeTrustedRequesters;
    p.approved = {AnnIdentity()};
    EXPECT_TRUE(modes->Configure(p));
    approval.SetPolicy(modes.get());
    // The record is added before the failure is returned, so audited counts attempts and not just
    // successes.
    approval.SetAuditAuto([this](const ControlConsent& r, const ControlIdentity& who) -> Status {
      audited.push_back(who.clientId + " " + r.approvalMode);
      return auditFails ? Status(hv::New("disk full")) : Ok();
    });
  }
  std::unique_ptr<HostControlModes> modes;
  std::vector<std::string> audited;
  bool auditFails = false;
};

TEST_F(AutoTest, TrustedRequesterIsApprovedOnceAndJudgedAgainAfterAChange) {
  // An automatic approval has an empty reason, unlike one given by a person.
  EXPECT_EQ(Check(HostWithLease(), AskedLease()), (ControlVerdict{true, ""}));
  EXPECT_EQ(audited, std::vector<std::string>{"user:ann trusted_requesters"});
  // No hold is taken for a trusted requester, as there is nobody to wait for.
  EXPECT_FALSE(gate.Blocked().first);
  auto r = approval.Snapshot();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->state, kConsentAllowed);
  EXPECT_EQ(r->approvalMode, kModeTrustedRequesters);
  EXPECT_TRUE(approval.Approved(HostWithLease(), AnnIdentity(), AskedLease()));
  // Allowed again from the stored approval, with no second record.
  EXPECT_TRUE(Check(HostWithLease(), AskedLease()).allowed);
  EXPECT_EQ(audited.size(), 1U);

  ControlAccessPolicy p = modes->Snapshot();
  // The new mode trusts nobody automatically, although Ann is still in the approved list. The
  // changed revision ends the stored approval, and the next check opens a request for the person.
  p.mode = kModeAskEveryTime;
  ASSERT_TRUE(modes->Configure(p));
  EXPECT_FALSE(approval.Approved(HostWithLease(), AnnIdentity(), AskedLease()));
  EXPECT_EQ(Check(HostWithLease(), AskedLease()).reason, kReasonPreparing);
  EXPECT_EQ(gate.Blocked().second, kApprovalHoldReason);
}

TEST_F(AutoTest, AnotherOrNoRequesterEndsTheApproval) {
  for (const std::optional<ControlIdentity>& who :
       {std::optional<ControlIdentity>(ControlIdentity{"org-1", "m-1", "user:bob", "bob", "", ""}),
        std::optional<ControlIdentity>()}) {
    // Each round needs an approval of its own, because the check at the end of the round before
    // dropped the last one.
    ASSERT_TRUE(Check(HostWithLease(), AskedLease()).allowed);
    EXPECT_FALSE(approval.Approved(HostWithLease(), who, AskedLease()));
    // The lease is unchanged and still valid; the refusal comes from comparing the requester with
    // the one stored in the approval. A missing requester counts as a different one.
    EXPECT_EQ(Check(HostWithLease(), AskedLease(), who).reason, kReasonStaleIdentity);
    EXPECT_FALSE(approval.Snapshot());
  }
}

TEST_F(AutoTest, AnApprovalThatCannotBeRecordedIsNotKept) {
  auditFails = true;
  auto v = approval.Check(HostWithLease(), AnnIdentity(), AskedLease());
  // A failed record comes back as an error of Check itself, not as a verdict with a reason.
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Message(), "disk full");
  EXPECT_FALSE(approval.Snapshot());

  // With no callback at all the result is a refusal with a reason and not an error, and again
  // nothing is stored.
  approval.SetAuditAuto(nullptr);
  EXPECT_EQ(Check(HostWithLease(), AskedLease()),
            (ControlVerdict{false, std::string(kReasonAuditUnavailable)}));
  EXPECT_FALSE(approval.Snapshot());
}

// The mirror with scripted exchanges: what was sent, and what the service
// answers next (an error when `fail`).
struct MirrorTest : GateTest {
  Result<machine::ConsentAnswer> Reply(std::string call) {
    // Logged before the failure is decided, so attempts that fail show up in calls too.
    calls.push_back(std::move(call));
    if (fail) return hv::New("service unreachable");
    return reply;
  }
  void Pass(const broker::HostState& st = HostWithLease()) {
    // A call is written as its kind, the id and the answer word. With no answer the text ends in a
    // space, which the expected strings must include.
    approval.SyncMirror(
        st,
        [this](const ControlConsent& r, const std::string& a) {
          return Reply("report " + r.requestId + " " + a);
        },
        [this](const std::string& askId, const std::string& a) { return Reply("read " + askId + " " + a); });
  }

  std::vector<std::string> calls;
  machine::ConsentAnswer reply{"ask-1", "pending", ""};
  bool fail = false;
};

TEST_F(MirrorTest, PendingRequestIsReportedThenTheServiceAnswers) {
  EXPECT_EQ(Check(HostWithLease(), AskedLease()).reason, kReasonPreparing);
  Pass();  // preparing: not mirrored
  EXPECT_TRUE(calls.empty());

  const std::string id = approval.Snapshot()->requestId;
  ASSERT_TRUE(approval.Ready(id, HostWithLease()));
  Pass();
  // The request has no askId yet, so it is reported, and with an empty answer because the person
  // has not decided.
  EXPECT_EQ(calls, std::vector<std::string>{"report " + id + " "});
  EXPECT_EQ(approval.Snapshot()->askId, "ask-1");
  EXPECT_EQ(approval.Snapshot()->state, kConsentPending);

  struct Case {
    machine::ConsentAnswer reply;
    std::string_view state;
  };
  for (const Case& c :
       {Case{{"ask-1", "answered", "once"}, kConsentAllowed},
        Case{{"ask-1", "answered", "no"}, kConsentDenied}, Case{{"ask-1", "expired", ""}, kConsentDenied}}) {
    // Clears what the previous round left. None of these requests has an unsent local answer, so
    // the outbox stays empty and the next pass picks the new request. With no request the empty id
    // simply matches nothing.
    approval.Cancel(approval.Snapshot() ? approval.Snapshot()->requestId : "");
    const std::string next = Pending();
    reply = machine::ConsentAnswer{"ask-1", "pending", ""};
    // This pass only obtains the askId; without it the pass below would report again instead of
    // reading.
    Pass();
    reply = c.reply;
    calls.clear();
    Pass();
    EXPECT_EQ(calls, std::vector<std::string>{"read ask-1 "}) << c.reply.status;
    auto r = approval.Snapshot();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->requestId, next);
    EXPECT_EQ(r->state, c.state) << c.reply.status << " " << c.reply.answer;
    EXPECT_FALSE(r->localUnsent);
    // The service's answer ends the hold just as a local one does, so the person need not answer
    // here as well.
    EXPECT_FALSE(gate.Blocked().first);
  }
}

// The service's final word stands over the person's answer here.
TEST_F(MirrorTest, ServiceFinalAnswerOverridesTheLocalOne) {
  const std::string id = Pending();
  Pass();
  ASSERT_TRUE(approval.Respond(id, true, HostWithLease()));
  reply = machine::ConsentAnswer{"ask-1", "answered", "no"};
  calls.clear();
  Pass();
  // The local yes is sent along as "once", yet the reply says "no" and the state follows the
  // reply.
  EXPECT_EQ(calls, std::vector<std::string>{"read ask-1 once"});
  EXPECT_EQ(approval.Snapshot()->state, kConsentDenied);
  EXPECT_FALSE(approval.Approved(HostWithLease(), AnnIdentity(), AskedLease()));
}

TEST_F(MirrorTest, FailedReadIsRetriedOnceWithoutTheAnswer) {
  const std::string id = Pending();
  Pass();
  ASSERT_TRUE(approval.Respond(id, true, HostWithLease()));
  fail = true;
  calls.clear();
  Pass();
  // The second read leaves the answer out, in case the service refused the word and not the
  // request. Both fail here, so the pass ends with the error shown and the state untouched.
  EXPECT_EQ(calls, (std::vector<std::string>{"read ask-1 once", "read ask-1 "}));
  EXPECT_EQ(approval.Snapshot()->mirrorError, kMirrorUnavailable);
  EXPECT_EQ(approval.Snapshot()->state, kConsentAllowed);  // the local answer stands
  EXPECT_TRUE(approval.Snapshot()->localUnsent);

  fail = false;
  reply = machine::ConsentAnswer{"ask-1", "answered", "once"};
  // The state is still allowed, so this pass sends "once" again. The final reply clears both the
  // error and the unsent mark.
  Pass();
  EXPECT_EQ(approval.Snapshot()->mirrorError, "");
  EXPECT_FALSE(approval.Snapshot()->localUnsent);
}

TEST_F(MirrorTest, OutboxGoesFirstOneRequestPerPass) {
  fail = true;
  const std::string first = Pending();
  // Without an askId the later outbox entry has to be reported and cannot be read.
  Pass();  // the report fails: no askId
  ASSERT_TRUE(approval.Respond(first, true, HostWithLease()));
  broker::HostState next = HostWithLease();
  next.lease->generation = 4;
  approval.Refresh(next);  // dropped with its unsent answer
  machine::Lease asked = AskedLease();
  asked.generation = 4;
  EXPECT_EQ(Check(next, asked).reason, kReasonPreparing);
  const std::string second = approval.Snapshot()->requestId;
  ASSERT_TRUE(approval.Ready(second, next));

  // While the service stays unreachable the answer waits; the current
  // request is not tried meanwhile.
  calls.clear();
  Pass(next);
  EXPECT_EQ(calls, std::vector<std::string>{"report " + first + " once"});
  ASSERT_EQ(approval.Outbox().size(), 1U);
  // An empty error shows that the second request was not tried: a failed attempt would have set
  // it.
  EXPECT_EQ(approval.Snapshot()->mirrorError, "");

  fail = false;
  calls.clear();
  reply = machine::ConsentAnswer{"ask-1", "pending", ""};
  Pass(next);  // the outbox entry, reported with its answer; still pending
  EXPECT_EQ(calls, std::vector<std::string>{"report " + first + " once"});
  // A pending reply is not a confirmation, so the entry stays, now with an askId for the next
  // read.
  ASSERT_EQ(approval.Outbox().size(), 1U);
  EXPECT_EQ(approval.Outbox()[0].askId, "ask-1");
  EXPECT_EQ(approval.Snapshot()->askId, "");

  reply = machine::ConsentAnswer{"ask-1", "answered", "once"};
  // The final status removes the entry but does not touch the second request, which gets its turn
  // in the following pass.
  Pass(next);
  EXPECT_EQ(calls.back(), "read ask-1 once");
  EXPECT_TRUE(approval.Outbox().empty());

  reply = machine::ConsentAnswer{"ask-2", "pending", ""};
  Pass(next);
  // Reported without an answer, since the second request is still waiting for the person.
  EXPECT_EQ(calls.back(), "report " + second + " ");
  EXPECT_EQ(approval.Snapshot()->askId, "ask-2");
}

TEST_F(MirrorTest, OnlyOnePassAtATime) {
  Pending();
  int inner = 0;
  // Null can be passed for the read exchange because the pending request has no askId, so only the
  // report is called.
  approval.SyncMirror(
      HostWithLease(),
      [&](const ControlConsent&, const std::string&) -> Result<machine::ConsentAnswer> {
        // A pass started while this one runs does nothing.
        approval.SyncMirror(
            HostWithLease(),
            [&](const ControlConsent&, const std::string&) -> Result<machine::ConsentAnswer> {
              ++inner;
              return machine::ConsentAnswer{};
            },
            nullptr);
        // The gate's lock is free while the service is asked.
        EXPECT_TRUE(approval.Snapshot());
        return machine::ConsentAnswer{"ask-1", "pending", ""};
      },
      nullptr);
  EXPECT_EQ(inner, 0);
  // The id comes from the outer reply, which is applied after the callback returns.
  EXPECT_EQ(approval.Snapshot()->askId, "ask-1");
}

}  // namespace
}  // namespace hv::agentd::approval
