#include "apps/desktop/agent/internal/broker/decide.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "base/crypto/crypto.h"
#include "base/json/json.h"

namespace hv::agentd::broker {
namespace {

using std::chrono::milliseconds;

// 2026-12-14T16:00:00Z, in Unix milliseconds.
constexpr int64_t kNowMs = 1797264000000;
const rt::WallTime kNow{milliseconds(kNowMs)};

struct World {
  Request req;
  HostState host;
  std::vector<Grant> grants;
};

World Base() {
  World w;
  w.req.commandId = "0b7c1c52-6b44-4f0e-9d1e-3f5a8f1d2c11";
  w.req.seq = 7;
  w.req.lease = LeaseRef{"L1", 3, "control"};
  w.req.principal = {"user", "u1", "a label the agent chose"};
  w.req.op = "service.control";
  w.req.args = {{"action", "stop"}, {"service", "cups"}};
  w.req.origin = "command";
  w.req.expiresAt = kNowMs + 30000;
  w.host.lease = HostLease{{"L1", 3, "control", kNowMs + 60000, {"user", "u1", "Ann"}}, false};
  return w;
}

Grant GrantFor(std::string principal, std::string op, int64_t expiresMs) {
  Grant g;
  g.principal = std::move(principal);
  g.principalLabel = "Ann";
  g.op = std::move(op);
  g.createdAt = gotime::Time::FromUnix(kNowMs / 1000 - 3600);
  g.expiresAt = gotime::Time::FromUnixNano(expiresMs * 1000000);
  return g;
}

TEST(Decide, Table) {
  const Manifest m = *LoadManifest();
  struct Case {
    const char* name;
    std::function<void(World&)> change;
    std::string system;
    Decision decision;
    std::string reason;
    bool administrator = false;
  };
  const std::string hosts = "0.0.0.0 ads.example\n";
  // Rows that deny also break a later test where they can, so the order of
  // the tests shows.
  const std::vector<Case> cases = {
      {"asks the person", [](World&) {}, "darwin", Decision::Prompt,
       "needs the consent of the person at this computer"},
      {"paused denies before any lease test",
       [](World& w) {
         w.host.paused = true;
         w.req.lease.reset();
         w.req.origin = "ocr";
       },
       "darwin", Decision::Deny, "agents are paused by the machine owner"},
      {"origin ocr", [](World& w) { w.req.origin = "ocr"; }, "darwin", Decision::Deny,
       "elevation requests derived from screen content, OCR or the clipboard are refused (origin \"ocr\")"},
      {"no lease",
       [](World& w) {
         w.req.lease.reset();
         w.host.leaseErr = "agent status: timeout";
       },
       "darwin", Decision::Deny,
       "elevation needs the control lease on this machine; the command carries none"},
      {"empty lease id", [](World& w) { w.req.lease->id = ""; }, "darwin", Decision::Deny,
       "elevation needs the control lease on this machine; the command carries none"},
      {"host could not read the lease",
       [](World& w) {
         w.host.leaseErr = "agent status: timeout";
         w.host.lease.reset();
       },
       "darwin", Decision::Deny, "the host could not confirm the agent's lease: agent status: timeout"},
      {"no host lease", [](World& w) { w.host.lease.reset(); }, "darwin", Decision::Deny,
       "no agent holds a lease on this computer now"},
      {"earlier generation",
       [](World& w) {
         w.req.lease->generation = 2;
         w.host.lease->ended = true;
       },
       "darwin", Decision::Deny, "lease L1/g2 is not the lease held on this computer"},
      {"other lease", [](World& w) { w.req.lease->id = "L0"; }, "darwin", Decision::Deny,
       "lease L0/g3 is not the lease held on this computer"},
      {"request's mode is not compared", [](World& w) { w.req.lease->mode = "view"; }, "darwin",
       Decision::Prompt, "needs the consent of the person at this computer"},
      {"ended",
       [](World& w) {
         w.host.lease->ended = true;
         w.host.lease->mode = "view";
       },
       "darwin", Decision::Deny, "the person at this computer ended lease L1"},
      {"view lease",
       [](World& w) {
         w.host.lease->mode = "view";
         w.host.lease->expiresAt = 0;
       },
       "darwin", Decision::Deny, "elevation needs the control lease; lease L1 is \"view\""},
      {"lease without expiry",
       [](World& w) {
         w.host.lease->expiresAt = 0;
         w.host.lease->principal.kind = "";
       },
       "darwin", Decision::Deny, "lease L1 has no expiry; elevation needs a lease that ends"},
      {"lease expiring now",
       [](World& w) {
         w.host.lease->expiresAt = kNowMs;
         w.host.lease->principal.id = "";
       },
       "darwin", Decision::Deny, "lease L1 expired"},
      {"lease expiring in a millisecond", [](World& w) { w.host.lease->expiresAt = kNowMs + 1; }, "darwin",
       Decision::Prompt, "needs the consent of the person at this computer"},
      {"anonymous holder",
       [](World& w) {
         w.host.lease->principal.id = "";
         w.req.principal.kind = "agent";
       },
       "darwin", Decision::Deny, "the lease does not identify who holds it"},
      {"principal differs",
       [](World& w) {
         w.req.principal.id = "u2";
         w.req.expiresAt = 0;
       },
       "darwin", Decision::Deny, "the command's principal is not the lease holder"},
      {"principal kind differs", [](World& w) { w.req.principal.kind = "agent"; }, "darwin", Decision::Deny,
       "the command's principal is not the lease holder"},
      {"command without expiry",
       [](World& w) {
         w.req.expiresAt = 0;
         w.req.op = "disk.format";
       },
       "darwin", Decision::Deny, "command 0b7c1c52-6b44-4f0e-9d1e-3f5a8f1d2c11 carries no expiry"},
      {"command expiring now",
       [](World& w) {
         w.req.expiresAt = kNowMs;
         w.req.op = "disk.format";
       },
       "darwin", Decision::Deny, "command 0b7c1c52-6b44-4f0e-9d1e-3f5a8f1d2c11 expired"},
      {"not on this system",
       [](World& w) {
         w.req.op = "firewall.allow_port";
         w.req.args = {{"port", "80"}, {"protocol", "tcp"}};
       },
       "darwin", Decision::Deny, "firewall.allow_port is not available on darwin"},
      {"hosts file at the summary limit",
       [](World& w) {
         w.req.op = "file.write_protected";
         w.req.args = {{"target", "hosts"}, {"contentB64", crypto::Base64Encode(std::string(1097, 'x'))}};
       },
       "darwin", Decision::Prompt, "needs the consent of the person at this computer"},
      {"hosts file past the summary limit",
       [](World& w) {
         // 137 lines of 7 characters: 137 * (7 + 8) = 2055 escaped characters.
         std::string text;
         for (int i = 0; i < 137; ++i) text += "1.2.3.4\n";
         w.req.op = "file.write_protected";
         w.req.args = {{"target", "hosts"}, {"contentB64", crypto::Base64Encode(text)}};
       },
       "darwin", Decision::Deny,
       "file.write_protected: the request is too long to show in full in the consent dialog (2158 characters "
       "once "
       "made visible; at most 1200)"},
      {"administrator allows what no grant may",
       [](World& w) {
         w.req.op = "command.run_as_admin";
         w.req.args = {{"command", "ls -la"}};
         w.host.administrator["command.run_as_admin"] = true;
       },
       "darwin", Decision::AllowStanding, "administrator policy confirmed on this computer", true},
      {"administrator false is no allowance",
       [](World& w) { w.host.administrator["service.control"] = false; }, "darwin", Decision::Prompt,
       "needs the consent of the person at this computer"},
      {"a grant never covers run_as_admin",
       [](World& w) {
         w.req.op = "command.run_as_admin";
         w.req.args = {{"command", "ls -la"}};
         w.grants.push_back(GrantFor("user:u1", "command.run_as_admin", kNowMs + 3600000));
       },
       "darwin", Decision::Prompt, "needs the consent of the person at this computer"},
      {"expired and foreign grants skipped, a later one allows",
       [](World& w) {
         w.grants.push_back(GrantFor("user:u1", "service.control", kNowMs));
         w.grants.push_back(GrantFor("user:u2", "service.control", kNowMs + 3600000));
         w.grants.push_back(GrantFor("user:u1", "file.restore", kNowMs + 3600000));
         w.grants.push_back(GrantFor("user:u1", "service.control", kNowMs + 1));
       },
       "darwin", Decision::AllowStanding, "standing grant set by the machine owner"},
      {"only expired grants",
       [](World& w) { w.grants.push_back(GrantFor("user:u1", "service.control", kNowMs - 1)); }, "darwin",
       Decision::Prompt, "needs the consent of the person at this computer"},
  };
  for (const Case& c : cases) {
    World w = Base();
    c.change(w);
    Verdict v = Decide(m, w.req, {.system = c.system, .now = kNow, .host = w.host, .grants = w.grants});
    EXPECT_EQ(v.decision, c.decision) << c.name;
    EXPECT_EQ(v.reason, c.reason) << c.name;
    EXPECT_EQ(v.administrator, c.administrator) << c.name;
    if (v.decision == Decision::Deny) {
      EXPECT_EQ(v.op, nullptr) << c.name;
      EXPECT_EQ(v.principal.Key(), ":") << c.name;
    } else {
      ASSERT_NE(v.op, nullptr) << c.name;
      EXPECT_EQ(v.op->id, w.req.op) << c.name;
      // The holder as the host knows it, label included.
      EXPECT_EQ(v.principal.label, "Ann") << c.name;
    }
  }
}

TEST(Decide, DecisionTexts) {
  EXPECT_EQ(DecisionText(Decision::Deny), "deny");
  EXPECT_EQ(DecisionText(Decision::Prompt), "prompt");
  EXPECT_EQ(DecisionText(Decision::AllowStanding), "allow-standing");
  EXPECT_EQ(DecisionText(static_cast<Decision>(7)), "decision(7)");
}

TEST(Decide, UndoFor) {
  const Manifest m = *LoadManifest();
  const Args backup = {{"backupId", "b-1"}};
  const Args emptyBackup = {{"backupId", ""}};
  struct Case {
    std::string op;
    Args args;
    const Args* extra;
    std::optional<std::string> json;  // the UndoRef written, none when absent
  };
  const std::vector<Case> cases = {
      {"service.control", {{"action", "restart"}, {"service", "cups"}}, nullptr, std::nullopt},
      {"service.control",
       {{"action", "enable"}, {"service", "cups"}},
       nullptr,
       R"({"op":"service.control","args":{"action":"disable","service":"cups"}})"},
      {"service.control",
       {{"action", "stop"}, {"service", "cups"}},
       nullptr,
       R"({"op":"service.control","args":{"action":"start","service":"cups"}})"},
      {"package.install",
       {{"manager", "apt"}, {"package", "jq"}},
       nullptr,
       R"({"op":"package.uninstall","args":{"manager":"apt","package":"jq"}})"},
      {"firewall.allow_port",
       {{"port", "80"}, {"protocol", "tcp"}},
       nullptr,
       R"({"op":"firewall.remove_port","args":{"port":"80","protocol":"tcp"}})"},
      {"file.write_protected",
       {{"target", "hosts"}, {"contentB64", "eA=="}},
       &backup,
       R"({"op":"file.restore","args":{"backupId":"b-1","target":"hosts"}})"},
      {"file.write_protected", {{"target", "hosts"}, {"contentB64", "eA=="}}, &emptyBackup, std::nullopt},
      {"file.write_protected", {{"target", "hosts"}, {"contentB64", "eA=="}}, nullptr, std::nullopt},
      {"file.restore", {{"target", "hosts"}, {"backupId", "b-1"}}, nullptr, std::nullopt},
      {"device.rescan", {}, nullptr, std::nullopt},
      {"command.run_as_admin", {{"command", "ls"}}, nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    auto undo = UndoFor(*m.Op(c.op), c.args, c.extra);
    ASSERT_EQ(undo.has_value(), c.json.has_value()) << c.op;
    if (undo) {
      EXPECT_EQ(json::Encode(*undo), *c.json) << c.op;
    }
  }
  // args is written even when empty.
  EXPECT_EQ(json::Encode(UndoRef{"x", {}}), R"({"op":"x","args":{}})");
}

TEST(Decide, Code4) {
  EXPECT_EQ(FormatCode4(7), "0007");
  EXPECT_EQ(FormatCode4(0), "0000");
  EXPECT_EQ(FormatCode4(9999), "9999");
  EXPECT_EQ(FormatCode4(std::nullopt), "0000");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string c = Code4();
    ASSERT_EQ(c.size(), 4u) << c;
    ASSERT_EQ(c.find_first_not_of("0123456789"), std::string::npos) << c;
    seen.insert(c);
  }
  EXPECT_GT(seen.size(), 100u);  // not a constant
}

TEST(Decide, RequestJson) {
  // As the machine agent writes it, and as the host reads it back strictly.
  World w = Base();
  std::string text = json::Encode(w.req);
  EXPECT_EQ(
      text,
      R"({"commandId":"0b7c1c52-6b44-4f0e-9d1e-3f5a8f1d2c11","seq":7,)"
      R"("lease":{"id":"L1","generation":3,"mode":"control"},)"
      R"("principal":{"kind":"user","id":"u1","label":"a label the agent chose"},)"
      R"("op":"service.control","args":{"action":"stop","service":"cups"},"reason":"","origin":"command",)"
      R"("expiresAt":1797264030000})");
  auto back =
      json::Decode<Request>(R"({"commandId":"c","lease":null,"args":{},"expiresAt":5})", json::Strict());
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_FALSE(back->lease.has_value());
  EXPECT_EQ(back->expiresAt, 5);
  EXPECT_FALSE(json::Decode<Request>(R"({"commandId":"c","extra":1})", json::Strict()));

  Grant g = GrantFor("user:u1", "service.control", kNowMs + 1500);
  auto grant = json::Decode<Grant>(json::Encode(g));
  ASSERT_TRUE(grant) << grant.error().Message();
  EXPECT_EQ(json::Encode(g), R"({"principal":"user:u1","principalLabel":"Ann","op":"service.control",)"
                             R"("createdAt":"2026-12-14T15:00:00Z","expiresAt":"2026-12-14T16:00:01.5Z"})");
  EXPECT_TRUE(grant->expiresAt.Equal(g.expiresAt));
}

}  // namespace
}  // namespace hv::agentd::broker
