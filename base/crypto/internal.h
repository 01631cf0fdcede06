// Internal to base/crypto: one-time library set-up and byte views.
#pragma once

#include <string>
#include <string_view>

namespace hv::crypto::detail {

// Initialises libsodium once per process; safe from any thread.
void EnsureSodium();

inline const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}
inline unsigned char* Bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

}  // namespace hv::crypto::detail
