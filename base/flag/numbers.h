// Number and boolean readers with Go's strconv rules, for the flag values.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error/error.h"

namespace hv::flag::detail {

// "1", "t", "T", "true", "TRUE", "True" and the matching false forms.
Result<bool> ParseBool(std::string_view s);
// Base from the prefix ("0x", "0o", "0b", a leading "0" for octal),
// underscores between digits; ErrParse or ErrRange on failure.
Result<int64_t> ParseInt(std::string_view s);
Result<uint64_t> ParseUint(std::string_view s);
// Decimal and hexadecimal ("0x1p-2") literals, underscores between digits,
// "inf", "infinity" and "nan" in any case; ErrRange past the largest value.
Result<double> ParseFloat(std::string_view s);

}  // namespace hv::flag::detail
