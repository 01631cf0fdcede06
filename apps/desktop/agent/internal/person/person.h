// The person's methods (hello, pair, pause, resume, stopLease, unpair):
// their records (declared with the wire), and the checks hello applies to what the
// desktop application tells the host about itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "wire/agentd/person.h"

namespace hv::agentd::host {

using wire::agentd::HelloAnswer;
using wire::agentd::HelloParams;
using wire::agentd::PairParams;

// The most labels pair takes.
inline constexpr size_t kMaxPairLabels = 16;

// Whether `value` may be kept for the display variable `name`: one of the
// five names, its pattern, no "..", and a value beginning with "/" in its
// clean form (no "." or ".." element, no doubled or trailing "/").
bool sessionValueOK(std::string_view name, std::string_view value);  // NOLINT(readability-identifier-naming)
// An absolute clean path without NUL, CR or LF, whose last element in
// lower case is "havelo" or "havelo.exe" or ends in ".appimage", naming an
// existing regular file (links followed).
bool appPathOK(std::string_view path);  // NOLINT(readability-identifier-naming)
// An absolute clean path naming an existing folder (links followed).
bool dirOK(std::string_view path);  // NOLINT(readability-identifier-naming)

}  // namespace hv::agentd::host
