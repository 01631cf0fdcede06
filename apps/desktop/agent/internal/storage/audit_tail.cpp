#include "apps/desktop/agent/internal/storage/audit_tail.h"

#include <limits>
#include <string>
#include <string_view>

#include "apps/desktop/agent/internal/dispatch/decode.h"
#include "apps/desktop/agent/internal/storage/storage.h"
#include "base/json/record.h"
#include "wire/deskhost/wire.h"
#include "wire/agentd/storage.h"

namespace hv::agentd::storage {

namespace {

// Counts below 1 or above this are read as the default.
constexpr int kMaxTail = 500;
constexpr int kDefaultTail = 100;

}  // namespace

size_t AnswerBudget() {
  const size_t idDigits = std::to_string(std::numeric_limits<uint64_t>::max()).size();
  const size_t envelope = std::string_view(R"({"id":,"result":})").size() + idDigits;
  return hv::wire::deskhost::kMaxLineBytes - 1 - envelope;
}

void KeepNewestThatFit(std::vector<audit::Record>& records, size_t budget) {
  size_t used = json::Encode(AuditTailAnswer{}).size();  // {"records":[]}
  size_t keep = 0;
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    const size_t more = json::Encode(*it).size() + (keep > 0 ? 1 : 0);  // a comma between two
    if (used + more > budget) break;
    used += more;
    ++keep;
  }
  records.erase(records.begin(), records.end() - static_cast<std::ptrdiff_t>(keep));
}

Result<json::Value> Storage::Tail(std::string_view params) {
  wire::agentd::AuditTailParams p;
  HV_TRY(dispatch::decode(params, p));
  const int n = p.n < 1 || p.n > kMaxTail ? kDefaultTail : static_cast<int>(p.n);
  AuditTailAnswer answer;
  answer.records = HV_TRY(log_.Tail(n));
  // An answer longer than one line would never arrive: the server closes
  // the connection instead. The newest records that fit are the answer.
  KeepNewestThatFit(answer.records, AnswerBudget());
  return json::ToValue(answer);
}

}  // namespace hv::agentd::storage
