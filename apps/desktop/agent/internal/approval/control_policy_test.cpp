/*
 * Checks the control policy from its file through validation to the answer on automatic approval.
 * Most tests build a HostControlModes, either over a file in a temporary folder or in memory
 * through InMemory, change it with Configure and ask Allows about one requester. Policies are
 * compared as encoded JSON, so a change in key order or in which empty fields are left out shows
 * up as a failure here. The last tests cover block lists that change while a holder is in use,
 * writes that fail, and the identity derived from the agent's status.
 */
#include "apps/desktop/agent/internal/approval/control_policy.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apps/desktop/agent/internal/broker/decide.h"
#include "apps/desktop/agent/internal/approval/control_modes.h"
#include "apps/desktop/agent/internal/approval/blocks.h"
#include "base/fs/fs.h"
#include "base/json/record.h"
#include "testing/support/temp_dir.h"

namespace hv::agentd::approval {
namespace {

// What a holder reports when it has no usable file. 14400000 ms is four hours. The organization,
// machine and administrator fields are empty in the default and do not appear in the encoding.
const std::string kDefaultJSON =
    R"({"mode":"ask_every_time","enabled":true,"sessionLimitMs":14400000,"approved":[],"blockedClients":[],)"
    R"("blockedPersons":[]})";

// Fields in declaration order: organization, machine, client id, person id, label, and an empty
// addedAt.
ControlIdentity Ann() { return ControlIdentity{"org-1", "m-1", "user:ann", "ann", "Ann", ""}; }

// The exact encoding of Ann(): the empty addedAt is left out. It must change together with Ann(),
// since tests compare written files and derived identities with it byte for byte.
const std::string kAnnJSON =
    R"({"orgId":"org-1","machineId":"m-1","clientId":"user:ann","personId":"ann","label":"Ann"})";

// A JSON list of n copies of `item`.
std::string ListOf(size_t n, const std::string& item) {
  // The comma goes before each item but the first, so n = 2 gives [x,x] and n = 0 gives [].
  std::string out = "[";
  for (size_t i = 0; i < n; i++) out += (i ? "," : "") + item;
  return out + "]";
}

// Bound to no person's list: the policy's own entries block by themselves.
std::unique_ptr<HostControlModes> InMemory(const ControlAccessPolicy& p) {
  // A function that returns a value cannot use the ASSERT macros. A refused policy is therefore
  // reported as a failure, but the holder still comes back, without that policy.
  auto h = std::move(*NewHostControlModes(""));
  EXPECT_TRUE(h->Configure(p));
  return h;
}

// AutoAllowsLocked expects the caller to hold the lock. The lock needs a name: a temporary would
// be released before the policy is read.
bool Allows(const HostControlModes& h, const ControlIdentity& who) {
  auto lock = h.Lock();
  return h.AutoAllowsLocked(who);
}

// Each row replaces the same file and opens a new holder over it. A file is taken whole or not at
// all: one bad field gives the complete default, not a mix of the two.
TEST(ControlPolicy, FileIsUsedOnlyWhenValid) {
  testsupport::TempDir dir("policy");
  const std::string path = dir.Join("control-access.json");
  {
    auto h = NewHostControlModes(path);  // no file
    ASSERT_TRUE(h);
    EXPECT_EQ(json::Encode((*h)->Snapshot()), kDefaultJSON);
  }

  // Left without its closing brace, so that rows can end it properly or add trailing data after
  // it.
  const std::string trusted =
      R"({"mode":"trusted_requesters","enabled":true,"sessionLimitMs":60000,"approved":[)" + kAnnJSON + "]";
  struct Case {
    const char* name;
    std::string content;
    bool used;
  };
  // Limits are tested on both sides: 86400000 ms is 24 * 60 * 60 * 1000 and is taken, one more is
  // refused; a label may have 256 bytes but not 257, and the approved list 256 entries but not
  // 257. The refused rows keep their other fields valid where they can, so that the named fault
  // alone decides. Some blocked entries load although they can match nobody, which
  // AutomaticApproval shows.
  const std::vector<Case> cases = {
      {"empty object: a zero session limit", "{}", false},
      {"not JSON", "control", false},
      {"trailing data", trusted + "} {}", false},
      {"trusted requesters", trusted + "}", true},
      {"keys in another case, unknown keys",
       R"({"MODE":"click_to_accept","Enabled":true,"sessionlimitms":1,"x":[]})", true},
      {"a wrong type", R"({"mode":"ask_every_time","enabled":"yes","sessionLimitMs":1})", false},
      {"unknown mode", R"({"mode":"sometimes","enabled":true,"sessionLimitMs":1})", false},
      {"limit of 24 hours", R"({"mode":"approved_clients","sessionLimitMs":86400000})", true},
      {"limit above 24 hours", R"({"mode":"ask_every_time","sessionLimitMs":86400001})", false},
      {"limit 0", R"({"mode":"ask_every_time","sessionLimitMs":0})", false},
      {"limit as a float", R"({"mode":"ask_every_time","sessionLimitMs":1.0})", false},
      {"always allow without orgId", R"({"mode":"always_allow","machineId":"m-1","sessionLimitMs":1})",
       false},
      {"always allow with both ids",
       R"({"mode":"always_allow","orgId":"o","machineId":"m","sessionLimitMs":1})", true},
      {"approved entry without personId",
       R"({"mode":"ask_every_time","sessionLimitMs":1,"approved":[{"orgId":"o","machineId":"m","clientId":"user:a"}]})",
       false},
      {"approved label of 257 bytes",
       R"({"mode":"ask_every_time","sessionLimitMs":1,"approved":[{"orgId":"o","machineId":"m","clientId":"c",)"
       R"("personId":"p","label":")" +
           std::string(257, 'l') + R"("}]})",
       false},
      {"approved label of 256 bytes and any addedAt",
       R"({"mode":"ask_every_time","sessionLimitMs":1,"approved":[{"orgId":"o","machineId":"m","clientId":"c",)"
       R"("personId":"p","label":")" +
           std::string(256, 'l') + R"(","addedAt":"whenever"}]})",
       true},
      {"blocked client with a space",
       R"({"mode":"ask_every_time","sessionLimitMs":1,"blockedClients":["user:a b"]})", false},
      {"blocked client without a colon",
       R"({"mode":"ask_every_time","sessionLimitMs":1,"blockedClients":["ann"]})", true},
      {"blocked person of 129 bytes",
       R"({"mode":"ask_every_time","sessionLimitMs":1,"blockedPersons":[")" + std::string(129, 'p') +
           R"("]})",
       true},
      {"256 approved",
       R"({"mode":"ask_every_time","sessionLimitMs":1,"approved":)" + ListOf(256, kAnnJSON) + "}", true},
      {"257 approved",
       R"({"mode":"ask_every_time","sessionLimitMs":1,"approved":)" + ListOf(257, kAnnJSON) + "}", false},
      {"257 blocked clients",
       R"({"mode":"ask_every_time","sessionLimitMs":1,"blockedClients":)" + ListOf(257, R"("a:b")") + "}",
       false},
      {"257 blocked persons",
       R"({"mode":"ask_every_time","sessionLimitMs":1,"blockedPersons":)" + ListOf(257, R"("p")") + "}",
       false},
      {"administrator mode of a manifest operation",
       R"({"mode":"ask_every_time","sessionLimitMs":1,"administrator":{"service.control":"always_allow"}})",
       true},
      {"administrator mode of an unknown operation",
       R"({"mode":"ask_every_time","sessionLimitMs":1,"administrator":{"reboot":"always_allow"}})", false},
      {"unknown administrator mode",
       R"({"mode":"ask_every_time","sessionLimitMs":1,"administrator":{"service.control":"approved_clients"}})",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fs::WriteFileAtomic(path, c.content, 0600));
    auto h = NewHostControlModes(path);
    ASSERT_TRUE(h);
    const ControlAccessPolicy got = (*h)->Snapshot();
    // The expected policy is decoded from the same text and encoded again, so unknown keys and
    // unusual key case drop out on both sides.
    if (c.used) {
      ControlAccessPolicy want;
      ASSERT_TRUE(json::DecodeInto(c.content, want));
      EXPECT_EQ(json::Encode(got), json::Encode(want));
    } else {
      EXPECT_EQ(json::Encode(got), kDefaultJSON);
    }
    EXPECT_EQ(*fs::ReadFile(path), c.content);  // reading never rewrites
  }
}

TEST(ControlPolicy, UnreadableFileFailsTheStart) {
  testsupport::TempDir dir("policy");
  // Reading a folder as a file fails even for root, which permission bits would not ensure. Only
  // such a read error fails the start; a missing file or bad content gives the default.
  ASSERT_EQ(::mkdir(dir.Join("control-access.json").c_str(), 0700), 0);  // a folder in its place
  EXPECT_FALSE(NewHostControlModes(dir.Join("control-access.json")));
}

// Most rows break two rules at once, and the error that comes back tells which check runs first.
// The order is administrator, mode, scope, identities, blocks.
TEST(ControlPolicy, ValidationOrderAndTexts) {
  struct Case {
    const char* name;
    std::function<void(ControlAccessPolicy&)> change;
    std::string error;  // empty: valid
  };
  // Breaks both the administrator entry and the mode; the administrator error must win.
  const auto bad = [](ControlAccessPolicy& p) {
    p.administrator = {{"service.control", "sometimes"}};
    p.mode = "x";
  };
  const std::vector<Case> cases = {
      {"default", [](ControlAccessPolicy&) {}, ""},
      {"administrator first", bad, "invalid administrator capability or mode"},
      {"mode",
       [](ControlAccessPolicy& p) {
         p.mode = "x";
         p.orgId = "";
       },
       "invalid_control_policy"},
      {"scope before identities",
       [](ControlAccessPolicy& p) {
         // Always allow needs both ids, and the machine id is still empty here. The empty identity
         // is invalid too, but is reached later.
         p.mode = "always_allow";
         p.orgId = "o";
         p.approved = {ControlIdentity{}};
       },
       "invalid_control_scope"},
      {"identities before blocks",
       [](ControlAccessPolicy& p) {
         p.approved = {ControlIdentity{}};
         p.blockedClients = {""};
       },
       "invalid_control_identity"},
      {"blocked person", [](ControlAccessPolicy& p) { p.blockedPersons = {"a\x7f"}; },
       "invalid_control_block"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ControlAccessPolicy p = DefaultControlPolicy();
    c.change(p);
    Status st = ValidateControlPolicy(p);
    // A status holds an error only when it failed, so success is mapped to the empty text first.
    EXPECT_EQ(st ? "" : st.error().Message(), c.error);
  }
}

// An id has 1 to 256 bytes and contains no space, no control character and no DEL.
TEST(ControlPolicy, ValidControlID) {
  struct Case {
    std::string text;
    bool valid;
  };
  // "!~" holds the first and last printable ASCII characters after the space. The bytes C2 A0 pass
  // because they decode to code point 160. In the last row the lone lead byte must not swallow the
  // space after it, or the space would go unnoticed.
  const std::vector<Case> cases = {
      {"", false},
      {std::string(256, 'a'), true},
      {std::string(257, 'a'), false},
      {"a b", false},
      {"a\tb", false},
      {"a\x1f", false},
      {"a\x7f", false},
      {"!~", true},
      {"caf\xc3\xa9", true},
      {"\xc2\xa0", true},  // no-break space: above 32
      {"\xff\xfe", true},  // not UTF-8: replacement characters
      {"\xc3"
       "\x20",
       false},  // a lone lead byte, then a space
  };
  // Quoting keeps control bytes readable in a failure message.
  for (const Case& c : cases) EXPECT_EQ(ValidControlID(c.text), c.valid) << json::QuoteString(c.text);
}

// The requesters vary Ann's identity to show which fields count. A match on the approved list
// needs the organization, machine and client id to agree, while label and addedAt are ignored.
TEST(ControlPolicy, AutomaticApproval) {
  const ControlIdentity ann = Ann();
  ControlIdentity relabelled = ann;
  relabelled.label = "Ann B.";
  relabelled.addedAt = "2026-01-01T00:00:00Z";
  ControlIdentity otherClient = ann;
  otherClient.clientId = "user:ann2";
  ControlIdentity otherMachine = ann;
  otherMachine.machineId = "m-2";
  ControlIdentity otherOrg = ann;
  otherOrg.orgId = "org-2";
  ControlIdentity noPerson = ann;
  noPerson.personId = "";

  // Sets the pairing ids for every mode, because always_allow does not validate without them. The
  // extra change runs last, so it can override anything set before it.
  const auto with = [](std::string mode, std::function<void(ControlAccessPolicy&)> more = nullptr) {
    ControlAccessPolicy p = DefaultControlPolicy();
    p.mode = std::move(mode);
    p.approved = {Ann()};
    p.orgId = "org-1";
    p.machineId = "m-1";
    if (more) more(p);
    return p;
  };
  struct Case {
    const char* name;
    ControlAccessPolicy policy;
    ControlIdentity who;
    bool allowed;
  };
  // Always allow ignores the approved list and compares the pairing instead: user:ann2 passes on
  // m-1, while Ann herself fails on m-2. Being disabled or blocked wins over the mode. The blocked
  // client "ann" equals Ann's person id but not her client id user:ann, so it does not stop her.
  const std::vector<Case> cases = {
      {"trusted", with("trusted_requesters"), ann, true},
      {"trusted, another label", with("trusted_requesters"), relabelled, true},
      {"trusted, another client id", with("trusted_requesters"), otherClient, false},
      {"trusted, another organization", with("trusted_requesters"), otherOrg, false},
      {"trusted, another machine", with("trusted_requesters"), otherMachine, false},
      {"approved clients as trusted", with("approved_clients"), relabelled, true},
      {"approved clients, not listed", with("approved_clients"), otherClient, false},
      {"ask every time", with("ask_every_time"), ann, false},
      {"click to accept", with("click_to_accept"), ann, false},
      {"always allow, same pairing", with("always_allow"), otherClient, true},
      {"always allow, another machine", with("always_allow"), otherMachine, false},
      {"always allow, invalid requester", with("always_allow"), noPerson, false},
      {"disabled", with("always_allow", [](ControlAccessPolicy& p) { p.enabled = false; }), ann, false},
      {"blocked client",
       with("always_allow", [](ControlAccessPolicy& p) { p.blockedClients = {"user:ann"}; }), ann, false},
      {"blocked person",
       with("trusted_requesters", [](ControlAccessPolicy& p) { p.blockedPersons = {"ann"}; }), ann, false},
      {"blocked client without a colon blocks nobody",
       with("trusted_requesters", [](ControlAccessPolicy& p) { p.blockedClients = {"ann"}; }), ann, true},
      {"blocked person longer than an id blocks nobody",
       with("trusted_requesters", [](ControlAccessPolicy& p) { p.blockedPersons = {std::string(129, 'a')}; }),
       ann, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = InMemory(c.policy);
    EXPECT_EQ(Allows(*h, c.who), c.allowed);
  }
}

TEST(ControlPolicy, PersonsBlockListIsReadThroughItsPublishedCopy) {
  BlockView view;  // outlives the holder bound to it
  auto h = InMemory([] {
    ControlAccessPolicy p = DefaultControlPolicy();
    p.mode = "trusted_requesters";
    p.approved = {Ann()};
    return p;
  }());
  // From here on the holder consults the view at each question; the stores below take effect
  // without another Configure or bind.
  h->BindBlocks(view);
  EXPECT_TRUE(Allows(*h, Ann()));  // nothing published yet

  view.Store(BlockList{BlockedPrincipal{"user", "ann", "Ann", {}}});
  EXPECT_FALSE(Allows(*h, Ann()));
  // A store replaces the whole list, so an empty one lifts the block.
  view.Store(BlockList{});
  EXPECT_TRUE(Allows(*h, Ann()));
}

// All three are approved, so a refusal can only come from a block.
TEST(ControlPolicy, ThePolicysOwnEntriesBlockWithOrWithoutThePersonsList) {
  const ControlIdentity bob{"org-1", "m-1", "user:bob", "bob", "Bob", ""};
  const ControlIdentity carol{"org-1", "m-1", "agent:carol", "carol", "Carol", ""};
  BlockView view;  // outlives the holder bound to it
  auto h = InMemory([&] {
    ControlAccessPolicy p = DefaultControlPolicy();
    p.mode = "trusted_requesters";
    p.approved = {Ann(), bob, carol};
    p.blockedPersons = {"ann"};
    p.blockedClients = {"agent:carol"};
    return p;
  }());
  // The rows share one holder and one view and must run in this order: a binding or a published
  // list stays in force for the rows after it.
  struct Case {
    const char* name;
    bool bind;
    std::optional<BlockList> published;  // none: nothing published
    std::vector<bool> allowed;           // Ann, Bob, Carol
  };
  // In the last row Bob is refused by the published list, Ann and Carol by the policy itself. The
  // two sources add up, and neither replaces the other.
  const std::vector<Case> cases = {
      {"unbound", false, std::nullopt, {false, true, false}},
      {"bound, nothing published", true, std::nullopt, {false, true, false}},
      {"bound, an empty list", true, BlockList{}, {false, true, false}},
      {"bound, the person blocks Bob",
       true,
       BlockList{BlockedPrincipal{"user", "bob", "", {}}},
       {false, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.bind) h->BindBlocks(view);
    if (c.published) view.Store(*c.published);
    EXPECT_EQ((std::vector<bool>{Allows(*h, Ann()), Allows(*h, bob), Allows(*h, carol)}), c.allowed);
  }
}

TEST(ControlPolicy, FailedWriteSuspendsApprovalUntilTheNextGoodWrite) {
  testsupport::TempDir dir("policy");
  // A folder inside the temporary one, so that it can be removed and made again during the test.
  const std::string folder = dir.Join("state");
  ASSERT_TRUE(fs::MkdirPrivate(folder));
  const std::string path = folder + "/control-access.json";
  auto h = std::move(*NewHostControlModes(path));
  // Takes the lock itself, so it must not be called while the lock is held.
  const auto revision = [&] {
    auto lock = h->Lock();
    return h->RevisionLocked();
  };
  EXPECT_EQ(revision(), 1u);

  ControlAccessPolicy trusted = DefaultControlPolicy();
  trusted.mode = "trusted_requesters";
  trusted.approved = {Ann()};
  ASSERT_TRUE(h->Configure(trusted));
  EXPECT_EQ(revision(), 2u);
  EXPECT_TRUE(Allows(*h, Ann()));
  EXPECT_EQ(*fs::ReadFile(path),
            R"({"mode":"trusted_requesters","enabled":true,"sessionLimitMs":14400000,"approved":[)" +
                kAnnJSON + R"(],"blockedClients":[],"blockedPersons":[]})");
  EXPECT_EQ(fs::Stat(path)->Perm(), 0600u);

  // The folder goes away (as root, a read-only folder would not stop the
  // write): the change fails, the old policy stays, approval is suspended.
  ASSERT_TRUE(fs::RemoveAll(folder));
  // One minute in place of four hours: the session limit alone tells which of the two policies is
  // in force.
  ControlAccessPolicy longer = trusted;
  longer.sessionLimitMs = 60000;
  Status st = h->Configure(longer);
  ASSERT_FALSE(st);
  // Only the start of the message is compared, since the rest is the system's reason.
  EXPECT_EQ(st.error().Message().rfind("atomic write " + path + ": ", 0), 0u) << st.error().Message();
  // The failed write raises the revision as well, from 2 to 3, because the answer for Ann has
  // changed with it.
  EXPECT_EQ(revision(), 3u);
  EXPECT_EQ(h->Snapshot().sessionLimitMs, 14400000);
  EXPECT_FALSE(Allows(*h, Ann()));

  // An invalid change touches nothing, so approval stays suspended.
  ControlAccessPolicy invalid = trusted;
  invalid.sessionLimitMs = 0;
  // The folder is still missing, so a validation error instead of a write error shows that the
  // policy is checked before anything is written.
  EXPECT_EQ(h->Configure(invalid).error().Message(), "invalid_control_policy");
  EXPECT_EQ(revision(), 3u);
  EXPECT_FALSE(Allows(*h, Ann()));

  ASSERT_TRUE(fs::MkdirPrivate(folder));
  // The same policy that failed before now lifts the suspension.
  ASSERT_TRUE(h->Configure(longer));
  EXPECT_EQ(revision(), 4u);
  EXPECT_TRUE(Allows(*h, Ann()));
  // A second holder reads the file again, which proves that the new limit reached the disk.
  EXPECT_EQ((*NewHostControlModes(path))->Snapshot().sessionLimitMs, 60000);
}

TEST(ControlPolicy, IdentityOfTheAgentStatus) {
  machine::MachineStatus ann;
  ann.paired = true;
  ann.orgId = "org-1";
  ann.machineId = "m-1";
  // The client id user:ann comes from this principal, the organization and machine from the status
  // around it.
  ann.lease = machine::Lease{"lease-1", 1, "control", 0, {"user", "ann", "Ann"}};
  const std::string empty = json::Encode(ControlIdentity{});
  EXPECT_EQ(json::Encode(ControlIdentityFrom(ann)), kAnnJSON);

  // Each copy breaks one condition: paired, holding a lease, and a lease held by a user. Any one
  // of them missing gives the empty identity, not a partly filled one.
  machine::MachineStatus unpaired = ann;
  unpaired.paired = false;
  machine::MachineStatus noLease = ann;
  noLease.lease.reset();
  machine::MachineStatus agent = ann;
  agent.lease->principal.kind = "agent";
  for (const machine::MachineStatus& s : {unpaired, noLease, agent}) {
    EXPECT_EQ(json::Encode(ControlIdentityFrom(s)), empty);
  }
}

}  // namespace
}  // namespace hv::agentd::approval
