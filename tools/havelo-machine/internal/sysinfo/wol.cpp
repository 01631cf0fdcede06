/*
 * Builds and sends the Wake-on-LAN packet in two steps. PrepareWOL turns the two texts into a
 * WakeTarget, with the finished packet and the IPv4 address, and touches no network; SendWOL opens
 * a UDP socket for one datagram and closes it again on every path. WOL joins the two with the
 * usual port, and a refused address ends it before the second step.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/crypto/crypto.h"
#include "base/fmt/fmt.h"
#include "base/fs/fs.h"
#include "tools/havelo-machine/internal/sysinfo/sysinfo.h"

namespace hv::machine::sysinfo {

namespace {

// Reads `digits` hex digits at s[i] into bytes.
bool HexGroup(std::string_view s, size_t i, size_t digits, std::string& out) {
  // On failure `out` may already hold earlier groups; ParseMAC then returns "" and drops them.
  if (i + digits > s.size()) return false;
  auto bytes = crypto::HexDecode(s.substr(i, digits));
  if (!bytes) return false;
  out += *bytes;
  return true;
}

// The written forms of a hardware address: "00:11:22:33:44:55",
// "00-11-22-33-44-55" or "0011.2233.4455" (and the longer EUI-64 and
// InfiniBand addresses in the same forms). Empty when it does not parse.
std::string ParseMAC(std::string_view s) {
  std::string out;
  // The shortest accepted form, "0011.2233.4455", has 14 characters. The check also makes s[2] and
  // s[4] below valid to read.
  if (s.size() < 14) return "";
  if (s[2] == ':' || s[2] == '-') {
    // With one more separator at the end, the text would be whole groups of three: 17 + 1 = 18 for
    // six bytes. A trailing colon makes it 19 and is refused.
    if ((s.size() + 1) % 3 != 0) return "";
    for (size_t i = 0; i < s.size(); i += 3) {
      if (!HexGroup(s, i, 2, out)) return "";
      // Every separator must equal the first, so "00:11:22-33:44:55" does not parse.
      if (i + 2 < s.size() && s[i + 2] != s[2]) return "";
    }
  } else if (s[4] == '.') {
    if ((s.size() + 1) % 5 != 0) return "";
    for (size_t i = 0; i < s.size(); i += 5) {
      if (!HexGroup(s, i, 4, out)) return "";
      if (i + 4 < s.size() && s[i + 4] != '.') return "";
    }
  } else {
    return "";
  }
  // Still needed after the length checks: "00:11:22:33:44" has 14 characters and well-formed
  // groups, but gives only five bytes.
  if (out.size() != 6 && out.size() != 8 && out.size() != 20) return "";
  return out;
}

// An IPv4 address, also one written in IPv4-mapped IPv6 form.
bool ParseIPv4(const std::string& s, std::array<uint8_t, 4>& out) {
  in_addr v4{};
  if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    std::memcpy(out.data(), &v4, 4);
    return true;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, s.c_str(), &v6) == 1 && IN6_IS_ADDR_V4MAPPED(&v6)) {
    // In the mapped form ::ffff:a.b.c.d the IPv4 address is the last four of the 16 bytes.
    std::memcpy(out.data(), &v6.s6_addr[12], 4);
    return true;
  }
  return false;
}

std::string AddrText(const std::array<uint8_t, 4>& a, uint16_t port) {
  return Sprintf("%d.%d.%d.%d:%d", a[0], a[1], a[2], a[3], port);
}

}  // namespace

Result<WakeTarget> PrepareWOL(std::string_view mac, std::string_view broadcast) {
  std::string hw = ParseMAC(mac);
  // The longer addresses that ParseMAC accepts are refused here, since the packet has room for six
  // bytes per copy. A text that did not parse is empty and fails the same test.
  if (hw.size() != 6) return Errorf("bad MAC %q", mac);
  std::string bcast = broadcast.empty() ? "255.255.255.255" : std::string(broadcast);
  WakeTarget t;
  if (!ParseIPv4(bcast, t.address)) return Errorf("bad broadcast address %q", bcast);
  if (bcast.size() < 4 || bcast.compare(bcast.size() - 4, 4, ".255") != 0) {
    return Errorf("the broadcast address must end in .255");
  }
  // Six bytes of FF, then the address 16 times: 6 + 16 * 6 = 102, the size of the array. The last
  // copy starts at offset 96.
  std::fill(t.packet.begin(), t.packet.begin() + 6, 0xFF);
  for (size_t i = 0; i < 16; i++) std::memcpy(t.packet.data() + 6 + i * 6, hw.data(), 6);
  return t;
}

Status SendWOL(const WakeTarget& target, uint16_t port) {
  const std::string addr = AddrText(target.address, port);
  auto dialErr = [&](const char* op, int err) {
    return Errorf("dial udp4 %s: %s: %s", addr, op, fs::ErrnoText(err));
  };
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return dialErr("socket", errno);
  int on = 1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  std::memcpy(&sa.sin_addr, target.address.data(), 4);
  // Without this option the system refuses to send to a broadcast address. It has to be set before
  // connect, which can already fail for that reason.
  if (::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
    // Kept before close, which may overwrite errno.
    int err = errno;
    ::close(fd);
    return dialErr("setsockopt", err);
  }
  // On a UDP socket this sends nothing; it only fixes the destination for the send below.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    int err = errno;
    ::close(fd);
    return dialErr("connect", err);
  }
  ssize_t n;
  // A signal can interrupt the call before anything was sent, so it is tried again.
  do {
    n = ::send(fd, target.packet.data(), target.packet.size(), 0);
  } while (n < 0 && errno == EINTR);
  int err = errno;
  ::close(fd);
  if (n < 0) return Errorf("write udp4 %s: %s", addr, fs::ErrnoText(err));
  return Ok();
}

Status WOL(std::string_view mac, std::string_view broadcast) {
  WakeTarget t = HV_TRY(PrepareWOL(mac, broadcast));
  return SendWOL(t, kWakePort);
}

}  // namespace hv::machine::sysinfo
