/*
 * Tests the controllers with a real dispatcher, state file and gate, and with fakes for the
 * services, the clock and the access policy. Block and unblock calls enter through the dispatcher
 * as an owner, and their effect is read back from the published list, the state and gate.state.
 * The lease test calls the controllers directly. The gate test steps the fake clock so that a hold
 * of one case does not reach into the next.
 */
#include "apps/desktop/agent/internal/controllers/controllers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "apps/desktop/agent/internal/controllers/prompter.h"
#include "apps/desktop/agent/internal/dispatch/dispatch.h"
#include "apps/desktop/agent/internal/machine/machine.h"
#include "apps/desktop/agent/internal/services/fake_services.h"
#include "apps/desktop/agent/internal/state/state.h"
#include "base/fs/fs.h"
#include "base/json/record.h"
#include "base/rt/clock.h"
#include "testing/support/temp_dir.h"
#include "wire/deskhost/methods.h"
#include "wire/deskhost/wire.h"

namespace hv::agentd::controllers {
namespace {

// The control access policy of the tests: a block list of its own, and
// the controllers it was asked to end.
class FakeAccess final : public ControlAccess {
 public:
  BlockList PolicyBlocks() override {
    std::lock_guard<std::mutex> lock(mu);
    return policy;
  }
  void EndController(std::string_view kind, std::string_view id, std::string_view reason) override {
    std::lock_guard<std::mutex> lock(mu);
    // Written as kind:id, a space and the reason, for example "client:c:1 controller_blocked",
    // where the id itself holds a colon.
    ended.push_back(std::string(kind) + ":" + std::string(id) + " " + std::string(reason));
  }
  std::map<std::string, bool> AdministratorAdmission(const machine::MachineStatus&) override { return {}; }
  Status AnnounceAdministrator(const rt::ContextPtr&, const broker::Request&,
                               const broker::HostState&) override {
    return Ok();
  }

  std::mutex mu;
  BlockList policy;
  std::vector<std::string> ended;
};

// The controllers on a host of plain fields: no machine program, a fake
// clock, a state file whose save can be made to fail, a policy list of its
// own.
class ControllersTest : public ::testing::Test {
 protected:
  // The block of ann is stored before the controllers exist, so the tests also show that
  // construction publishes the list it finds. BindAccess has to come before StartBroker, and the
  // dispatcher is bound last, when the broker its methods use has been made.
  ControllersTest() {
    EXPECT_TRUE(state_.SetBlocks({BlockedPrincipal{"user", "ann", "Ann", {}}}));
    c_ = std::make_unique<Controllers>(services_, state_,
                                       machine::New("/nonexistent/havelo-machine", "/nonexistent"));
    c_->BindAccess(access_);
    BrokerParts parts;
    parts.manifest = *broker::LoadManifest();
    parts.osName = "linux";
    parts.prompter = std::make_shared<NoPrompter>();
    c_->StartBroker(std::move(parts));
    EXPECT_TRUE(d_.Bind(MethodRows(), *c_));
  }

  // Going through the dispatcher also exercises the role check and the decoding of the parameters.
  // The peer is an owner because principals.unblock admits no other role.
  Result<json::Value> Call(const std::string& method, const std::string& params) {
    ipc::Peer owner;
    owner.role = ipc::Role::Owner;
    return d_.Handle(rt::Background(), owner, method, params);
  }
  wire::deskhost::GateState GateFor(const std::string& kind, const std::string& id) {
    // The kind and id are pasted into the JSON unescaped, so they must not contain quotes or
    // backslashes.
    auto v = Call("gate.state", R"({"principal":{"kind":")" + kind + R"(","id":")" + id + R"("}})");
    wire::deskhost::GateState out;
    EXPECT_TRUE(v && json::FromValue(*v, out));
    return out;
  }
  // Entries read kind:id:label in list order. The order matters, because a renewed block moves to
  // the end.
  std::vector<std::string> Published() {
    std::vector<std::string> out;
    for (const BlockedPrincipal& b : *c_->PersonBlocks().Load())
      out.push_back(b.kind + ":" + b.id + ":" + b.label);
    return out;
  }

  // The next save of the state fails: its file is a folder with a file.
  void FailSaves() {
    // A regular file cannot take the place of this folder, so saves fail until state.json is
    // removed again, as the block test does before its last unblock.
    ASSERT_TRUE(fs::RemoveAll(dir_.Join("state.json")));
    ASSERT_TRUE(fs::MkdirPrivate(dir_.Join("state.json")));
    ASSERT_TRUE(fs::MkdirPrivate(dir_.Join("state.json/x")));
  }
  void Pause(bool paused) {
    // The save function is left uncalled; the tests need just the value in memory.
    state_.Mutate([paused](state::Persisted& st, const state::State::SaveFn&) { st.paused = paused; });
  }

  // The order of these members matters: services_ takes clock_, and state_ takes dir_ and
  // services_. c_ stands last and is destroyed first, before the services, state and access policy
  // that it must not outlive.
  testsupport::TempDir dir_{"hv-controllers"};
  rt::FakeClock clock_;
  services::FakeServices services_{clock_};
  state::State state_{dir_.Join("state.json"), dir_.Path(), services_};
  FakeAccess access_;
  dispatch::Dispatcher d_;
  std::unique_ptr<Controllers> c_;
};

// Walks one list through an added block, a renewed one, two refused changes and a removal. It
// grows from one entry to two, stays at two through the renewal and the refusals, and ends at one.
TEST_F(ControllersTest, BlocksAreSavedThenPublishedAndAFailedSaveChangesNothing) {
  EXPECT_EQ(Published(), std::vector<std::string>{"user:ann:Ann"});

  ASSERT_TRUE(Call("principals.block", R"({"principal":{"kind":"client","id":"c:1","label":"CI"}})"));
  EXPECT_EQ(Published(), (std::vector<std::string>{"user:ann:Ann", "client:c:1:CI"}));
  // Compared as JSON, which covers the whole encoded entry and not just the three parts that
  // Published shows.
  EXPECT_EQ(json::Encode(state_.Get().blockedPrincipals), json::Encode(*c_->PersonBlocks().Load()));
  // A block also asks the access policy to end that controller, once and with a fixed reason.
  EXPECT_EQ(access_.ended, std::vector<std::string>{"client:c:1 controller_blocked"});
  EXPECT_EQ(services_.Audits(),
            std::vector<std::string>{"principal.block client:c:1 blocked by the person at this computer"});
  EXPECT_TRUE(GateFor("client", "c:1").principalBlocked);

  // A block of the same controller again replaces it at the end.
  ASSERT_TRUE(Call("principals.block", R"({"principal":{"kind":"user","id":"ann","label":"Ann B"}})"));
  EXPECT_EQ(Published(), (std::vector<std::string>{"client:c:1:CI", "user:ann:Ann B"}));

  FailSaves();
  auto refused = Call("principals.block", R"({"principal":{"kind":"user","id":"bob"}})");
  ASSERT_FALSE(refused);
  // rfind from position 0 is a test of the beginning. The text after the colon comes from the
  // failed write and is left open.
  EXPECT_EQ(refused.error().Message().rfind("atomic write " + dir_.Join("state.json") + ":", 0), 0u)
      << refused.error().Message();
  EXPECT_EQ(state_.Get().blockedPrincipals.size(), 2u);
  EXPECT_EQ(Published(), (std::vector<std::string>{"client:c:1:CI", "user:ann:Ann B"}));
  EXPECT_FALSE(GateFor("user", "bob").principalBlocked);
  // An unblock that cannot be saved has to fail too and leave the block in force.
  EXPECT_FALSE(Call("principals.unblock", R"({"principal":{"kind":"user","id":"ann"}})"));
  EXPECT_TRUE(GateFor("user", "ann").principalBlocked);

  ASSERT_TRUE(fs::RemoveAll(dir_.Join("state.json")));
  ASSERT_TRUE(Call("principals.unblock", R"({"principal":{"kind":"user","id":"ann"}})"));
  EXPECT_EQ(Published(), std::vector<std::string>{"client:c:1:CI"});
  EXPECT_FALSE(GateFor("user", "ann").principalBlocked);
  EXPECT_EQ(services_.Audits().back(), "principal.unblock user:ann");
}

// Each case breaks one rule: a kind in the wrong letter case, an empty id, an id with a space, a
// label of 121 characters, and a field that the record does not know.
TEST_F(ControllersTest, ABlockNamesOneValidController) {
  const std::string cases[] = {
      R"({"principal":{"kind":"User","id":"ann"}})",
      R"({"principal":{"kind":"user","id":""}})",
      R"({"principal":{"kind":"user","id":"a b"}})",
      R"({"principal":{"kind":"user","id":"ann","label":")" + std::string(121, 'x') + R"("}})",
      R"({"principal":{"kind":"user","id":"ann"},"extra":1})",
  };
  for (const std::string& params : cases) {
    auto r = Call("principals.block", params);
    ASSERT_FALSE(r) << params;
    const auto* e = As<wire::deskhost::IPCError>(r.error());
    ASSERT_NE(e, nullptr) << params;
    EXPECT_EQ(e->code, "bad_request") << params;
  }
  // Two of the refused calls name user:ann, so the unchanged label shows that they did not replace
  // the entry.
  EXPECT_EQ(Published(), std::vector<std::string>{"user:ann:Ann"});
  EXPECT_TRUE(access_.ended.empty());
}

TEST_F(ControllersTest, GateStateJoinsThePauseTheHoldsAndBothBlockLists) {
  // p1 is blocked by the policy alone and ann by the person alone, so each list is seen to count
  // without the other.
  access_.policy = {BlockedPrincipal{"client", "p1", "", {}}};
  struct Case {
    std::string name;
    bool paused;
    bool hold;
    std::string kind, id;
    // In order: inputBlocked, reason, paused, principalBlocked. The paused case {true, "", true,
    // false} is blocked without a reason, the held case {true, "a dialog", false, false} with one.
    wire::deskhost::GateState want;
  };
  // A blocked controller does not close the gate: its case sets principalBlocked and leaves
  // inputBlocked false.
  const Case cases[] = {
      {"open", false, false, "user", "bob", {false, "", false, false}},
      {"the person's block", false, false, "user", "ann", {false, "", false, true}},
      {"the policy's block", false, false, "client", "p1", {false, "", false, true}},
      {"another kind, same id", false, false, "client", "ann", {false, "", false, false}},
      {"paused", true, false, "user", "bob", {true, "", true, false}},
      {"held", false, true, "user", "bob", {true, "a dialog", false, false}},
  };
  for (const Case& c : cases) {
    Pause(c.paused);
    std::function<void()> release;
    // Hold returns the function that ends the hold, so it is kept until the gate has been read.
    if (c.hold) release = c_->InputGate().Hold("a dialog");
    EXPECT_EQ(GateFor(c.kind, c.id), c.want) << c.name;
    if (release) release();
    // The gate lingers after the hold: let it pass for the next case.
    clock_.Advance(Gate::kLinger);
  }
}

TEST_F(ControllersTest, ALeaseEndsByItsGenerationOrItsHoldersBlock) {
  machine::Lease l;
  l.id = "L1";
  l.generation = 1;
  l.principal.kind = "user";
  l.principal.id = "bob";
  // The same lease id one generation later: ending L1 at generation 1 must leave generation 2
  // running.
  machine::Lease next = l;
  next.generation = 2;

  EXPECT_FALSE(c_->LeaseEnded(l));
  c_->EndLease(l);
  EXPECT_TRUE(c_->LeaseEnded(l));
  EXPECT_FALSE(c_->LeaseEnded(next));

  // Generation 2 was not ended here; it now counts as ended because the policy blocks its holder,
  // bob.
  access_.policy = {BlockedPrincipal{"user", "bob", "", {}}};
  EXPECT_TRUE(c_->LeaseEnded(next));
  EXPECT_TRUE(c_->BrokerState(rt::Background()).leaseErr.size() > 0);  // no machine program: no lease read
}

}  // namespace
}  // namespace hv::agentd::controllers
