#include <sodium.h>

#include <cstdio>
#include <cstdlib>

#include "base/crypto/crypto.h"
#include "base/crypto/internal.h"

namespace hv::crypto {

namespace detail {

void EnsureSodium() {
  // A function-local static gives a thread-safe once; sodium_init returns 1
  // when already initialised, which is fine.
  static const int ready = sodium_init();
  if (ready < 0) {
    // Without it there is no random source; nothing sensible can continue.
    std::fputs("libsodium initialisation failed\n", stderr);
    std::abort();
  }
}

}  // namespace detail

std::string RandomBytes(size_t n) {
  detail::EnsureSodium();
  std::string out(n, '\0');
  if (n > 0) randombytes_buf(out.data(), n);
  return out;
}

std::string RandomHex(size_t n) { return HexEncode(RandomBytes(n)); }

std::string NewUUID() {
  std::string b = RandomBytes(16);
  b[6] = static_cast<char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  std::string hex = HexEncode(b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  detail::EnsureSodium();
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace hv::crypto
