// The host's controller methods: gate.state, elevate.request, grants.add,
// grants.revoke, principals.block and principals.unblock, on an in-process
// host with the fake havelo-machine.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apps/desktop/agent/internal/dispatch/dispatch.h"
#include "apps/desktop/agent/internal/host/host_fixture.h"
#include "wire/deskhost/methods.h"

namespace hv::agentd::host {
namespace {

using namespace hosttest;  // NOLINT(google-build-using-namespace)
using hv::wire::deskhost::GateState;
using hv::wire::deskhost::IPCError;
using ipc::Role;

// The agent's status with a control lease of user:u1 ("Ann") until 2100.
const std::string kAnnLeasedStatus =
    R"({"paired":true,"machineId":"m1","orgId":"o1","lease":{"id":"L1","generation":3,"mode":"control",)"
    R"("principal":{"kind":"user","id":"u1","label":"Ann"},"expiresAt":4102444800000}})";

// An elevation request of that lease holder, with `extra` members added.
std::string ElevateParams(const std::string& commandId, const std::string& extra = "") {
  return R"({"commandId":")" + commandId +
         R"(","seq":7,"lease":{"id":"L1","generation":3,"mode":"control"},)"
         R"("principal":{"kind":"user","id":"u1","label":"Ann"},"op":"service.control",)"
         R"("args":{"service":"cups","action":"restart"},"reason":"restart printing","origin":"command",)"
         R"("expiresAt":4102444800000)" +
         extra + "}";
}

// The method's answer from a peer of `role`, through the dispatcher.
Result<json::Value> Call(Host& h, const std::string& method, const std::string& params,
                         Role role = Role::Owner) {
  ipc::Peer peer;
  peer.role = role;
  return h.Dispatch().Handle(rt::Background(), peer, method, params);
}

// The IPC error of a failed answer ("" "" for a success); a plain error
// shows as the code "internal", as the server sends it.
IPCError Failure(const Result<json::Value>& r) {
  if (r) return {};
  const IPCError* e = As<IPCError>(r.error());
  return e != nullptr ? *e : IPCError{"internal", r.error().Message()};
}

template <class T>
T Decoded(const Result<json::Value>& r) {
  EXPECT_TRUE(r) << r.error().Message();
  if (!r) return T{};
  auto decoded = json::Decode<T>(json::Encode(*r));
  EXPECT_TRUE(decoded) << decoded.error().Message();
  return decoded ? *decoded : T{};
}

class ControllerTest : public HostTest {
 protected:
  ControllerTest() { cfg_.tickEvery = 1h; }

  // The fake agent reports kAnnLeasedStatus; `more` adds script entries.
  void ScriptLease(const std::string& more = "") const {
    Script(R"({"status": {"stdout": )" + json::Encode(json::Value::String(kAnnLeasedStatus)) + "}" + more + "}");
  }
  void WriteState(const std::string& json) const { std::ofstream(cfg_.paths.StateFile()) << json; }
  std::vector<audit::Record> Records() const {
    std::vector<audit::Record> out;
    std::ifstream in(dir_.Join("logs/audit.jsonl"));
    for (std::string line; std::getline(in, line);) out.push_back(*json::Decode<audit::Record>(line));
    return out;
  }
  // The detail of the last audit record of `kind`, or nothing.
  std::optional<std::string> Detail(const std::string& kind) const {
    std::optional<std::string> detail;
    for (const auto& r : Records()) {
      if (r.kind == kind) detail = r.detail;
    }
    return detail;
  }
};

TEST_F(ControllerTest, GateStateReportsTheHoldTheLingerAndThePause) {
  auto h = Make();
  auto gate = [&] { return Decoded<GateState>(Call(*h, "gate.state", "", Role::Agent)); };
  EXPECT_EQ(gate(), (GateState{false, "", false, false}));

  auto release = HostAccess::HoldGate(*h);
  EXPECT_EQ(gate(), (GateState{true, "a test holds the gate", false, false}));
  release();
  clock_.Advance(500ms);
  EXPECT_EQ(gate(), (GateState{true, "a consent prompt just closed", false, false}));
  clock_.Advance(1s);
  EXPECT_EQ(gate(), (GateState{false, "", false, false}));

  // The person's pause blocks input without a reason of the gate's.
  WriteState(R"({"enabled":true,"paused":true})");
  auto paused = Make();
  EXPECT_EQ(Decoded<GateState>(Call(*paused, "gate.state", "{}", Role::Agent)),
            (GateState{true, "", true, false}));
  auto hold = HostAccess::HoldGate(*paused);
  EXPECT_EQ(Decoded<GateState>(Call(*paused, "gate.state", "{}", Role::Agent)),
            (GateState{true, "a test holds the gate", true, false}));
  hold();
}

TEST_F(ControllerTest, GateStateNamesOnlyABlockedKindAndId) {
  WriteState(R"({"blockedPrincipals":[{"kind":"user","id":"u1","blockedAt":"2024-01-01T00:00:00Z"}]})");
  auto h = Make();
  struct Row {
    std::string params;
    bool blocked;
  };
  const Row rows[] = {
      {R"({"principal":{"kind":"user","id":"u1","label":"someone else"}})", true},
      {R"({"PRINCIPAL":{"Kind":"user","ID":"u1"}})", true},
      {R"({"principal":{"kind":"user","id":""}})", false},
      {R"({"principal":{"kind":"","id":"u1"}})", false},
      {R"({"principal":{"kind":"user","id":"u2"}})", false},
      {R"({"principal":{"kind":"client","id":"u1"}})", false},
      {R"({"principal":null})", false},
      {"", false},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(Decoded<GateState>(Call(*h, "gate.state", r.params, Role::Agent)).principalBlocked, r.blocked)
        << r.params;
  }
  EXPECT_EQ(
      Failure(Call(*h, "gate.state", R"({"principal":{"kind":"user","id":"u1","x":1}})", Role::Agent)).code,
      "bad_request");
}

TEST_F(ControllerTest, GrantsAddRefusesWhatCannotBeGranted) {
  auto h = Make();
  const std::string badDuration = "invalid principal or duration (1-720 hours)";
  struct Row {
    std::string params;
    std::string message;  // "" for the parser's text
  };
  const Row rows[] = {
      {R"({"principal":"user:u1","op":"service.control","ttlHours":0})", badDuration},
      {R"({"principal":"user:u1","op":"service.control","ttlHours":721})", badDuration},
      {R"({"principal":"user:u1","op":"service.control","ttlHours":-1})", badDuration},
      {R"({"principal":"user:u1","op":"service.control"})", badDuration},
      {R"({"principal":"user","op":"service.control","ttlHours":1})", badDuration},
      {R"({"principal":"user:a@b","op":"service.control","ttlHours":1})", badDuration},
      {R"({"principal":"User:u1","op":"service.control","ttlHours":1})", badDuration},
      {R"({"principal":"user:u1","op":"file.write_protected","ttlHours":1})",
       R"("file.write_protected" cannot have a standing grant)"},
      {R"({"principal":"user:u1","op":"command.run_as_admin","ttlHours":1})",
       R"("command.run_as_admin" cannot have a standing grant)"},
      {R"({"principal":"user:u1","op":"no.such","ttlHours":1})", R"("no.such" cannot have a standing grant)"},
      // The operation is judged first.
      {R"({"principal":"bad","op":"","ttlHours":0})", R"("" cannot have a standing grant)"},
      {R"({"principal":"user:u1","op":"service.control","ttlHours":1.0})", ""},
      {R"({"principal":"user:u1","op":"service.control","ttlHours":"1"})", ""},
      {R"({"principal":"user:u1","op":"service.control","ttlHours":1,"extra":true})", ""},
  };
  for (const Row& r : rows) {
    IPCError e = Failure(Call(*h, "grants.add", r.params));
    EXPECT_EQ(e.code, "bad_request") << r.params;
    if (!r.message.empty()) {
      EXPECT_EQ(e.message, r.message) << r.params;
    }
  }
  EXPECT_TRUE(h->Snapshot().grants.empty());
  EXPECT_FALSE(Detail("grant.add"));
  EXPECT_FALSE(fs::Exists(cfg_.paths.GrantsFile()));
}

TEST_F(ControllerTest, GrantsAddReplacesTheSamePairAndRevokeCountsWhatWent) {
  auto h = Make();
  auto add = [&](const std::string& principal, const std::string& label, const std::string& op, int hours) {
    auto r = Call(*h, "grants.add",
                  Sprintf(R"({"principal":%q,"principalLabel":%q,"op":%q,"ttlHours":%d})", principal, label,
                          op, hours));
    EXPECT_TRUE(r) << r.error().Message();
    return Decoded<StatusSnapshot>(r);
  };
  add("user:u1", "first", "service.control", 2);
  EXPECT_EQ(*Detail("grant.add"), "user:u1 may service.control without asking until 2024-01-01T02:00:00Z");
  add("user:u1", "Ann", "service.control", 720);
  EXPECT_EQ(*Detail("grant.add"), "user:u1 may service.control without asking until 2024-01-31T00:00:00Z");
  add("user:u1", "Ann", "file.restore", 1);
  StatusSnapshot snap = add("user:u2", "Bob", "service.control", 1);

  // The same principal and operation again left one grant, the later one.
  ASSERT_EQ(snap.grants.size(), 3u);
  EXPECT_EQ(snap.grants[0].principal, "user:u1");
  EXPECT_EQ(snap.grants[0].principalLabel, "Ann");
  EXPECT_EQ(gotime::FormatRFC3339UTC(snap.grants[0].expiresAt), "2024-01-31T00:00:00Z");
  EXPECT_EQ(snap.grants[1].op, "file.restore");
  EXPECT_EQ(snap.grants[2].principal, "user:u2");

  // An empty operation takes every grant of the principal.
  snap = Decoded<StatusSnapshot>(Call(*h, "grants.revoke", R"({"principal":"user:u1","op":""})"));
  EXPECT_EQ(*Detail("grant.revoke"), "user:u1  (2 removed)");
  ASSERT_EQ(snap.grants.size(), 1u);
  EXPECT_EQ(snap.grants[0].principal, "user:u2");

  // No pattern check: a principal that has nothing counts 0.
  snap = Decoded<StatusSnapshot>(
      Call(*h, "grants.revoke", R"({"principal":"not a principal","op":"service.control"})"));
  EXPECT_EQ(*Detail("grant.revoke"), "not a principal service.control (0 removed)");
  snap =
      Decoded<StatusSnapshot>(Call(*h, "grants.revoke", R"({"principal":"user:u2","op":"service.control"})"));
  EXPECT_EQ(*Detail("grant.revoke"), "user:u2 service.control (1 removed)");
  EXPECT_TRUE(snap.grants.empty());
  EXPECT_EQ(Failure(Call(*h, "grants.revoke", R"({"principal":"user:u2","ttlHours":1})")).code,
            "bad_request");
}

TEST_F(ControllerTest, BlocksNameOneControllerWithAShortLabel) {
  auto h = Make();
  const std::string label120(120, 'x');
  struct Row {
    std::string principal;
    bool ok;
  };
  const Row rows[] = {
      {R"({"kind":"user","id":"u1","label":")" + label120 + R"("})", true},
      {R"({"kind":"user","id":"u1","label":")" + label120 + R"(y"})", false},
      {R"({"kind":"service_account","id":"a.b:c@d-e_f"})", true},
      {R"({"kind":"User","id":"u1"})", false},
      {R"({"kind":"user","id":"u 1"})", false},
      {R"({"kind":"user","id":""})", false},
      {R"({"kind":"","id":"u1"})", false},
      {R"({"kind":"user","id":")" + std::string(129, 'a') + R"("})", false},
  };
  for (const char* method : {"principals.block", "principals.unblock"}) {
    for (const Row& r : rows) {
      IPCError e = Failure(Call(*h, method, R"({"principal":)" + r.principal + "}"));
      if (r.ok) {
        EXPECT_EQ(e.code, "") << method << " " << r.principal << ": " << e.message;
      } else {
        EXPECT_EQ(e.code, "bad_request") << method << " " << r.principal;
        EXPECT_EQ(e.message, "a block names one controller: kind and id") << method << " " << r.principal;
      }
    }
  }
  EXPECT_EQ(Failure(Call(*h, "principals.block", R"({"principal":{"kind":"user","id":"u1"},"x":1})")).code,
            "bad_request");
  // The command line may block; only the owner may lift a block.
  EXPECT_EQ(
      Failure(Call(*h, "principals.block", R"({"principal":{"kind":"user","id":"u9"}})", Role::User)).code,
      "");
  EXPECT_EQ(
      Failure(Call(*h, "principals.unblock", R"({"principal":{"kind":"user","id":"u9"}})", Role::User)).code,
      "forbidden");
}

TEST_F(ControllerTest, BlockListHoldsAtMost256AndReblockingMovesTheEntry) {
  std::string list;
  for (int i = 0; i < 256; ++i) {
    list += Sprintf(R"(%s{"kind":"user","id":"u%d","label":"old","blockedAt":"2023-06-01T00:00:00Z"})",
                    i == 0 ? "" : ",", i);
  }
  WriteState(R"({"blockedPrincipals":[)" + list + "]}");
  auto h = Make();
  auto block = [&](const std::string& id, const std::string& label) {
    return Call(*h, "principals.block",
                Sprintf(R"({"principal":{"kind":"user","id":%q,"label":%q}})", id, label));
  };

  IPCError full = Failure(block("u256", ""));
  EXPECT_EQ(full.code, "bad_request");
  EXPECT_EQ(full.message, "too many blocked controllers (256); lift one first");
  EXPECT_FALSE(h->Controllers().PrincipalBlocked("user", "u256"));

  // Blocking one already blocked keeps the count and moves it to the end.
  StatusSnapshot snap = Decoded<StatusSnapshot>(block("u0", "Ann"));
  ASSERT_EQ(snap.blockedPrincipals.size(), 256u);
  EXPECT_EQ(snap.blockedPrincipals.front().id, "u1");
  EXPECT_EQ(snap.blockedPrincipals.back().id, "u0");
  EXPECT_EQ(snap.blockedPrincipals.back().label, "Ann");
  EXPECT_EQ(gotime::FormatRFC3339Nano(snap.blockedPrincipals.back().blockedAt), "2024-01-01T00:00:00Z");
  EXPECT_EQ(*Detail("principal.block"), "user:u0 blocked by the person at this computer");

  // Lifting one makes room for another; the file follows each change.
  ASSERT_TRUE(Call(*h, "principals.unblock", R"({"principal":{"kind":"user","id":"u5"}})"));
  EXPECT_EQ(*Detail("principal.unblock"), "user:u5");
  snap = Decoded<StatusSnapshot>(block("u256", ""));
  EXPECT_EQ(snap.blockedPrincipals.size(), 256u);
  EXPECT_TRUE(h->Controllers().PrincipalBlocked("user", "u256"));
  EXPECT_FALSE(h->Controllers().PrincipalBlocked("user", "u5"));
  Persisted saved = LoadState(cfg_.paths.StateFile()).st;
  ASSERT_EQ(saved.blockedPrincipals.size(), 256u);
  EXPECT_EQ(saved.blockedPrincipals.back().id, "u256");
  EXPECT_EQ(saved.blockedPrincipals.back().label, "");
  // The copy the control-access holder reads without the host lock follows too.
  const BlockList published = HostAccess::PublishedBlocks(*h);
  ASSERT_EQ(published.size(), 256u);
  EXPECT_EQ(published[3].id, "u4");
  EXPECT_EQ(published[4].id, "u6");
  EXPECT_EQ(published.back().id, "u256");
}

TEST_F(ControllerTest, UnblockingAControllerNotBlockedSucceedsAndIsAudited) {
  auto h = Make();
  StatusSnapshot snap = Decoded<StatusSnapshot>(
      Call(*h, "principals.unblock", R"({"principal":{"kind":"user","id":"nobody","label":"N"}})"));
  EXPECT_TRUE(snap.blockedPrincipals.empty());
  EXPECT_EQ(*Detail("principal.unblock"), "user:nobody");
}

TEST_F(ControllerTest, AFailedSaveOfABlockKeepsTheOldList) {
  WriteState(R"({"blockedPrincipals":[{"kind":"user","id":"u1","blockedAt":"2024-01-01T00:00:00Z"}]})");
  auto h = Make();
  // The state file cannot be replaced while a folder stands in its place.
  ASSERT_TRUE(fs::RemoveIfExists(cfg_.paths.StateFile()));
  ASSERT_TRUE(fs::MkdirPrivate(cfg_.paths.StateFile()));

  EXPECT_EQ(Failure(Call(*h, "principals.block", R"({"principal":{"kind":"user","id":"u2"}})")).code,
            "internal");
  EXPECT_EQ(Failure(Call(*h, "principals.unblock", R"({"principal":{"kind":"user","id":"u1"}})")).code,
            "internal");
  EXPECT_FALSE(h->Controllers().PrincipalBlocked("user", "u2"));
  EXPECT_TRUE(h->Controllers().PrincipalBlocked("user", "u1"));
  const BlockList shown = h->Snapshot().blockedPrincipals;
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].id, "u1");
  const BlockList published = HostAccess::PublishedBlocks(*h);
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0].id, "u1");
  EXPECT_FALSE(Detail("principal.block"));
  EXPECT_FALSE(Detail("principal.unblock"));
  EXPECT_EQ(Count("release"), 0u);
}

TEST_F(ControllerTest, BlockingTheLeaseHolderEndsItsLease) {
  ScriptLease(R"(, "release": [{"exit": 0},
                 {"stdout": "{\"error\":{\"code\":\"internal\",\"message\":\"agent gone\"}}", "exit": 1}])");
  auto h = Make();
  const std::string u1 = R"({"principal":{"kind":"user","id":"u1"}})";

  // Another controller's block leaves the lease alone, also one of
  // another kind with the holder's id.
  ASSERT_TRUE(Call(*h, "principals.block", R"({"principal":{"kind":"user","id":"u2"}})", Role::User));
  ASSERT_TRUE(Call(*h, "principals.block", R"({"principal":{"kind":"client","id":"u1"}})", Role::User));
  EXPECT_EQ(Count("release"), 0u);
  EXPECT_FALSE(Detail("lease.stop"));
  ASSERT_TRUE(h->Controllers().BrokerState(rt::Background()).lease);
  EXPECT_FALSE(h->Controllers().BrokerState(rt::Background()).lease->ended);

  // The answer is built after a refresh: it shows the agent's status.
  StatusSnapshot snap = Decoded<StatusSnapshot>(Call(*h, "principals.block", u1, Role::User));
  EXPECT_TRUE(snap.machine);
  EXPECT_EQ(Count("release"), 1u);
  EXPECT_EQ(*Detail("lease.stop"), "ended with the controller's block");
  const auto kinds = AuditKinds();
  EXPECT_EQ(std::vector<std::string>(kinds.end() - 2, kinds.end()),
            (std::vector<std::string>{"principal.block", "lease.stop"}));

  // That generation stays ended after the block is lifted.
  ASSERT_TRUE(Call(*h, "principals.unblock", u1));
  broker::HostState state = h->Controllers().BrokerState(rt::Background());
  ASSERT_TRUE(state.lease);
  EXPECT_TRUE(state.lease->ended);

  // When the agent fails the release the block stands and the caller is told.
  IPCError e = Failure(Call(*h, "principals.block", u1));
  EXPECT_EQ(e.code, "agent_unreachable");
  EXPECT_EQ(e.message.rfind("blocked here, but the agent did not end the session: ", 0), 0u) << e.message;
  EXPECT_NE(e.message.find("agent gone"), std::string::npos) << e.message;
  EXPECT_TRUE(h->Controllers().PrincipalBlocked("user", "u1"));
  EXPECT_EQ(Count("release"), 2u);
}

// A person's answers, counted.
class ScriptedPrompter final : public broker::Prompter {
 public:
  Result<broker::Answer> Confirm(const rt::ContextPtr&, const broker::Ask& ask) override {
    std::lock_guard<std::mutex> lock(mu_);
    asks_.push_back(ask);
    return broker::Answer{true, false};
  }
  std::vector<broker::Ask> Asks() {
    std::lock_guard<std::mutex> lock(mu_);
    return asks_;
  }

 private:
  std::mutex mu_;
  std::vector<broker::Ask> asks_;
};

// An administrator prompt that always succeeds, keeping what it ran.
class RecordingElevator final : public broker::Elevator {
 public:
  std::pair<bool, std::string> Available() override { return {true, ""}; }
  Result<broker::Outcome> Run(const rt::ContextPtr&, const broker::HelperRequest& req) override {
    std::lock_guard<std::mutex> lock(mu_);
    ran_.push_back(req);
    return broker::Outcome{0, "restarted", {}, false};
  }
  std::vector<broker::HelperRequest> Ran() {
    std::lock_guard<std::mutex> lock(mu_);
    return ran_;
  }

 private:
  std::mutex mu_;
  std::vector<broker::HelperRequest> ran_;
};

TEST_F(ControllerTest, ElevateRequestFromTheAgentGoesThroughTheBroker) {
  auto prompter = std::make_shared<ScriptedPrompter>();
  auto elevator = std::make_shared<RecordingElevator>();
  cfg_.prompter = prompter;
  cfg_.elevator = elevator;
  cfg_.mechanism = "test";
  ScriptLease();
  auto h = Make();
  std::weak_ptr<Host> weak = h;
  StartRun(h);
  ASSERT_TRUE(Eventually([&] { return Count("status") >= 1; }));  // the tick loop's first refresh

  RawPeer agent = RawPeer::Dial(cfg_.paths.socket);
  auto ok = agent.Handshake(*ipc::ReadToken(cfg_.paths.AgentTokenFile()));
  ASSERT_TRUE(ok && ok->ok);

  // Strict: a key the request does not define is refused.
  const std::string id1 = "11111111-1111-4111-8111-111111111111";
  ASSERT_TRUE(
      agent.Send(R"({"id":1,"method":"elevate.request","params":)" + ElevateParams(id1, R"(,"x":1)") + "}"));
  ipc::Message refused = Answer(agent);
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->code, "bad_request");
  EXPECT_TRUE(elevator->Ran().empty());

  // The person allows it; the helper runs the request unchanged.
  const size_t statusBefore = Count("status");
  ASSERT_TRUE(agent.Send(R"({"id":2,"method":"elevate.request","params":)" + ElevateParams(id1) + "}"));
  ipc::Message answer = Answer(agent);
  ASSERT_FALSE(answer.error) << answer.error->message;
  auto res = json::Decode<broker::ElevateResult>(answer.result.bytes);
  ASSERT_TRUE(res) << answer.result.bytes;
  EXPECT_EQ(res->commandId, id1);
  EXPECT_EQ(res->status, "succeeded") << res->message;
  EXPECT_EQ(res->consent, "prompt");
  const auto asks = prompter->Asks();
  ASSERT_EQ(asks.size(), 1u);
  EXPECT_EQ(asks[0].agentName, "Ann");
  EXPECT_EQ(asks[0].requestId, id1);
  const auto ran = elevator->Ran();
  ASSERT_EQ(ran.size(), 1u);
  EXPECT_EQ(ran[0].op, "service.control");
  EXPECT_EQ(ran[0].args, (broker::Args{{"action", "restart"}, {"service", "cups"}}));
  // The broker's fresh state, its re-check, and the refresh after the answer.
  EXPECT_TRUE(Eventually([&] { return Count("status") >= statusBefore + 3; }));

  // A standing grant added by the owner answers the next request without
  // asking.
  RawPeer owner = Owner();
  ASSERT_TRUE(owner.Send(
      R"({"id":3,"method":"grants.add","params":{"principal":"user:u1","op":"service.control","ttlHours":1}})"));
  ipc::Message granted = Answer(owner);
  ASSERT_FALSE(granted.error) << granted.error->message;
  const std::string id2 = "22222222-2222-4222-8222-222222222222";
  ASSERT_TRUE(agent.Send(R"({"id":4,"method":"elevate.request","params":)" + ElevateParams(id2) + "}"));
  answer = Answer(agent);
  ASSERT_FALSE(answer.error) << answer.error->message;
  res = json::Decode<broker::ElevateResult>(answer.result.bytes);
  ASSERT_TRUE(res) << answer.result.bytes;
  EXPECT_EQ(res->status, "succeeded") << res->message;
  EXPECT_EQ(res->consent, "standing-grant");
  EXPECT_EQ(prompter->Asks().size(), 1u);
  EXPECT_EQ(elevator->Ran().size(), 2u);

  // The refresh task holds the host until it is done, and no longer.
  EXPECT_TRUE(StopRun());
  h.reset();
  EXPECT_TRUE(Eventually([&] { return weak.expired(); }));
}

}  // namespace
}  // namespace hv::agentd::host
