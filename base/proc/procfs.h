// What the readers of /proc share; not for other packages.
#pragma once

#include <charconv>
#include <string_view>

namespace hv::proc::internal {

// The whole of `text` as a number in `base`.
template <class T>
bool Number(std::string_view text, T& out, int base = 10) {
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  return ec == std::errc() && p == text.data() + text.size() && !text.empty();
}

}  // namespace hv::proc::internal
