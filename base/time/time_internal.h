// Shared by the time formatting and parsing (package-private).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace hv::gotime::detail {

inline constexpr std::string_view kShortDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
inline constexpr std::string_view kLongDayNames[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                     "Thursday", "Friday", "Saturday"};
inline constexpr std::string_view kShortMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Days in a month (1-12) of a proleptic Gregorian year.
int DaysIn(int month, int64_t year);

}  // namespace hv::gotime::detail
