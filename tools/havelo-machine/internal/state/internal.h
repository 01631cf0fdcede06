// Names and texts shared by the files of this package.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/error/error.h"

namespace hv::machine::state {

inline constexpr std::string_view kTokenFile = "token";
inline constexpr std::string_view kDeviceKeyFile = "device.key";
inline constexpr std::string_view kMarkerFile = "password-storage";
inline constexpr uint32_t kFileMode = 0600;

// What a secret file or the marker may hold at most (sealed form
// included): the device key's 32 bytes sealed take 65, the marker less; a
// token has no fixed length, but the service's tokens are far shorter. A
// larger file is refused rather than read whole.
inline constexpr size_t kMaxKeyFileBytes = 256;
inline constexpr size_t kMaxTokenFileBytes = 16 << 10;
inline size_t MaxSecretFileBytes(std::string_view name) {
  return name == kTokenFile ? kMaxTokenFileBytes : kMaxKeyFileBytes;
}

// The two secrets of a home.
inline bool IsSecretName(std::string_view name) {
  return name == kTokenFile || name == kDeviceKeyFile;
}
// The files stored sealed in a sealed home: the secrets and the marker.
inline bool IsSealedName(std::string_view name) { return IsSecretName(name) || name == kMarkerFile; }

// A sealed secret read, or a secret written, without the storage key.
inline Error ErrStorageLocked() { return Error("encrypted machine storage is locked"); }

}  // namespace hv::machine::state
