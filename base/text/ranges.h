// Sorted, disjoint code point ranges and their lookup (package-private).
#pragma once

#include <algorithm>
#include <cstddef>

namespace hv::text::detail {

struct Range {
  char32_t lo, hi;
};

template <size_t N>
constexpr bool SortedRanges(const Range (&t)[N]) {
  for (size_t i = 0; i < N; ++i) {
    if (t[i].lo > t[i].hi || (i > 0 && t[i].lo <= t[i - 1].hi)) return false;
  }
  return true;
}

template <size_t N>
bool InRanges(const Range (&t)[N], char32_t r) {
  // This finds the first range that starts after r, so only the one before it can hold r. When it
  // == t, r lies below the whole table.
  const Range* it = std::upper_bound(t, t + N, r, [](char32_t v, const Range& x) { return v < x.lo; });
  return it != t && r <= (it - 1)->hi;
}

}  // namespace hv::text::detail
