// How many of the newest audit records one IPC answer can carry.
#pragma once

#include <cstddef>
#include <vector>

#include "apps/desktop/agent/internal/audit/audit.h"

namespace hv::agentd::storage {

// The answer of audit.tail.
struct AuditTailAnswer {
  std::vector<audit::Record> records;  // oldest first

  static constexpr auto JsonFields() {
    return json::Fields(json::F("records", &AuditTailAnswer::records));
  }
};

// The bytes an answer's result may take: the longest reply envelope,
// {"id":<20 digits>,"result":...}, and the newline must still fit in one
// IPC line.
size_t AnswerBudget();

// Drops the oldest of `records` (oldest first) until the answer holding
// the rest encodes in at most `budget` bytes; none may remain.
void KeepNewestThatFit(std::vector<audit::Record>& records, size_t budget);

}  // namespace hv::agentd::storage
