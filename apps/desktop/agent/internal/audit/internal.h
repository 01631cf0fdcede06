// Internal to audit: the line format.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "apps/desktop/agent/internal/audit/audit.h"

namespace hv::agentd::audit::detail {

// Sets rec.hash and returns the line (without its newline).
std::string EncodeHashed(Record& rec);
// The record of one line, or nothing when it does not decode.
std::optional<Record> DecodeLine(std::string_view line);
// Calls fn for each line of data (without its newline; a last line
// without one included), stopping before the first line longer than
// maxLine.
void ForEachLine(std::string_view data, size_t maxLine, const std::function<void(std::string_view)>& fn);

}  // namespace hv::agentd::audit::detail
