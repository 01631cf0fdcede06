/*
 * Checks what ListenerAt and ListenerOf answer against loopback sockets whose owner, inode and
 * state the tests know by other means. The helpers bind to port 0, read the chosen port back and
 * dial it, so no fixed port has to be free. Told and Gone take apart a result that has three
 * outcomes: an error, no listener, or a socket. Their own expectations do not stop a test, so they
 * also return a value that the caller's check then fails on.
 */
#include "base/net/sockdiag.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "base/fs/fd.h"
#include "testing/support/other_users_listener.h"
#include "testing/support/refuse_sockdiag.h"

namespace hv::net {
namespace {

// One storage for both families, so socket calls take &sa whichever it is; sa_family tells which
// member to read back.
union TcpAddr {
  sockaddr sa;
  sockaddr_in v4;
  sockaddr_in6 v6;
};

// A loopback address of `family` at `port`.
TcpAddr Loopback(int family, uint16_t port = 0) {
  TcpAddr a{};
  if (family == AF_INET) {
    a.v4.sin_family = AF_INET;
    a.v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0, the default, leaves the choice to the kernel at bind; PortOf reads it afterwards.
    a.v4.sin_port = htons(port);
  } else {
    a.v6.sin6_family = AF_INET6;
    a.v6.sin6_addr = in6addr_loopback;
    a.v6.sin6_port = htons(port);
  }
  return a;
}

socklen_t LenOf(int family) { return family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6); }

uint16_t PortOf(int fd) {
  TcpAddr a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, &a.sa, &len);
  return ntohs(a.sa.sa_family == AF_INET ? a.v4.sin_port : a.v6.sin6_port);
}

// Failure at any step comes back as an invalid Fd, so callers assert Valid() before they use it.
fs::Fd ListenTcp(int family, bool deferAccept = false) {
  fs::Fd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  TcpAddr a = Loopback(family);
  const int on = 1;
  // With this option the kernel holds a connection back from accept until data arrives on it.
  if (deferAccept) ::setsockopt(fd.Get(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &on, sizeof on);
  // The backlog lets a client finish connecting before anyone calls accept, which DialTcp's
  // blocking connect relies on.
  if (!fd || ::bind(fd.Get(), &a.sa, LenOf(family)) != 0 || ::listen(fd.Get(), 8) != 0) return fs::Fd();
  return fd;
}

fs::Fd DialTcp(int family, uint16_t port) {
  fs::Fd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  TcpAddr a = Loopback(family, port);
  if (!fd || ::connect(fd.Get(), &a.sa, LenOf(family)) != 0) return fs::Fd();
  return fd;
}

// The inode comes from fstat, independent of the diagnostics under test; it stays 0 if fstat
// fails.
uint64_t InodeOf(const fs::Fd& fd) {
  struct stat st {};
  ::fstat(fd.Get(), &st);
  return st.st_ino;
}

// The text after << is evaluated only when its expectation fails, so error() is not touched on a
// good result. An error or an empty answer yields a default TcpSocket, whose state 0 differs from
// TCP_LISTEN, so the comparison fails too.
TcpSocket Told(const Result<std::optional<TcpSocket>>& r) {
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_TRUE(r && r->has_value()) << "no such socket";
  return r && *r ? **r : TcpSocket{};
}

// An error returns false, so "cannot tell" never passes for "none listens".
bool Gone(const Result<std::optional<TcpSocket>>& r) {
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  return r && !r->has_value();
}

std::string HostPort(int family, uint16_t port) {
  return (family == AF_INET ? "127.0.0.1:" : "[::1]:") + std::to_string(port);
}

// The listener of either family through a connection's life, asked by its
// address and by a connection made to it: accepted or not, deferring its
// accepts or not, it is the same socket; once it has closed, none.
TEST(SockDiag, TheListenerAtAnAddress) {
  const uid_t self = ::geteuid();
  for (int family : {AF_INET, AF_INET6}) {
    for (bool defer : {false, true}) {
      SCOPED_TRACE(HostPort(family, 0) + (defer ? " deferring accepts" : ""));
      fs::Fd listener = ListenTcp(family, defer);
      ASSERT_TRUE(listener.Valid());
      const uint16_t port = PortOf(listener.Get());
      const TcpSocket want{self, InodeOf(listener), TCP_LISTEN};
      EXPECT_EQ(Told(ListenerAt(HostPort(family, port))), want);
      fs::Fd client = DialTcp(family, port);
      ASSERT_TRUE(client.Valid());
      EXPECT_EQ(Told(ListenerOf(client.Get())), want);
      // This client sends no data, so with deferred accepts accept4 could block here.
      if (!defer) {
        fs::Fd accepted(::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
        ASSERT_TRUE(accepted.Valid());
        EXPECT_EQ(Told(ListenerOf(client.Get())), want);
      }
      // The accepted end, where there was one, has already been closed at the end of its scope;
      // now the listening socket goes too, while the client keeps its own descriptor.
      listener.Close();
      EXPECT_TRUE(Gone(ListenerAt(HostPort(family, port))));
      EXPECT_TRUE(Gone(ListenerOf(client.Get())));
    }
  }
}

// A connection reset meanwhile names no listener any more.
TEST(SockDiag, AResetConnectionNamesNone) {
  fs::Fd listener = ListenTcp(AF_INET);
  ASSERT_TRUE(listener.Valid());
  fs::Fd client = DialTcp(AF_INET, PortOf(listener.Get()));
  ASSERT_TRUE(client.Valid());
  fs::Fd accepted(::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(accepted.Valid());
  // Lingering switched on with a time of zero makes close() send a reset instead of an orderly
  // end.
  const linger now{1, 0};
  ASSERT_EQ(::setsockopt(accepted.Get(), SOL_SOCKET, SO_LINGER, &now, sizeof now), 0);
  accepted.Close();
  // The wait has no time limit; it returns once the reset shows on the client, and asking earlier
  // could still find it connected.
  pollfd p{client.Get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, -1), 1);  // the reset has come
  // The listener is still open here, so the empty answer comes from the reset connection and not
  // from a missing listener.
  EXPECT_TRUE(Gone(ListenerOf(client.Get())));
}

// Another user's listener is told as that user's, to any asker.
TEST(SockDiag, AnotherUsersListener) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the listener becomes another user's";
  constexpr uid_t kOther = 4242;
  testsupport::OtherUsersListener other(kOther);
  ASSERT_TRUE(other.Listening());
  fs::Fd client = DialTcp(AF_INET, static_cast<uint16_t>(other.Port()));
  ASSERT_TRUE(client.Valid());
  // The asker is root, uid 0, so an answer that gave the asker's uid instead of the owner's would
  // fail.
  EXPECT_EQ(Told(ListenerOf(client.Get())), (TcpSocket{kOther, other.Inode(), TCP_LISTEN}));
}

// Where the netlink family is refused, nothing is told: neither the
// listener, nor that there is none. The filter is the asking thread's.
TEST(SockDiag, ARefusedFamilyTellsNothing) {
  fs::Fd listener = ListenTcp(AF_INET);
  ASSERT_TRUE(listener.Valid());
  const uint16_t port = PortOf(listener.Get());
  fs::Fd client = DialTcp(AF_INET, port);
  ASSERT_TRUE(client.Valid());
  bool refused = false;
  // Both start as a successful "nothing", so a lookup that left them unset would fail the checks
  // below.
  Result<std::optional<TcpSocket>> at = std::nullopt, of = std::nullopt;
  // A thread of its own keeps the filter away from the tests that run later. Its results are
  // checked only after join(), since an ASSERT inside the lambda would leave just the lambda.
  std::thread([&] {
    refused = testsupport::RefuseSockDiag();
    at = ListenerAt(HostPort(AF_INET, port));
    of = ListenerOf(client.Get());
  }).join();
  ASSERT_TRUE(refused);
  ASSERT_FALSE(at.has_value());
  EXPECT_TRUE(Is(at.error(), ErrNoSocketDiag)) << at.error().Message();
  ASSERT_FALSE(of.has_value());
  EXPECT_TRUE(Is(of.error(), ErrNoSocketDiag)) << of.error().Message();
}

TEST(SockDiag, NotAConnectionOrAnAddress) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  fs::Fd a(pair[0]), b(pair[1]);
  // A socket that is not TCP is an error, unlike the unconnected TCP socket below, which gives an
  // empty answer.
  EXPECT_FALSE(ListenerOf(a.Get()).has_value());
  // One never connected names no listener.
  fs::Fd unconnected(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_TRUE(Gone(ListenerOf(unconnected.Get())));
  // Ports 0 and 65536 lie just outside 1 to 65535, and "8x" must be refused whole, not read as 8.
  const struct {
    const char* authority;
    const char* err;
  } bad[] = {
      {"localhost:80", "localhost is not a loopback address"},
      {"10.0.0.1:80", "10.0.0.1 is not a loopback address"},
      {"127.0.0.1:0", "bad port in 127.0.0.1:0"},
      {"127.0.0.1:65536", "bad port in 127.0.0.1:65536"},
      {"127.0.0.1:8x", "bad port in 127.0.0.1:8x"},
      {"[::1:80", "bad address [::1:80"},
      {"[::1]x", "bad address [::1]x"},
  };
  for (const auto& c : bad) {
    auto r = ListenerAt(c.authority);
    // Stops at the first address wrongly accepted, as error() below needs a failed result.
    ASSERT_FALSE(r.has_value()) << c.authority;
    EXPECT_EQ(r.error().Message(), c.err);
  }
}

}  // namespace
}  // namespace hv::net
