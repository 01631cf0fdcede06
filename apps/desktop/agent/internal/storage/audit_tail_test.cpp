#include "apps/desktop/agent/internal/storage/audit_tail.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json/record.h"
#include "wire/deskhost/wire.h"

namespace hv::agentd::storage {
namespace {

TEST(AuditTail, TheAnswerLeavesRoomForTheLongestEnvelope) {
  // {"id":18446744073709551615,"result":<answer>} and the newline.
  const size_t envelope = std::string(R"({"id":18446744073709551615,"result":})").size() + 1;
  EXPECT_EQ(AnswerBudget(), wire::deskhost::kMaxLineBytes - envelope);
}

TEST(AuditTail, KeepsTheNewestRecordsThatFit) {
  std::vector<audit::Record> all(3);
  for (size_t i = 0; i < all.size(); ++i) {
    all[i].seq = i + 1;
    all[i].kind = "k" + std::string(i * 10, 'x');
  }
  auto size = [](const std::vector<audit::Record>& rs) { return json::Encode(AuditTailAnswer{rs}).size(); };
  const std::vector<audit::Record> newestTwo(all.begin() + 1, all.end());
  struct Case {
    const char* name;
    size_t budget;
    std::vector<uint64_t> kept;
  };
  const Case cases[] = {
      {"all fit", size(all), {1, 2, 3}},
      {"one byte short of all", size(all) - 1, {2, 3}},
      {"exactly the newest two", size(newestTwo), {2, 3}},
      {"one byte short of those", size(newestTwo) - 1, {3}},
      {"not even the newest", size({all.back()}) - 1, {}},
      {"nothing at all", 0, {}},
  };
  for (const Case& c : cases) {
    std::vector<audit::Record> records = all;
    KeepNewestThatFit(records, c.budget);
    std::vector<uint64_t> kept;
    for (const auto& r : records) kept.push_back(r.seq);
    EXPECT_EQ(kept, c.kept) << c.name;
  }
}

}  // namespace
}  // namespace hv::agentd::storage
