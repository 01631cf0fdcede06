// The control.policy method and the administrator capabilities, on the
// in-process host with the fake havelo-machine.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "apps/desktop/agent/internal/approval/administrator.h"
#include "apps/desktop/agent/internal/approval/approvals.h"
#include "apps/desktop/agent/internal/approval/consent_approval.h"
#include "apps/desktop/agent/internal/approval/control_modes.h"
#include "apps/desktop/agent/internal/dispatch/dispatch.h"
#include "apps/desktop/agent/internal/host/host_fixture.h"
#include "wire/deskhost/wire.h"

namespace hv::agentd::host {
namespace {

using namespace hosttest;  // NOLINT(google-build-using-namespace)
using namespace approval;  // NOLINT(google-build-using-namespace)
using hv::wire::deskhost::IPCError;

// Takes control.policy through begin, save and cancel, then checks what the saved policy admits. A
// begin returns a token and blocks remote input. A save that gets past the token check ends the
// confirmation, as do a cancel with the right token and the end of two minutes. The fake agent's
// status supplies the pairing and the lease that the host judges by, and the tests change it while
// a host is alive. The later tests set the policy directly through HostAccess to get at admission,
// the capability list and the notice after an elevation.
constexpr char kOrg[] = "org-1";
constexpr char kMachine[] = "m-1";
// The fake clock's start in Unix milliseconds, and the lease's end an hour on.
constexpr int64_t kStartMs = 1704067200000;
// 1704067200000 + 3600000 is 1704070800000, the expiresAt that the encoded notice is expected to
// show near the end.
constexpr int64_t kLeaseEndMs = kStartMs + 3600 * 1000;
constexpr char kHoldReason[] = "Confirm remote-control approval settings on this computer";

// The agent's status: paired, unpaused, a control lease of the person p-1.
machine::MachineStatus Paired() {
  // Each call returns a fresh copy, so a test can change one field, such as the organization or
  // the lease's generation, and leave the rest valid.
  machine::MachineStatus s;
  s.paired = true;
  s.orgId = kOrg;
  s.machineId = kMachine;
  s.lease = machine::Lease{"lease-1", 1, "control", kLeaseEndMs, broker::Principal{"user", "p-1", "Pat"}};
  return s;
}

// The lease holder's identity in the form in which the policy lists approved people. It goes into
// policies and revocations and is compared with saved entries.
ControlIdentity PersonOf(const machine::MachineStatus& s) { return ControlIdentityFrom(s); }

// Always available and always successful, so an elevation's outcome depends on the host's decision
// alone. The counter shows whether the work was run; it is atomic so that the host may call from
// another thread.
class FakeElevator final : public broker::Elevator {
 public:
  std::pair<bool, std::string> Available() override { return {true, ""}; }
  Result<broker::Outcome> Run(const rt::ContextPtr&, const broker::HelperRequest&) override {
    runs++;
    return broker::Outcome{0, "restarted", {}, false};
  }
  std::atomic<int> runs{0};
};

// Says no, and counts the questions.
class CountingPrompter final : public broker::Prompter {
 public:
  Result<broker::Answer> Confirm(const rt::ContextPtr&, const broker::Ask&) override {
    asked++;
    // A default answer is a refusal, so each question that gets this far ends its request as
    // declined.
    return broker::Answer{};
  }
  std::atomic<int> asked{0};
};

// Returns a copy of the error, since most callers pass a temporary result that is gone after the
// statement. A success gives nothing.
std::optional<IPCError> CodeOf(const Result<json::Value>& r) {
  if (r) return std::nullopt;
  const IPCError* e = As<IPCError>(r.error());
  // An error of another type gets a code that no case expects, so the comparison fails and the
  // message is shown.
  if (e == nullptr) return IPCError{"(not an IPC error)", r.error().Message()};
  return *e;
}

// Prints an IPC error, or the answer.
std::string Show(const Result<json::Value>& r) {
  if (r) return json::Write(*r);
  // The result is known to be an error here, so there is a value to read.
  auto e = CodeOf(r);
  return e->code + ": " + e->message;
}

class PolicyTest : public HostTest {
 protected:
  // Both are set before a test calls Make, and the long tick keeps periodic refreshes from picking
  // up a changed status by themselves.
  PolicyTest() {
    cfg_.tickEvery = 1h;
    SetStatus(Paired());
  }

  // The service keeps every mirrored request waiting.
  // `extra` adds entries for other words.
  void SetStatus(const machine::MachineStatus& s, const std::string& extra = "") const {
    // The extra entries are placed between two others, so the text has to end with a comma. The
    // status is encoded twice, once to its JSON text and once more as the string that the fake
    // prints. A later call replaces the whole script, earlier extras included.
    Script(R"({"run": {"sleep": 60},)" + extra +
           R"( "consent-report": {"stdout": "{\"askId\":\"ask-1\",\"status\":\"pending\"}"},)"
           R"( "consent-answer": {"stdout": "{\"askId\":\"ask-1\",\"status\":\"pending\"}"},)"
           R"( "status": {"stdout": )" +
           json::Write(json::Value::String(json::Encode(s))) + "}}");
  }

  // A host set up for remote access.
  std::shared_ptr<Host> Make() {
    // Hides the fixture's Make, so the tests in this class get an enabled host without asking. A
    // failed Make is handed on as null.
    auto h = HostTest::Make();
    if (h) HostAccess::Enable(*h);
    return h;
  }

  static Result<json::Value> Policy(Host& h, std::string_view params) {
    ipc::Peer owner;
    owner.role = ipc::Role::Owner;
    return h.Dispatch().Handle(rt::Background(), owner, "control.policy", params);
  }
  // Opens a confirmation and returns its token.
  static std::string Begin(Host& h) {
    // On failure the token is empty. A save refuses an empty token, so a begin that went wrong
    // shows in the following steps too.
    auto r = Policy(h, R"({"op":"begin"})");
    EXPECT_TRUE(r) << Show(r);
    return r ? std::string(r->Find("token")->Text()) : std::string();
  }
  static Result<json::Value> Save(Host& h, const std::string& token, const std::string& change) {
    // The change is raw text without braces: "mode":"always_allow" gives
    // {"op":"save","token":"...","mode":"always_allow"}. More than one key can be passed this way.
    return Policy(h, R"({"op":"save","token":")" + token + "\"," + change + "}");
  }

  // Reads the policy from disk; HostAccess::Policy gives the one in force. A failed save is where
  // the two have to be looked at separately.
  ControlAccessPolicy FilePolicy() const {
    auto p = json::Decode<ControlAccessPolicy>(Slurp(dir_.Join("state/control-access.json")));
    EXPECT_TRUE(p);
    return p ? *p : ControlAccessPolicy{};
  }
  std::vector<audit::Record> Audits(const std::string& kind) const {
    std::vector<audit::Record> out;
    std::ifstream in(dir_.Join("logs/audit.jsonl"));
    for (std::string line; std::getline(in, line);) {
      auto r = json::Decode<audit::Record>(line);
      if (r && r->kind == kind) out.push_back(*r);
    }
    return out;
  }

  // Has the approval gate open a request for the agent's current lease
  // and move it on to wait for the person, as control.check does; its id.
  static std::string PendingRequest(Host& h) {
    // The order counts: Check opens the request in its preparing state, the snapshot gives its ID,
    // and Ready needs that ID to move it to waiting. It uses the lease from Paired, so the fake's
    // status has to be that one when this is called.
    const broker::HostState st = h.Approvals().ControlState(rt::Background());
    const machine::MachineStatus s = Paired();
    auto v = h.Approvals().Gate().Check(st, PersonOf(s), *s.lease);
    EXPECT_TRUE(v && v->reason == "local_consent_preparing") << (v ? v->reason : v.error().Message());
    auto req = h.Approvals().Gate().Snapshot();
    EXPECT_TRUE(req);
    // Callers test for the empty text, as a request that is not there has no ID.
    if (!req) return "";
    EXPECT_TRUE(h.Approvals().Gate().Ready(req->requestId, h.Approvals().ControlState(rt::Background())));
    return req->requestId;
  }
};

// A cancel must succeed even if the pairing is lost while a confirmation is open, so it skips the
// check that begin and save go through.
TEST_F(PolicyTest, CancelNeedsNoPairingWhileBeginAndSaveDo) {
  auto h = Make();
  machine::MachineStatus unpaired;
  machine::MachineStatus noOrg = Paired();
  noOrg.orgId.clear();
  machine::MachineStatus spacedMachine = Paired();
  spacedMachine.machineId = "m 1";
  // An organization that is empty and a machine ID with a space in it count as unpaired, even
  // though the agent says paired.
  for (const auto& s : {unpaired, noOrg, spacedMachine}) {
    SetStatus(s);
    for (std::string_view params : {R"({"op":"cancel"})", R"({"op":"cancel","token":"x"})"}) {
      auto r = Policy(*h, params);
      ASSERT_TRUE(r) << Show(r);
      EXPECT_EQ(json::Write(*r), R"({"cancelled":true})");
    }
    // The save's token matches nothing, yet the answer is not_paired and not stale_confirmation,
    // so the pairing is checked before the token.
    for (std::string_view params : {R"({"op":"begin"})", R"({"op":"save","token":"x","mode":"always_allow"})"}) {
      auto e = CodeOf(Policy(*h, params));
      ASSERT_TRUE(e) << params;
      EXPECT_EQ(e->code, "not_paired");
      EXPECT_EQ(e->message, "Pair this computer first");
    }
  }
  // The refused begins stopped before the agent was told to quiesce.
  EXPECT_EQ(Count("quiesce"), 0u);

  // With the pairing back, a missing one can no longer explain the two refusals that follow.
  SetStatus(Paired());
  auto e = CodeOf(Policy(*h, R"({"op":"frobnicate"})"));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code, "bad_request");
  EXPECT_EQ(e->message, "Unknown policy operation");
  e = CodeOf(Policy(*h, R"({"op":"cancel","extra":1})"));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code, "bad_request");
}

TEST_F(PolicyTest, BeginHoldsTheGateQuiescesAndIsBusyUntilCancelledOrExpired) {
  auto h = Make();
  const std::string first = Begin(*h);
  // 48 hexadecimal digits hold 24 bytes. The next check allows lower case only.
  EXPECT_EQ(first.size(), 48u);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(Count("quiesce"), 1u);
  // While the confirmation is open remote input is blocked and the reason names it, so nobody can
  // answer it from afar.
  EXPECT_EQ(HostAccess::InputBlocked(*h), std::make_pair(true, std::string(kHoldReason)));

  auto busy = CodeOf(Policy(*h, R"({"op":"begin"})"));
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->code, "busy");
  EXPECT_EQ(busy->message, "A local confirmation is already open");

  // A wrong token closes nothing.
  ASSERT_TRUE(Policy(*h, R"({"op":"cancel","token":"0123"})"));
  // Still busy, so the confirmation survived the wrong token, although that cancel was answered
  // like a good one.
  EXPECT_TRUE(CodeOf(Policy(*h, R"({"op":"begin"})")));
  EXPECT_TRUE(HostAccess::InputBlocked(*h).first);

  // The right one does, and releases the gate.
  ASSERT_TRUE(Policy(*h, R"({"op":"cancel","token":")" + first + "\"}"));
  // The gate keeps blocking for a short time after its release, so the clock has to pass that time
  // before the check.
  clock_.Advance(controllers::Gate::kLinger);
  EXPECT_FALSE(HostAccess::InputBlocked(*h).first);
  const std::string second = Begin(*h);
  EXPECT_NE(second, first);

  // After 2 minutes a new begin succeeds and the old token is void.
  clock_.Advance(2min);
  // The second confirmation was not cancelled; its two minutes are over, so this begin is not
  // refused as busy.
  const std::string third = Begin(*h);
  EXPECT_NE(third, second);
  auto stale = CodeOf(Save(*h, second, R"("mode":"always_allow")"));
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->code, "stale_confirmation");
  // The save with the old token has just been refused, and that did not harm the confirmation now
  // open.
  EXPECT_TRUE(Save(*h, third, R"("mode":"always_allow")"));
}

// The confirmation is already open when quiesce fails. Begin has to close it again, or input would
// stay blocked under a token that the caller did not get.
TEST_F(PolicyTest, ABeginWhoseQuiesceFailsClosesItsConfirmation) {
  SetStatus(Paired(), R"( "quiesce": {"stdout": "{\"error\":{\"code\":\"internal\",\"message\":\"stuck\"}}",)"
                      R"( "exit": 1},)");
  auto h = Make();
  auto r = Policy(*h, R"({"op":"begin"})");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("stuck"), std::string::npos) << r.error().Message();
  clock_.Advance(controllers::Gate::kLinger);
  EXPECT_FALSE(HostAccess::InputBlocked(*h).first);
  // Replaces the script without the failing entry, so quiesce succeeds again.
  SetStatus(Paired());
  // A confirmation left over from the failed begin would make this one busy, and the token would
  // be empty.
  EXPECT_EQ(Begin(*h).size(), 48u);
}

TEST_F(PolicyTest, TheTimerEndsItsOwnConfirmationOnly) {
  auto h = Make();
  const std::string first = Begin(*h);
  EXPECT_EQ(HostAccess::PolicyTimersWaiting(*h), 1u);

  // Untouched, the confirmation ends when its 2 minutes are up, and with it
  // the hold of the input gate.
  clock_.Advance(2min);
  // The timer is served on another thread, so its end shows a little after the clock has moved.
  ASSERT_TRUE(Eventually([&] { return HostAccess::PolicyTimersWaiting(*h) == 0; }));
  clock_.Advance(controllers::Gate::kLinger);
  EXPECT_FALSE(HostAccess::InputBlocked(*h).first);

  // A confirmation cancelled and replaced a minute later outlives the
  // first one's timer.
  const std::string second = Begin(*h);
  // Say the second begins at 0:00 and the third at 1:00. The next advance leads to 2:01, past the
  // second's end at 2:00 but before the third's at 3:00.
  clock_.Advance(1min);
  ASSERT_TRUE(Policy(*h, R"({"op":"cancel","token":")" + second + "\"}"));
  const std::string third = Begin(*h);
  clock_.Advance(1min + 1s);
  // One timer must be left, and it is the third's. None would mean that the old deadline had
  // closed the new confirmation.
  ASSERT_TRUE(Eventually([&] { return HostAccess::PolicyTimersWaiting(*h) == 1; }));
  EXPECT_TRUE(HostAccess::InputBlocked(*h).first);
  auto r = Save(*h, third, R"("mode":"trusted_requesters")");
  EXPECT_TRUE(r) << Show(r);
}

TEST_F(PolicyTest, ASaveThatFailsItsOwnChecksStillEndsTheConfirmation) {
  struct Row {
    std::string change;
    std::string code;
    std::string message;
  };
  // A save takes exactly one change, so two together and two nulls get the same answer. Within
  // administrator the mode is checked before the capability: the empty object is refused for its
  // mode, and a good mode alone for the unknown capability.
  const std::vector<Row> rows = {
      {R"("mode":"always_allow","revoke":{"orgId":"o","machineId":"m","clientId":"user:x","personId":"x"})",
       "bad_request", "Choose one policy change"},
      {R"("revoke":null,"administrator":null)", "bad_request", "Choose one policy change"},
      {R"("mode":"approved_clients")", "bad_request", "Invalid approval mode"},
      {R"("mode":"click_to_accept")", "bad_request", "Invalid approval mode"},
      {R"("trustRequest":"nobody-waits")", "stale_consent", "This requester is no longer waiting"},
      {R"("administrator":{"all":"always_allow","capability":"service.control"})", "bad_request",
       "choose Enable all or one capability"},
      {R"("administrator":{"all":"always_allow","mode":"always_allow"})", "bad_request",
       "choose Enable all or one capability"},
      {R"("administrator":{"all":"sometimes"})", "bad_request", "choose Enable all or one capability"},
      {R"("administrator":{"capability":"service.control","mode":"sometimes"})", "bad_request",
       "invalid administrator mode"},
      {R"("administrator":{})", "bad_request", "invalid administrator mode"},
      // On a darwin host the package operations do not exist.
      {R"("administrator":{"capability":"package.install","mode":"always_allow"})", "bad_request",
       "unknown administrator capability on this computer"},
      {R"("administrator":{"mode":"always_allow"})", "bad_request",
       "unknown administrator capability on this computer"},
  };
  auto h = Make();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.change);
    // A new begin in each row works only because the failed save before it closed its
    // confirmation; otherwise the answer would be busy.
    const std::string token = Begin(*h);
    auto e = CodeOf(Save(*h, token, row.change));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, row.code);
    EXPECT_EQ(e->message, row.message);
    // The second change is a good one, so the refusal can come only from the token having been
    // used up by the first save.
    auto again = CodeOf(Save(*h, token, R"("mode":"always_allow")"));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->code, "stale_confirmation");
    EXPECT_EQ(again->message, "Open a new local confirmation");
  }
  // None of the refused changes reached the disk.
  EXPECT_FALSE(fs::Exists(dir_.Join("state/control-access.json")));
}

TEST_F(PolicyTest, AStaleTokenLeavesTheConfirmationAsItWas) {
  auto h = Make();
  // Looks at the code and the message, since the person sees the same text whatever made the token
  // stale.
  auto stale = [&](const Result<json::Value>& r) {
    auto e = CodeOf(r);
    return e && e->code == "stale_confirmation" && e->message == "Open a new local confirmation";
  };
  // Nothing is open yet, and an empty token must not pass as a match for that.
  EXPECT_TRUE(stale(Save(*h, "", R"("mode":"always_allow")")));
  const std::string token = Begin(*h);
  EXPECT_TRUE(stale(Save(*h, "", R"("mode":"always_allow")")));
  // The right token with one more character: a comparison that stopped at the token's length would
  // let it through.
  EXPECT_TRUE(stale(Save(*h, token + "0", R"("mode":"always_allow")")));

  // Paired with another organization meanwhile: refused, and once the
  // pairing is back the same token still serves.
  machine::MachineStatus other = Paired();
  other.orgId = "org-2";
  SetStatus(other);
  EXPECT_TRUE(stale(Save(*h, token, R"("mode":"always_allow")")));
  machine::MachineStatus otherMachine = Paired();
  otherMachine.machineId = "m-2";
  SetStatus(otherMachine);
  EXPECT_TRUE(stale(Save(*h, token, R"("mode":"always_allow")")));
  SetStatus(Paired());
  // Four refusals lie between the begin and this save, and none of them has used up the token.
  auto r = Save(*h, token, R"("mode":"always_allow")");
  EXPECT_TRUE(r) << Show(r);

  // Past its 2 minutes a token is stale whatever the timer did.
  const std::string late = Begin(*h);
  clock_.Advance(2min);
  EXPECT_TRUE(stale(Save(*h, late, R"("mode":"ask_every_time")")));
}

TEST_F(PolicyTest, ASaveStampsThePairingAuditsAndDropsTheWaitingRequest) {
  auto h = Make();
  // always_allow names this pairing: the saved policy is valid only so.
  auto r = Save(*h, Begin(*h), R"("mode":"always_allow")");
  ASSERT_TRUE(r) << Show(r);
  EXPECT_EQ(json::Write(*r), R"({"saved":true})");
  ControlAccessPolicy p = FilePolicy();
  EXPECT_EQ(p.mode, "always_allow");
  // The change named only a mode; the organization and the machine were filled in from the agent's
  // status at the time of the save.
  EXPECT_EQ(p.orgId, kOrg);
  EXPECT_EQ(p.machineId, kMachine);
  EXPECT_EQ(HostAccess::Policy(*h).mode, "always_allow");

  // A revoke of somebody not listed still saves, and the record names the
  // unchanged mode; a pairing that changed in between is stamped anew.
  machine::MachineStatus moved = Paired();
  moved.machineId = "m-2";
  SetStatus(moved);
  r = Save(*h, Begin(*h),
           R"("revoke":{"orgId":"org-1","machineId":"m-1","clientId":"user:nobody","personId":"nobody"})");
  ASSERT_TRUE(r) << Show(r);
  // Removing nobody still writes the policy, now with the new machine ID.
  EXPECT_EQ(FilePolicy().machineId, "m-2");
  auto records = Audits("control.policy_changed");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].actor, "owner (this computer)");
  EXPECT_EQ(records[0].detail, "always_allow confirmed on this computer");
  // The detail gives the mode in force after the save, not what was changed.
  EXPECT_EQ(records[1].detail, "always_allow confirmed on this computer");

  // The waiting request goes: the next check judges under the new policy.
  SetStatus(Paired());
  const std::string waiting = PendingRequest(*h);
  ASSERT_FALSE(waiting.empty());
  ASSERT_TRUE(h->Approvals().Gate().Snapshot());
  ASSERT_TRUE(Save(*h, Begin(*h), R"("mode":"ask_every_time")"));
  // A request opened under the old policy must not be answered under the new one, so the save
  // removes it.
  EXPECT_FALSE(h->Approvals().Gate().Snapshot());

  // A policy that cannot be written is not in force, drops the request as
  // well, and is not recorded.
  ASSERT_FALSE(PendingRequest(*h).empty());
  ASSERT_TRUE(fs::Remove(dir_.Join("state/control-access.json")));
  // A directory in the file's place makes the write fail whatever rights the test runs with.
  ASSERT_TRUE(fs::MkdirPrivate(dir_.Join("state/control-access.json")));
  EXPECT_FALSE(Save(*h, Begin(*h), R"("mode":"trusted_requesters")"));
  EXPECT_FALSE(h->Approvals().Gate().Snapshot());
  // The last mode that reached the disk stays in force.
  EXPECT_EQ(HostAccess::Policy(*h).mode, "ask_every_time");
  // Three saves succeeded, with always_allow, the revoke and ask_every_time. The fourth failed and
  // left no record.
  EXPECT_EQ(Audits("control.policy_changed").size(), 3u);
}

TEST_F(PolicyTest, TrustingTheWaitingRequesterKeepsOneEntryWithItsFirstTime) {
  auto h = Make();
  const std::string first = PendingRequest(*h);
  ASSERT_FALSE(first.empty());
  // Taken before the save, but the fake clock stands still in between, so it equals the time the
  // entry gets.
  const std::string firstAt = gotime::FormatRFC3339NanoUTC(gotime::Time::FromTimePoint(clock_.Now()));
  auto r = Save(*h, Begin(*h), R"("trustRequest":")" + first + "\"");
  ASSERT_TRUE(r) << Show(r);
  EXPECT_FALSE(h->Approvals().Gate().Snapshot());

  // Asked again under another mode, and trusted again later: the entry
  // stays the first one, and the mode comes back.
  clock_.Advance(5s);
  // A trusted person would not be asked under trusted_requesters; with this mode a new request
  // opens although the entry is still listed.
  ASSERT_TRUE(Save(*h, Begin(*h), R"("mode":"ask_every_time")"));
  const std::string second = PendingRequest(*h);
  ASSERT_FALSE(second.empty());
  r = Save(*h, Begin(*h), R"("trustRequest":")" + second + "\"");
  ASSERT_TRUE(r) << Show(r);

  ControlAccessPolicy p = FilePolicy();
  // Trusting a requester also switches the mode, which had been ask_every_time just before.
  EXPECT_EQ(p.mode, "trusted_requesters");
  // The person is recognized as listed, so the second trust adds no entry and the time stays that
  // of the first, not the one 5 seconds later.
  ASSERT_EQ(p.approved.size(), 1u);
  EXPECT_TRUE(SameControlIdentity(p.approved[0], PersonOf(Paired())));
  EXPECT_EQ(p.approved[0].label, "Pat");
  EXPECT_EQ(p.approved[0].addedAt, firstAt);

  // A request that was answered waits no more.
  ASSERT_TRUE(Save(*h, Begin(*h), R"("revoke":)" + json::Encode(PersonOf(Paired()))));
  EXPECT_TRUE(FilePolicy().approved.empty());
  const std::string answered = PendingRequest(*h);
  // An answer of yes ends the waiting for this lease but does not add the person to the list.
  ASSERT_TRUE(h->Approvals().Gate().Respond(answered, true, h->Approvals().ControlState(rt::Background())));
  auto e = CodeOf(Save(*h, Begin(*h), R"("trustRequest":")" + answered + "\""));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code, "stale_consent");
  EXPECT_EQ(e->message, "This requester is no longer waiting");

  // Nor does one whose lease moved on, though no refresh dropped it yet.
  ASSERT_TRUE(Save(*h, Begin(*h), R"("mode":"ask_every_time")"));
  const std::string outlived = PendingRequest(*h);
  ASSERT_FALSE(outlived.empty());
  machine::MachineStatus next = Paired();
  // Just the agent's status changes here and the gate still holds the old request. The save must
  // compare the request's lease with the current one, or it would trust the holder on the strength
  // of an earlier lease.
  next.lease->generation = 2;
  SetStatus(next);
  e = CodeOf(Save(*h, Begin(*h), R"("trustRequest":")" + outlived + "\""));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code, "stale_consent");
  EXPECT_TRUE(FilePolicy().approved.empty());
}

TEST_F(PolicyTest, CapabilitiesFollowTheHostsSystemInManifestOrder) {
  const broker::Manifest manifest = *broker::LoadManifest();
  for (const std::string os : {"darwin", "linux"}) {
    SCOPED_TRACE(os);
    // Each round makes a new host, since the system's name is taken from the configuration.
    cfg_.osName = os;
    auto h = Make();
    std::vector<std::string> want;
    for (const broker::OpSpec& op : manifest.ops) {
      if (op.Available(os)) want.push_back(op.id);
    }
    std::vector<std::string> got;
    for (const AdministratorCapability& c : h->Snapshot().administratorCapabilities) {
      got.push_back(c.id);
      EXPECT_EQ(c.mode, "ask_every_time");
      EXPECT_EQ(c.title, manifest.Op(c.id)->title);
    }
    // Comparing the lists as vectors checks the order as well as the contents.
    EXPECT_EQ(got, want);
    // The expected list comes from the same manifest as the result, so the fixed numbers catch an
    // operation that disappears from both.
    EXPECT_EQ(got.size(), os == "darwin" ? 4u : 9u);
    if (os == "darwin") {
      EXPECT_EQ(got, (std::vector<std::string>{"service.control", "file.write_protected", "file.restore",
                                               "command.run_as_admin"}));
    }
  }
}

TEST_F(PolicyTest, EnableAllSetsThisComputersCapabilitiesOnly) {
  // A policy file holding a mode for an operation of another system.
  ControlAccessPolicy start = DefaultControlPolicy();
  start.administrator = {{"package.install", "trusted_requesters"}};
  // Written before Make, because the host loads its policy when it is made; the check after it
  // makes sure that it did.
  std::ofstream(dir_.Join("state/control-access.json")) << json::Encode(start);
  auto h = Make();
  ASSERT_EQ(HostAccess::Policy(*h).administrator.size(), 1u);

  auto r = Save(*h, Begin(*h), R"("administrator":{"all":"always_allow"})");
  ASSERT_TRUE(r) << Show(r);
  // The four operations of this computer are set. The package.install entry, which this system
  // does not offer, keeps the mode it had in the file.
  const std::map<std::string, std::string> want = {{"command.run_as_admin", "always_allow"},
                                                   {"file.restore", "always_allow"},
                                                   {"file.write_protected", "always_allow"},
                                                   {"package.install", "trusted_requesters"},
                                                   {"service.control", "always_allow"}};
  EXPECT_EQ(FilePolicy().administrator, want);

  r = Save(*h, Begin(*h), R"("administrator":{"capability":"file.restore","mode":"ask_every_time"})");
  ASSERT_TRUE(r) << Show(r);
  EXPECT_EQ(FilePolicy().administrator.at("file.restore"), "ask_every_time");
  for (const auto& c : h->Snapshot().administratorCapabilities) {
    // The single change touched one entry; the others still have the mode that Enable all gave
    // them.
    EXPECT_EQ(c.mode, c.id == "file.restore" ? "ask_every_time" : "always_allow") << c.id;
  }
}

// The admissions of one status under one policy, with or without the
// indicator window.
TEST_F(PolicyTest, AdmissionNeedsEveryConditionAndTrustForTrustedRequesters) {
  auto h = Make();
  ControlAccessPolicy base = DefaultControlPolicy();
  base.orgId = kOrg;
  base.machineId = kMachine;
  // One capability for each of the two modes: the first is admitted for whoever holds the lease,
  // the second only for a holder on the approved list.
  base.administrator = {{"service.control", "always_allow"}, {"file.restore", "trusted_requesters"}};
  const std::map<std::string, bool> untrusted = {{"file.restore", false}, {"service.control", true}};
  const std::map<std::string, bool> trusted = {{"file.restore", true}, {"service.control", true}};
  // An empty map means that a general condition failed. It differs from an entry with false, where
  // just the trust is missing.
  const std::map<std::string, bool> none;

  struct Row {
    std::string name;
    // Gets copies of the policy and the status, so a row breaks one condition and leaves the next
    // row's start untouched.
    std::function<void(ControlAccessPolicy&, machine::MachineStatus&)> change;
    std::map<std::string, bool> want;
  };
  const auto keep = [](ControlAccessPolicy&, machine::MachineStatus&) {};
  const std::vector<Row> rows = {
      {"admitted", keep, untrusted},
      {"disabled", [](auto& p, auto&) { p.enabled = false; }, none},
      {"confirmed for another organization", [](auto& p, auto&) { p.orgId = "org-2"; }, none},
      {"confirmed for another machine", [](auto& p, auto&) { p.machineId = "m-2"; }, none},
      {"never confirmed", [](auto& p, auto&) { p.orgId.clear(), p.machineId.clear(); }, none},
      {"not paired", [](auto&, auto& s) { s.paired = false; }, none},
      {"agent paused", [](auto&, auto& s) { s.paused = true; }, none},
      {"no lease", [](auto&, auto& s) { s.lease.reset(); }, none},
      {"holder trusted", [](auto& p, auto& s) { p.approved.push_back(PersonOf(s)); }, trusted},
      {"another holder trusted",
       [](auto& p, auto& s) {
         ControlIdentity other = PersonOf(s);
         other.clientId = "user:p-2";
         other.personId = "p-2";
         p.approved.push_back(other);
       },
       untrusted},
  };
  // With this policy in force and a good status, the missing indicator window is the one reason
  // left for the empty results that follow.
  ASSERT_TRUE(HostAccess::Configure(*h, base));
  // Without a server, and with a subscriber of another role, no indicator
  // window is connected.
  EXPECT_EQ(HostAccess::Admission(*h, Paired()), none);
  StartRun(h);
  RawPeer plain = Owner();
  ASSERT_TRUE(plain.Send(R"({"id":1,"method":"subscribe","params":{"role":"app"}})"));
  EXPECT_FALSE(Answer(plain).error);
  EXPECT_EQ(HostAccess::Admission(*h, Paired()), none);
  RawPeer indicator = Owner();
  ASSERT_TRUE(indicator.Send(R"({"id":1,"method":"subscribe","params":{"role":"indicator"}})"));
  // The answer is awaited so that the subscription exists before the table runs. The connection
  // stays open to the end of the test, as the admissions depend on it.
  EXPECT_FALSE(Answer(indicator).error);

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ControlAccessPolicy p = base;
    machine::MachineStatus s = Paired();
    row.change(p, s);
    ASSERT_TRUE(HostAccess::Configure(*h, p));
    EXPECT_EQ(HostAccess::Admission(*h, s), row.want);
  }

  // While a change waits for its write nothing is admitted.
  ASSERT_TRUE(HostAccess::Configure(*h, base));
  ASSERT_TRUE(fs::Remove(dir_.Join("state/control-access.json")));
  ASSERT_TRUE(fs::MkdirPrivate(dir_.Join("state/control-access.json")));
  // The same policy was in force a moment ago, yet the failed write leaves nothing admitted until
  // a later write succeeds.
  EXPECT_FALSE(HostAccess::Configure(*h, base));
  EXPECT_EQ(HostAccess::Admission(*h, Paired()), none);
  ASSERT_TRUE(fs::RemoveAll(dir_.Join("state/control-access.json")));
  ASSERT_TRUE(HostAccess::Configure(*h, base));
  EXPECT_EQ(HostAccess::Admission(*h, Paired()), untrusted);
}

TEST_F(PolicyTest, AnElevationAdmittedByAlwaysAllowRunsWithoutAQuestionAndShowsTheNotice) {
  auto elevator = std::make_shared<FakeElevator>();
  auto prompter = std::make_shared<CountingPrompter>();
  cfg_.elevator = elevator;
  cfg_.prompter = prompter;
  cfg_.mechanism = "fake";
  auto h = Make();
  ControlAccessPolicy p = DefaultControlPolicy();
  p.orgId = kOrg;
  p.machineId = kMachine;
  p.administrator = {{"service.control", "always_allow"}};
  ASSERT_TRUE(HostAccess::Configure(*h, p));

  broker::Request req;
  req.commandId = "cmd-1";
  req.seq = 7;
  // The lease and the principal repeat those of Paired, because the request is judged against the
  // agent's current lease.
  req.lease = broker::LeaseRef{"lease-1", 1, "control"};
  req.principal = broker::Principal{"user", "p-1", "Pat"};
  req.op = "service.control";
  req.args = {{"service", "cups"}, {"action", "restart"}};
  req.reason = "restart the printer service";
  req.origin = "command";
  req.expiresAt = kLeaseEndMs;

  // Without the indicator window the person is asked as usual.
  StartRun(h);
  // No indicator window is connected, so always_allow does not apply and the prompter is asked. It
  // says no, and the elevator is not run.
  broker::ElevateResult res = HostAccess::Elevate(*h, req);
  EXPECT_EQ(res.status, "declined");
  EXPECT_EQ(prompter->asked, 1);
  EXPECT_FALSE(h->Snapshot().controlConsent);

  RawPeer indicator = Owner();
  ASSERT_TRUE(indicator.Send(R"({"id":1,"method":"subscribe","params":{"role":"indicator"}})"));
  EXPECT_FALSE(Answer(indicator).error);
  // A new command ID tells this elevation from the declined one; the audit detail and the notice
  // below both carry it.
  req.commandId = "cmd-2";
  res = HostAccess::Elevate(*h, req);
  EXPECT_EQ(res.status, "succeeded") << res.message;
  EXPECT_EQ(res.consent, "standing-grant");
  // Still the one question from the first attempt, while the elevator has now run once.
  EXPECT_EQ(prompter->asked, 1);
  EXPECT_EQ(elevator->runs, 1);
  auto records = Audits("elevate.auto_allowed");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].actor, "user:p-1");
  EXPECT_EQ(records[0].op, "service.control");
  EXPECT_EQ(records[0].detail, "local administrator policy; command=cmd-2 lease=lease-1");

  // Puts the request ID, the state and the approval mode into one line, or gives an empty text
  // when nothing is shown.
  auto shown = [&]() -> std::string {
    auto c = h->Snapshot().controlConsent;
    if (!c) return "";
    return c->requestId + " " + c->state + " " + c->approvalMode;
  };
  const std::string notice = "administrator:cmd-2 allowed administrator";
  EXPECT_EQ(shown(), notice);
  EXPECT_EQ(json::Encode(*h->Snapshot().controlConsent),
            R"({"requestId":"administrator:cmd-2","lease":{"id":"lease-1","generation":1,"mode":"control",)"
            R"("principal":{"kind":"user","id":"p-1","label":"Pat"},"expiresAt":1704070800000},)"
            R"("state":"allowed","approvalMode":"administrator"})");

  // Shown only while its lease is the current one, unexpired and unpaused.
  machine::MachineStatus next = Paired();
  // Same lease ID but the next generation, which makes it a different lease from the one the
  // notice belongs to.
  next.lease->generation = 2;
  SetStatus(next);
  h->Refresh(rt::Background());
  EXPECT_EQ(shown(), "");
  machine::MachineStatus paused = Paired();
  paused.paused = true;
  SetStatus(paused);
  h->Refresh(rt::Background());
  EXPECT_EQ(shown(), "");
  SetStatus(Paired());
  h->Refresh(rt::Background());
  // The notice was hidden and not dropped: it comes back once its own lease is current again.
  EXPECT_EQ(shown(), notice);
  // Nor while the daemon itself is paused.
  RawPeer owner = Owner();
  ASSERT_TRUE(owner.Send(R"({"id":2,"method":"pause"})"));
  EXPECT_FALSE(Answer(owner).error);
  EXPECT_EQ(shown(), "");
  ASSERT_TRUE(owner.Send(R"({"id":3,"method":"resume"})"));
  EXPECT_FALSE(Answer(owner).error);
  EXPECT_EQ(shown(), notice);

  // A request waiting for the person is shown instead; once the person
  // allowed it, the notice again.
  const std::string waiting = PendingRequest(*h);
  ASSERT_FALSE(waiting.empty());
  // The request has no approval mode, so the line ends with the space after the state.
  EXPECT_EQ(shown(), waiting + " pending ");
  ASSERT_TRUE(h->Approvals().Gate().Respond(waiting, true, h->Approvals().ControlState(rt::Background())));
  EXPECT_EQ(shown(), notice);

  // The lease's end drops the person's request at the next refresh, and
  // ends the notice.
  clock_.Advance(std::chrono::milliseconds(kLeaseEndMs - kStartMs));
  // The clock now stands exactly at the lease's end, and that already counts as expired although
  // the agent still reports the lease.
  h->Refresh(rt::Background());
  EXPECT_EQ(shown(), "");
}

}  // namespace
}  // namespace hv::agentd::host
