// The name of the system this build runs on, as the components that pick
// a platform variant spell it: "darwin", "linux" or "windows". Components
// take the name from their configuration, defaulting to this, so tests can
// exercise another system's variant.
#pragma once

#include <string_view>

namespace hv {

constexpr std::string_view SystemName() {
#if defined(__APPLE__)
  return "darwin";
#elif defined(_WIN32)
  return "windows";
#else
  return "linux";
#endif
}

}  // namespace hv
