/*
 * Turns the raw interface list of a Probe into the reported one, writing hardware and IPv4
 * addresses as text.
 */
#include <cstring>

#include "base/fmt/fmt.h"
#include "tools/havelo-machine/internal/sysinfo/platform.h"

namespace hv::machine::sysinfo {

namespace {

std::string HardwareText(std::string_view hw) {
  std::string out;
  for (size_t i = 0; i < hw.size(); i++) {
    if (i > 0) out.push_back(':');
    // The cast keeps bytes from 0x80 up from being sign-extended, so 0xff prints as "ff" and not
    // "ffffffff".
    out += Sprintf("%02x", static_cast<unsigned char>(hw[i]));
  }
  return out;
}

// The dotted form of an IPv4 address, also one held as ::ffff:a.b.c.d;
// empty for any other address.
std::string IPv4Text(std::string_view ip) {
  static constexpr char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, '\xff', '\xff'};
  // A mapped address shrinks to its last four bytes and goes on as plain IPv4; other IPv6
  // addresses keep 16 bytes and fail the next test.
  if (ip.size() == 16 && std::memcmp(ip.data(), kMapped, sizeof kMapped) == 0) ip.remove_prefix(12);
  if (ip.size() != 4) return "";
  auto b = [&](size_t i) { return static_cast<unsigned char>(ip[i]); };
  return Sprintf("%d.%d.%d.%d", b(0), b(1), b(2), b(3));
}

}  // namespace

std::vector<NetIf> NetworkFrom(const std::vector<RawInterface>& interfaces) {
  std::vector<NetIf> out;
  for (const RawInterface& i : interfaces) {
    if (i.loopback || !i.up) continue;
    NetIf n;
    n.name = i.name;
    n.mac = HardwareText(i.hardware);
    for (const std::string& a : i.addresses) {
      if (std::string v4 = IPv4Text(a); !v4.empty()) n.ipv4.push_back(std::move(v4));
    }
    // An interface without IPv4 addresses is still listed, with an empty ipv4.
    out.push_back(std::move(n));
  }
  return out;
}

}  // namespace hv::machine::sysinfo
