/*
 * Checks the Wake-on-LAN code in two parts: which address texts are accepted, with the exact error
 * for the others, and whether the packet arrives byte for byte. The second part sends to a socket
 * of its own on loopback, so no broadcast leaves the computer.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "tools/havelo-machine/internal/sysinfo/sysinfo.h"

namespace hv::machine::sysinfo {
namespace {

std::string Addr(const WakeTarget& t) {
  return std::to_string(t.address[0]) + "." + std::to_string(t.address[1]) + "." +
         std::to_string(t.address[2]) + "." + std::to_string(t.address[3]);
}

TEST(WOLTest, AddressRules) {
  struct Case {
    const char* mac;
    const char* broadcast;
    const char* want;  // the address sent to, or the error text
    bool ok;
  };
  // The good cases cover the three ways to write a MAC, mixed-case digits, the default broadcast
  // address and the mapped IPv6 form. The refused ones include an octet with a leading zero and an
  // eight-byte address that is well formed but too long for the packet.
  for (const Case& c : {
           Case{"00:11:22:aa:BB:cc", "", "255.255.255.255", true},
           Case{"00-11-22-aa-bb-cc", "192.168.1.255", "192.168.1.255", true},
           Case{"0011.22aa.bbcc", "10.0.0.255", "10.0.0.255", true},
           Case{"00:11:22:aa:bb:cc", "::ffff:10.1.2.255", "10.1.2.255", true},
           Case{"00:11:22:aa:bb:cc", "192.168.1.1", "the broadcast address must end in .255", false},
           Case{"00:11:22:aa:bb:cc", "ff02::1", "bad broadcast address \"ff02::1\"", false},
           Case{"00:11:22:aa:bb:cc", "010.0.0.255", "bad broadcast address \"010.0.0.255\"", false},
           Case{"00:11:22:aa:bb:cc", "host.255", "bad broadcast address \"host.255\"", false},
           Case{"00:11:22:33:44:55:66:77", "", "bad MAC \"00:11:22:33:44:55:66:77\"", false},
           Case{"00:11:22-33:44:55", "", "bad MAC \"00:11:22-33:44:55\"", false},
           Case{"0:11:22:33:44:55", "", "bad MAC \"0:11:22:33:44:55\"", false},
           Case{"00:11:22:33:44:5g", "", "bad MAC \"00:11:22:33:44:5g\"", false},
           Case{"", "", "bad MAC \"\"", false},
           // The MAC is checked first.
           Case{"nope\n", "ff02::1", "bad MAC \"nope\\n\"", false},
       }) {
    SCOPED_TRACE(std::string(c.mac) + " " + c.broadcast);
    auto t = PrepareWOL(c.mac, c.broadcast);
    if (c.ok) {
      ASSERT_TRUE(t) << t.error().Message();
      EXPECT_EQ(Addr(*t), c.want);
    } else {
      ASSERT_FALSE(t);
      EXPECT_EQ(t.error().Message(), c.want);
      // A refused address never reaches a socket.
      EXPECT_FALSE(WOL(c.mac, c.broadcast));
    }
  }
}

TEST(WOLTest, MagicPacketArrives) {
  auto t = PrepareWOL("01:23:45:67:89:ab", "");
  ASSERT_TRUE(t);
  // This address has no zero byte on purpose: a std::string made from a literal would end there,
  // and the expected packet would be too short.
  const std::string mac = "\x01\x23\x45\x67\x89\xab";
  std::string want(6, '\xff');
  for (int i = 0; i < 16; i++) want += mac;
  ASSERT_EQ(want.size(), 102u);
  EXPECT_EQ(std::string(t->packet.begin(), t->packet.end()), want);

  // Receive it on loopback only.
  int rx = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(rx, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in `sa` is still 0, so the system picks a free one; getsockname then tells which.
  ASSERT_EQ(::bind(rx, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::getsockname(rx, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  // If the packet gets lost, recv gives up after 5 s and the test fails instead of hanging.
  timeval tv{5, 0};
  ::setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  // Changes the destination and keeps the packet. This works because the .255 rule belongs to
  // PrepareWOL, and SendWOL takes the target as it is.
  WakeTarget loop = *t;
  loop.address = {127, 0, 0, 1};
  // getsockname gives the port in network order, while SendWOL expects host order and converts it
  // itself.
  ASSERT_TRUE(SendWOL(loop, ntohs(sa.sin_port)));
  // Larger than the packet, so that a datagram that is too long shows in `n`; with 102 bytes recv
  // would cut it off unnoticed.
  char buf[256];
  ssize_t n = ::recv(rx, buf, sizeof buf, 0);
  ::close(rx);
  ASSERT_EQ(n, 102);
  EXPECT_EQ(std::string(buf, 102), want);
}

}  // namespace
}  // namespace hv::machine::sysinfo
