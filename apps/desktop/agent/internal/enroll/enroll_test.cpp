#include "apps/desktop/agent/internal/enroll/enroll.h"

#include <gtest/gtest.h>

namespace hv::agentd::enroll {
namespace {

using namespace std::chrono_literals;

TEST(Enroll, PassThroughCodes) {
  for (const char* code : {"no_identity", "limit", "multi_org_unsupported", "state_write_failed"}) {
    EXPECT_TRUE(passThroughCodes(code)) << code;
  }
  for (const char* code : {"bad_secret", "", "LIMIT", "enroll_failed"}) EXPECT_FALSE(passThroughCodes(code)) << code;
}

TEST(Enroll, MachineAuditDetailQuotesTheName) {
  EXPECT_EQ(machineAuditDetail("m1", "o1", ""), "enrolled as machine id m1 in org id o1");
  EXPECT_EQ(machineAuditDetail("m1", "o1", "Ann's \"Mac\"\\\n"),
            "enrolled as machine id m1 in org id o1 as \"Ann's \\\"Mac\\\"\\\\\\n\"");
}

TEST(Enroll, BudgetTextIsRoundedGoDuration) {
  EXPECT_EQ(BudgetText(25s), "25s");
  EXPECT_EQ(BudgetText(85s), "1m25s");
  EXPECT_EQ(BudgetText(45s + 400ms), "45s");
  EXPECT_EQ(BudgetText(10min), "10m0s");
}

TEST(Enroll, AllMachinesConnected) {
  using M = machine::EnrolledMachine;
  auto entry = [](std::string id, std::string org, bool online = true) {
    machine::MachineStatus s;
    s.paired = true;
    s.online = online;
    s.machineId = std::move(id);
    s.orgId = std::move(org);
    return s;
  };
  machine::MachineStatus single = entry("m1", "o1");
  machine::MachineStatus two;
  two.machines = {entry("m2", "o2"), entry("m1", "o1")};
  machine::MachineStatus oneOffline = two;
  oneOffline.machines[0].online = false;
  struct Case {
    const char* name;
    std::vector<M> expected;
    machine::MachineStatus status;
    bool connected;
  };
  const std::vector<Case> cases = {
      {"single without list", {{"m1", "o1"}}, single, true},
      {"single, id in another case", {{"M1", "o1"}}, single, false},
      {"both listed in any order", {{"m1", "o1"}, {"m2", "o2"}}, two, true},
      {"one of them offline", {{"m1", "o1"}, {"m2", "o2"}}, oneOffline, false},
      {"a list longer than expected", {{"m1", "o1"}}, two, false},
      {"two expected, no list", {{"m1", "o1"}, {"m2", "o2"}}, single, false},
  };
  for (const auto& c : cases) EXPECT_EQ(allMachinesConnected(c.expected, c.status), c.connected) << c.name;
}

}  // namespace
}  // namespace hv::agentd::enroll
