#include "apps/desktop/agent/internal/status/snapshot.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace hv::agentd::status {
namespace {

using controllers::BlockedPrincipal;

// Text `n` bytes long that starts with `i`, padded with `fill`.
std::string Padded(int i, size_t n, char fill) {
  std::string s = std::to_string(i) + "-";
  s.resize(n, fill);
  return s;
}

TEST(FitSnapshot, LeavesOutTheOldestOfWhatADisplayNeedsLeastFirst) {
  StatusSnapshot base;
  for (int i = 0; i < 20; ++i) {
    base.recent.push_back(audit::Record{.seq = static_cast<uint64_t>(i), .detail = std::string(100, 'r')});
  }
  for (int i = 0; i < 10; ++i) {
    base.controlPolicy.approved.push_back(approval::ControlIdentity{.personId = Padded(i, 100, 'a')});
    base.blockedPrincipals.push_back(BlockedPrincipal{"user", Padded(i, 100, 'b'), "", {}});
  }
  const size_t whole = json::Encode(base).size();
  // The length of `base` marked trimmed with only the newest entries kept.
  auto keeping = [&](size_t recent, size_t approved, size_t blocked) {
    StatusSnapshot s = base;
    s.recent.erase(s.recent.begin(), s.recent.end() - static_cast<std::ptrdiff_t>(recent));
    auto& a = s.controlPolicy.approved;
    a.erase(a.begin(), a.end() - static_cast<std::ptrdiff_t>(approved));
    auto& b = s.blockedPrincipals;
    b.erase(b.begin(), b.end() - static_cast<std::ptrdiff_t>(blocked));
    s.trimmed = true;
    return json::Encode(s).size();
  };

  struct Case {
    size_t budget;
    size_t recent, approved, blocked;
  } cases[] = {
      {whole, 20, 10, 10},  // fits: untouched, not marked
      {keeping(19, 10, 10), 19, 10, 10},
      {keeping(18, 10, 10), 18, 10, 10},
      {keeping(0, 8, 10), 0, 8, 10},  // the records first, then the requesters
      {keeping(0, 0, 3), 0, 0, 3},
      {10, 0, 0, 0},  // all emptied and still too long
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.budget);
    StatusSnapshot s = base;
    FitSnapshot(s, c.budget);
    EXPECT_EQ(s.recent.size(), c.recent);
    EXPECT_EQ(s.controlPolicy.approved.size(), c.approved);
    EXPECT_EQ(s.blockedPrincipals.size(), c.blocked);
    EXPECT_EQ(s.trimmed, c.budget < whole);
    if (!s.recent.empty()) {
      EXPECT_EQ(s.recent.back().seq, 19u);
    }
    if (!s.blockedPrincipals.empty()) {
      EXPECT_EQ(s.blockedPrincipals.back().id, base.blockedPrincipals.back().id);
    }
    if (c.budget > 10) {
      EXPECT_EQ(json::Encode(s).size(), c.budget);
    }
  }
}

}  // namespace
}  // namespace hv::agentd::status
