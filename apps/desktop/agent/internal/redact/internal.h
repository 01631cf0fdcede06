// Internal to redact: the compiled pattern table.
#pragma once

#include <string>

namespace hv::agentd::redact::detail {

// Applies the five rules of Patterns() to text, in order.
void ApplyPatterns(std::string& text);

}  // namespace hv::agentd::redact::detail
