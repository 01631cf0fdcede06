// Shared by the time and duration formatting and parsing (package-private).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace hv::gofmt::detail {

inline constexpr std::string_view kShortDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
inline constexpr std::string_view kLongDayNames[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                     "Thursday", "Friday", "Saturday"};
inline constexpr std::string_view kShortMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Days in a month (1-12) of a proleptic Gregorian year.
int DaysIn(int month, int64_t year);

// QuoteTimeText quotes input for time and duration error texts: printable
// ASCII as is (with \" and \\), every other byte of a rune as \xHH.
std::string QuoteTimeText(std::string_view s);

}  // namespace hv::gofmt::detail
