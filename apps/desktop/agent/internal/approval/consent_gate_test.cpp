#include "apps/desktop/agent/internal/approval/consent_gate.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/fs/fs.h"
#include "base/json/json.h"
#include "base/json/record.h"
#include "base/rt/clock.h"
#include "testing/support/temp_dir.h"

namespace hv::agentd::approval {
namespace {

using std::chrono::milliseconds;

double WallMs(const rt::Clock& clock) {
  return static_cast<double>(
      std::chrono::duration_cast<milliseconds>(clock.Now().time_since_epoch()).count());
}

// A live consent written just now, with ten minutes left.
ConsentRecord Armed(const rt::Clock& clock) {
  ConsentRecord r;
  r.v = 1;
  r.sessionId = "sess-1";
  r.incarnation = "inc-1";
  r.orgId = "org-1";
  r.machineId = "m-1";
  r.localGeneration = 1;
  r.serverGeneration = 7;
  r.state = "armed";
  r.expiresAtWallMs = WallMs(clock) + 600000;
  r.remainingMs = 600000;
  r.updatedWallMs = WallMs(clock);
  r.heartbeat = 1;
  r.expiryRevision = 1;
  r.captureExclude = {"window:42"};
  return r;
}

std::string Text(const Result<ConsentCheck>& r) { return r ? "" : r.error().Message(); }

struct ConsentFile : ::testing::Test {
  testsupport::TempDir dir{"consent"};
  std::string path = dir.Join("consent-gate.json");
  rt::FakeClock clock;

  void Write(const std::string& content) { ASSERT_TRUE(fs::WriteFileAtomic(path, content, 0600)); }
  void Write(const ConsentRecord& r) { Write(json::Encode(r)); }
};

// Well-formedness: what ReadConsentFile accepts.
TEST_F(ConsentFile, Variants) {
  const auto armed = [&](std::function<void(json::Value&)> change) {
    json::Value v = json::ToValue(Armed(clock));
    change(v);
    return json::Write(v);
  };
  const auto set = [&](std::string key, json::Value value) {
    return armed([&](json::Value& v) { v.Set(key, value); });
  };
  const auto remove = [&](std::string key) {
    return armed([&](json::Value& v) {
      auto& m = v.MutableMembers();
      std::erase_if(m, [&](const json::Member& x) { return x.key == key; });
    });
  };
  const auto number = [](const char* literal) { return json::Value::Number(literal); };
  const auto idle = [&] {
    ConsentRecord r;
    r.v = 1;
    r.incarnation = "inc-1";
    r.state = "idle";
    r.updatedWallMs = WallMs(clock);
    return json::Encode(r);
  };
  const std::string valid = armed([](json::Value&) {});
  // Padding inside the object up to an exact size.
  const auto sized = [&](size_t n) {
    std::string s = valid;
    s.insert(s.size() - 1, std::string(n - s.size(), ' '));
    return s;
  };

  struct Case {
    const char* name;
    std::string content;
    bool readable;
  };
  std::vector<Case> cases = {
      {"armed", valid, true},
      {"other keys ignored", set("extra", json::Value::String("x")), true},
      {"idle with only an incarnation", idle(), true},
      {"key in another case", armed([](json::Value& v) { v.MutableMembers()[0].key = "V"; }), false},
      {"updatedWallMs null", set("updatedWallMs", json::Value::Null()), false},
      {"captureExclude null", set("captureExclude", json::Value::Null()), false},
      {"captureExclude holds a number", set("captureExclude", json::Value::Array({json::Value::Int(1)})),
       false},
      {"v 2", set("v", number("2")), false},
      {"v 1.0", set("v", number("1.0")), false},
      {"heartbeat 1.0", set("heartbeat", number("1.0")), false},
      {"heartbeat 2^53-1", set("heartbeat", number("9007199254740991")), true},
      {"heartbeat 2^53", set("heartbeat", number("9007199254740992")), false},
      {"serverGeneration negative", set("serverGeneration", number("-1")), false},
      {"armed with localGeneration 0", set("localGeneration", number("0")), false},
      {"armed with expiryRevision 0", set("expiryRevision", number("0")), false},
      {"unknown state", set("state", json::Value::String("paused")), false},
      {"sessionId a number", set("sessionId", number("5")), false},
      {"expiry without remaining", set("remainingMs", json::Value::Null()), false},
      {"remaining without expiry", set("expiresAtWallMs", json::Value::Null()), false},
      {"neither expiry nor remaining", armed([](json::Value& v) {
         v.Set("remainingMs", json::Value::Null());
         v.Set("expiresAtWallMs", json::Value::Null());
       }),
       true},
      {"remaining 86700000", set("remainingMs", number("86700000")), true},
      {"remaining 86700001", set("remainingMs", number("86700001")), false},
      {"remaining -1", set("remainingMs", number("-1")), false},
      {"remaining as a fraction", set("remainingMs", number("1500.5")), true},
      {"empty incarnation", set("incarnation", json::Value::String("")), false},
      {"incarnation of 129 bytes", set("incarnation", json::Value::String(std::string(129, 'i'))), false},
      {"sessionId of 128 bytes", set("sessionId", json::Value::String(std::string(128, 's'))), true},
      {"armed without orgId", set("orgId", json::Value::String("")), false},
      {"a list", "[" + valid + "]", false},
      {"trailing data", valid + "{}", false},
      {"65536 bytes", sized(65536), true},
      {"65537 bytes", sized(65537), false},
  };
  for (const char* key :
       {"v", "sessionId", "incarnation", "orgId", "machineId", "localGeneration", "serverGeneration", "state",
        "expiresAtWallMs", "remainingMs", "updatedWallMs", "heartbeat", "expiryRevision", "captureExclude"}) {
    cases.push_back({key, remove(key), false});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write(c.content);
    EXPECT_EQ(ReadConsentFile(path).has_value(), c.readable);
  }
}

TEST_F(ConsentFile, OnlyARegularFileIsRead) {
  const std::string target = dir.Join("elsewhere.json");
  ASSERT_TRUE(fs::WriteFileAtomic(target, json::Encode(Armed(clock)), 0600));
  ASSERT_TRUE(ReadConsentFile(target));

  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
  EXPECT_FALSE(ReadConsentFile(path));
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  EXPECT_FALSE(ReadConsentFile(path));
  ASSERT_EQ(::rmdir(path.c_str()), 0);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);  // must not block the reader
  EXPECT_FALSE(ReadConsentFile(path));
  ASSERT_EQ(::unlink(path.c_str()), 0);
  EXPECT_FALSE(ReadConsentFile(path));
}

// A scenario: the reader is made (after the file, when one is written
// first), then each step changes the file or the clocks and checks.
struct Step {
  const char* what;
  std::function<void(ConsentRecord&, rt::FakeClock&)> act;
  std::string want;   // "" accepted, else the reason
  bool write = true;  // write the record after `act`
};

// The application writes again: heartbeat up, written now.
std::function<void(ConsentRecord&, rt::FakeClock&)> Beat(
    std::function<void(ConsentRecord&)> change = nullptr) {
  return [change](ConsentRecord& r, rt::FakeClock& clock) {
    if (change) change(r);
    r.heartbeat++;
    r.updatedWallMs = WallMs(clock);
  };
}
std::function<void(ConsentRecord&, rt::FakeClock&)> Wait(int ms) {
  return [ms](ConsentRecord&, rt::FakeClock& clock) { clock.Advance(milliseconds(ms)); };
}
std::function<void(ConsentRecord&, rt::FakeClock&)> Keep() {
  return [](ConsentRecord&, rt::FakeClock&) {};
}

TEST_F(ConsentFile, Scenarios) {
  const std::string none = "no_current_consent", stopped = "consent_stopped", expired = "consent_expired";
  const Step tenLeft{"10 s left", Beat([](ConsentRecord& r) {
                       r.remainingMs = 10000;
                       *r.expiresAtWallMs = r.updatedWallMs + 10000;
                     }),
                     ""};
  const Step fourSeconds{"4 s", Wait(4000), "", false};
  const auto longer = [](ConsentRecord& r) {
    r.remainingMs = 60000;
    *r.expiresAtWallMs += 60000;
  };
  struct Scenario {
    const char* name;
    bool fileAtStart;
    std::vector<Step> steps;
  };
  const std::vector<Scenario> scenarios = {
      {"a start-up record counts after a higher heartbeat",
       true,
       {{"as found", Keep(), none},
        {"still as found", Keep(), none},
        {"written again", Beat(), ""},
        {"back to the heartbeat found at start",
         [](ConsentRecord& r, rt::FakeClock& clock) {
           r.heartbeat = 1;
           r.updatedWallMs = WallMs(clock);
         },
         stopped}}},
      {"a stale start-up record is never accepted",
       true,
       {{"5 s later", Wait(5000), none, false}, {"written again", Beat(), none}}},
      {"a record from the future is never accepted",
       false,
       {{"1 ms ahead", [](ConsentRecord& r, rt::FakeClock&) { r.updatedWallMs += 1; }, none},
        {"written again", Beat(), none}}},
      {"4999 ms old is fresh",
       false,
       {{"old", [](ConsentRecord& r, rt::FakeClock&) { r.updatedWallMs -= 4999; }, ""}}},
      {"not rewritten: current for 5 s after the write",
       false,
       {{"accepted", Keep(), ""},
        {"4.9 s", Wait(4900), "", false},
        {"5 s", Wait(100), none, false},
        {"written again", Beat(), none}}},
      {"currency follows the monotonic clock",
       false,
       {{"accepted 1 s after its write", [](ConsentRecord& r, rt::FakeClock&) { r.updatedWallMs -= 1000; },
         ""},
        {"wall clock held back while 4 s pass",
         [](ConsentRecord&, rt::FakeClock& clock) {
           const auto wall = clock.Now();
           clock.Advance(std::chrono::seconds(4));
           clock.Set(wall);
         },
         none, false}}},
      {"the same heartbeat changes nothing",
       false,
       {{"accepted", Keep(), ""}, {"1 s", Wait(1000), "", false}, {"rewritten alike", Keep(), ""}}},
      {"a lower heartbeat stops it for good",
       false,
       {{"accepted", Beat(), ""},
        {"lower", [](ConsentRecord& r, rt::FakeClock&) { r.heartbeat -= 1; }, stopped},
        {"higher again", Beat([](ConsentRecord& r) { r.heartbeat += 5; }), stopped}}},
      {"a lower expiry revision stops it",
       false,
       {{"accepted", Beat([](ConsentRecord& r) { r.expiryRevision = 3; }), ""},
        {"revision 2", Beat([](ConsentRecord& r) { r.expiryRevision = 2; }), stopped},
        {"revision 3 again", Beat([](ConsentRecord& r) { r.expiryRevision = 3; }), stopped}}},
      {"changed capture exclusions stop it",
       false,
       {{"accepted", Keep(), ""},
        {"one more", Beat([](ConsentRecord& r) { r.captureExclude.push_back("window:43"); }), stopped},
        {"as before", Beat([](ConsentRecord& r) { r.captureExclude = {"window:42"}; }), stopped}}},
      {"within one expiry revision the end only moves earlier",
       false,
       {tenLeft,
        fourSeconds,
        {"60 s left, same revision", Beat(longer), ""},
        {"8 s", Wait(4000), "", false},
        {"written", Beat(), ""},
        {"10 s", Wait(2000), expired, false},
        {"written again", Beat(), expired}}},
      {"a higher expiry revision replaces the end",
       false,
       {tenLeft,
        fourSeconds,
        {"60 s left, next revision", Beat([&](ConsentRecord& r) {
           longer(r);
           r.expiryRevision++;
         }),
         ""},
        {"8 s", Wait(4000), "", false},
        {"written", Beat(), ""},
        {"12 s", Wait(4000), "", false},
        {"written", Beat(), ""}}},
      {"an end that passed unseen is not lifted by a new revision",
       false,
       {{"2 s left", Beat([](ConsentRecord& r) { r.remainingMs = 2000; }), ""},
        {"2 s later, next revision with 60 s",
         [&](ConsentRecord& r, rt::FakeClock& clock) {
           clock.Advance(milliseconds(2000));
           longer(r);
           r.expiryRevision++;
           Beat()(r, clock);
         },
         expired}}},
      {"a new revision without an end lifts the end",
       false,
       {{"2 s left", Beat([](ConsentRecord& r) { r.remainingMs = 2000; }), ""},
        {"next revision, no end", Beat([](ConsentRecord& r) {
           r.remainingMs.reset();
           r.expiresAtWallMs.reset();
           r.expiryRevision++;
         }),
         ""},
        {"3 s", Wait(3000), "", false}}},
      {"the remaining time counts from the write",
       false,
       {{"written 1 s ago with 2 s left",
         [](ConsentRecord& r, rt::FakeClock&) {
           r.updatedWallMs -= 1000;
           r.remainingMs = 2000;
         },
         ""},
        {"1 s", Wait(1000), expired, false}}},
      {"no time left",
       false,
       {{"0 ms left", [](ConsentRecord& r, rt::FakeClock&) { r.remainingMs = 0; }, expired}}},
      {"the end is reached on the wall clock alone",
       false,
       {{"accepted", Keep(), ""},
        {"wall clock stepped to the end",
         [](ConsentRecord&, rt::FakeClock& clock) { clock.Set(clock.Now() + milliseconds(600000)); }, expired,
         false}}},
      {"the end moves earlier within a revision",
       false,
       {{"accepted", Keep(), ""},
        {"2 s left", Beat([](ConsentRecord& r) { r.remainingMs = 2000; }), ""},
        {"2 s", Wait(2000), expired, false}}},
      {"the wall-clock end",
       false,
       {{"accepted", Keep(), ""},
        {"ends now", Beat([](ConsentRecord& r) { *r.expiresAtWallMs = r.updatedWallMs + 1000; }), ""},
        {"1 s", Wait(1000), expired, false},
        {"written", Beat(), expired}}},
      {"\"expired\" revokes for good",
       false,
       {{"accepted", Keep(), ""},
        {"expired", Beat([](ConsentRecord& r) { r.state = "expired"; }), expired},
        {"armed again", Beat([](ConsentRecord& r) { r.state = "armed"; }), expired}}},
      {"\"idle\" revokes the observed consent",
       false,
       {{"accepted", Keep(), ""},
        {"idle", Beat([](ConsentRecord& r) { r.state = "idle"; }), none},
        {"armed again", Beat([](ConsentRecord& r) { r.state = "armed"; }), none},
        {"a new incarnation", Beat([](ConsentRecord& r) { r.incarnation = "inc-2"; }), ""}}},
      {"a file that goes away revokes the observed consent",
       false,
       {{"accepted", Keep(), ""},
        {"removed", [](ConsentRecord&, rt::FakeClock&) {}, none, false},
        {"back", Beat(), none}}},
  };

  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    ::unlink(path.c_str());
    ConsentRecord rec = Armed(clock);
    if (s.fileAtStart) Write(rec);
    ConsentGate gate(path, clock);
    for (const Step& step : s.steps) {
      SCOPED_TRACE(step.what);
      step.act(rec, clock);
      if (step.write) Write(rec);
      if (std::string(step.what) == "removed") ::unlink(path.c_str());
      EXPECT_EQ(Text(gate.Check()), step.want);
    }
  }
}

TEST_F(ConsentFile, CheckBindsToSessionAndTicket) {
  ConsentRecord rec = Armed(clock);
  ConsentGate gate(path, clock);
  Write(rec);
  auto first = gate.Check();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->ticket.hostInstance, gate.Instance());
  EXPECT_EQ(gate.Instance().size(), 64u);
  EXPECT_EQ(
      json::Encode(first->consent),
      R"({"incarnation":"inc-1","state":"armed","sessionId":"sess-1","orgId":"org-1","machineId":"m-1",)"
      R"("localGeneration":1,"serverGeneration":7,"captureExclude":["window:42"]})");

  struct Case {
    const char* name;
    ConsentQuery q;
    std::string want;
  };
  ConsentTicket otherInstance = first->ticket;
  otherInstance.hostInstance = std::string(64, '0');
  ConsentTicket otherGeneration = first->ticket;
  otherGeneration.generation = 2;
  ConsentTicket otherServerGeneration = first->ticket;
  otherServerGeneration.serverGeneration = 8;
  const std::vector<Case> cases = {
      {"session and generation", {std::nullopt, "sess-1", 7}, ""},
      {"another server generation", {std::nullopt, "sess-1", 8}, "consent_stopped"},
      {"another session", {std::nullopt, "sess-2", 7}, "consent_stopped"},
      {"the ticket", {first->ticket, "", 0}, ""},
      {"a ticket of another reader", {otherInstance, "", 0}, "consent_stopped"},
      {"a ticket of another generation", {otherGeneration, "", 0}, "consent_stopped"},
      {"a ticket of another server generation", {otherServerGeneration, "", 0}, "consent_stopped"},
      {"no binding", {}, ""},
  };
  for (const Case& c : cases) {  // none of the refusals revokes the consent
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Text(gate.Check(c.q)), c.want);
  }

  rec.incarnation = "inc-2";  // a new consent: the old ticket no longer fits
  rec.heartbeat++;
  Write(rec);
  EXPECT_EQ(Text(gate.Check({first->ticket, "", 0})), "consent_stopped");
  EXPECT_EQ(Text(gate.Check()), "");

  rec.captureExclude.clear();  // a new consent again, shown with an empty list
  rec.incarnation = "inc-3";
  Write(rec);
  auto third = gate.Check();
  ASSERT_TRUE(third);
  EXPECT_EQ(json::Encode(third->consent.captureExclude), "[]");
}

}  // namespace
}  // namespace hv::agentd::approval
