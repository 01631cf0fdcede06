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

// The architecture this program was built for, as Go names it: "amd64",
// "arm64" or "386".
constexpr std::string_view ArchName() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#else
  return "unknown";
#endif
}

}  // namespace hv
