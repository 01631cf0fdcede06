// Internal to audit: the line format.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "apps/desktop/agent/internal/audit/audit.h"

namespace hv::agentd::audit::detail {

// Sets rec.hash and returns the line (without its newline).
std::string EncodeHashed(Record& rec);
// The record of one line, or nothing when it does not decode.
std::optional<Record> DecodeLine(std::string_view line);

}  // namespace hv::agentd::audit::detail
