// The quoting of input in the error texts of time and duration parsing
// (base/time's too).
#pragma once

#include <string>
#include <string_view>

namespace hv::gofmt::detail {

// QuoteTimeText quotes input for time and duration error texts: printable
// ASCII as is (with \" and \\), every other byte of a rune as \xHH.
std::string QuoteTimeText(std::string_view s);

}  // namespace hv::gofmt::detail
