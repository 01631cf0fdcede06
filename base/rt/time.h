// Time arithmetic that does not overflow: a timeout of "forever" must not
// wrap around into the past and fire at once.
#pragma once

#include <chrono>

namespace hv::rt {

// t + d, held at the ends of the clock's range.
template <class Clock, class Dur>
std::chrono::time_point<Clock, Dur> AddSaturated(std::chrono::time_point<Clock, Dur> t,
                                                 std::chrono::nanoseconds d) {
  using TP = std::chrono::time_point<Clock, Dur>;
  auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  auto max = std::chrono::nanoseconds::max();
  auto min = std::chrono::nanoseconds::min();
  if (d.count() > 0 && since > max - d) return TP::max();
  if (d.count() < 0 && since < min - d) return TP::min();
  return TP(std::chrono::duration_cast<Dur>(since + d));
}

}  // namespace hv::rt
