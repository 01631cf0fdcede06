/*
 * Checks how client ids are split, which policy entries survive the conversion, and which error a
 * requester gets from a mixed block list. The cases are tables of input and expected result, so a
 * new rule is mostly a new row.
 */
#include "apps/desktop/agent/internal/approval/blocks.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json/record.h"

namespace hv::agentd::approval {
namespace {

TEST(Blocks, PrincipalOfClientID) {
  using KindID = std::optional<std::pair<std::string, std::string>>;
  // An expected nullopt covers both a missing colon and a part that fails its pattern. The long
  // rows fix the limits from both sides: an id of 128 characters passes and 129 fails, while a
  // kind of 33 is already too long.
  struct Case {
    std::string clientId;
    KindID want;
  };
  const std::vector<Case> cases = {
      {"user:ann", std::make_pair("user", "ann")},
      {"user:org:ann", std::make_pair("user", "org:ann")},  // split at the first colon
      {"service_account:bot@example.com", std::make_pair("service_account", "bot@example.com")},
      {"User:ann", std::nullopt},
      {"userann", std::nullopt},
      {":ann", std::nullopt},
      {"user:", std::nullopt},
      {"user:ann smith", std::nullopt},
      {std::string(33, 'k') + ":a", std::nullopt},
      {"user:" + std::string(128, 'a'), std::make_pair("user", std::string(128, 'a'))},
      {"user:" + std::string(129, 'a'), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(PrincipalOfClientID(c.clientId), c.want) << c.clientId;
}

TEST(Blocks, PolicyEntriesPersonsFirstMalformedSkipped) {
  approval::ControlAccessPolicy p;
  // Two of the four persons survive: the 129-character id and the one with a space are dropped. Of
  // the clients, "User:x" fails on its kind and "nocolon" has nothing to split at.
  p.blockedPersons = {"ann", std::string(129, 'p'), "bad id", "bob@example.com"};
  p.blockedClients = {"agent:bot", "User:x", "nocolon", "user:ann"};
  // "ann" appears twice, once from each policy field, because the conversion does not merge
  // duplicates. The encoded text also fixes the order, persons before clients.
  EXPECT_EQ(json::Encode(PolicyBlockedPrincipals(p)),
            R"([{"kind":"user","id":"ann","blockedAt":"0001-01-01T00:00:00Z"},)"
            R"({"kind":"user","id":"bob@example.com","blockedAt":"0001-01-01T00:00:00Z"},)"
            R"({"kind":"agent","id":"bot","blockedAt":"0001-01-01T00:00:00Z"},)"
            R"({"kind":"user","id":"ann","blockedAt":"0001-01-01T00:00:00Z"}])");
  EXPECT_EQ(json::Encode(PolicyBlockedPrincipals(approval::ControlAccessPolicy{})), "[]");
}

TEST(Blocks, ControlIdentityBlocked) {
  // The entry without an id stands for a damaged persisted list: an empty
  // person id must still match nothing.
  const BlockList list = {{"user", "ann", "Ann", {}}, {"agent", "bot", "", {}}, {"user", "", "", {}}};
  struct Case {
    const char* name;
    std::string clientId;
    std::string personId;
    std::string want;  // empty: not blocked
  };
  const std::vector<Case> cases = {
      {"client", "user:ann", "ann", "control_client_blocked"},
      {"client of another kind", "agent:bot", "", "control_client_blocked"},
      {"person, whatever the client", "service:x", "ann", "control_person_blocked"},
      {"person only as kind user", "user:zed", "bot", ""},
      {"empty person", "x:y", "", ""},
      {"malformed client, blocked person", "ann", "ann", "control_person_blocked"},
      {"neither", "user:zed", "zed", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the client id and person id vary, since the check reads no other field of the identity.
    approval::ControlIdentity who{"org-1", "m-1", c.clientId, c.personId, "", ""};
    Status st = ControlIdentityBlocked(list, who);
    // A passing status is mapped to the empty string, so one column of the table can express both
    // outcomes.
    EXPECT_EQ(st ? "" : st.error().Message(), c.want);
  }
  EXPECT_TRUE(ControlIdentityBlocked({}, approval::ControlIdentity{"o", "m", "user:ann", "ann", "", ""}));
}

}  // namespace
}  // namespace hv::agentd::approval
