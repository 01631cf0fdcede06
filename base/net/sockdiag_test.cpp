#include "base/net/sockdiag.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/fs/fd.h"
#include "testing/support/other_users_listener.h"
#include "testing/support/refuse_sockdiag.h"

namespace hv::net {
namespace {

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

fs::Fd ListenTcp(int family, bool deferAccept = false) {
  fs::Fd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  TcpAddr a = Loopback(family);
  const int on = 1;
  if (deferAccept) ::setsockopt(fd.Get(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &on, sizeof on);
  if (!fd || ::bind(fd.Get(), &a.sa, LenOf(family)) != 0 || ::listen(fd.Get(), 8) != 0) return fs::Fd();
  return fd;
}

fs::Fd DialTcp(int family, uint16_t port) {
  fs::Fd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  TcpAddr a = Loopback(family, port);
  if (!fd || ::connect(fd.Get(), &a.sa, LenOf(family)) != 0) return fs::Fd();
  return fd;
}

uint64_t InodeOf(const fs::Fd& fd) {
  struct stat st {};
  ::fstat(fd.Get(), &st);
  return st.st_ino;
}

TcpSocket Told(const Result<std::optional<TcpSocket>>& r) {
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_TRUE(r && r->has_value()) << "no such socket";
  return r && *r ? **r : TcpSocket{};
}

bool Gone(const Result<std::optional<TcpSocket>>& r) {
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  return r && !r->has_value();
}

// The two ends of one connection of either family, through its life: the
// listener and the peer as each stage leaves them.
TEST(SockDiag, BothEndsOfAConnection) {
  const uid_t self = ::geteuid();
  for (int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family == AF_INET ? "127.0.0.1" : "[::1]");
    fs::Fd listener = ListenTcp(family);
    ASSERT_TRUE(listener.Valid());
    fs::Fd client = DialTcp(family, PortOf(listener.Get()));
    ASSERT_TRUE(client.Valid());

    EXPECT_EQ(Told(ListenerOf(client.Get())), (TcpSocket{self, InodeOf(listener), TCP_LISTEN}));
    // Not yet accepted: no process holds it.
    TcpSocket queued = Told(PeerOf(client.Get()));
    EXPECT_EQ(queued.inode, 0u);
    EXPECT_EQ(queued.state, TCP_ESTABLISHED);

    fs::Fd accepted(::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(accepted.Valid());
    EXPECT_EQ(Told(PeerOf(client.Get())), (TcpSocket{self, InodeOf(accepted), TCP_ESTABLISHED}));

    listener.Close();
    EXPECT_TRUE(Gone(ListenerOf(client.Get())));
    // Reset rather than closed: nothing of that end stays.
    const linger now{1, 0};
    ASSERT_EQ(::setsockopt(accepted.Get(), SOL_SOCKET, SO_LINGER, &now, sizeof now), 0);
    accepted.Close();
    EXPECT_TRUE(Gone(PeerOf(client.Get())));
  }
}

// A listener under TCP_DEFER_ACCEPT leaves each new connection a half-open
// request until data comes: no process holds it, and its uid reads as
// root's, whoever listens.
TEST(SockDiag, AHalfOpenRequestIsHeldByNoProcess) {
  fs::Fd listener = ListenTcp(AF_INET, true);
  ASSERT_TRUE(listener.Valid());
  fs::Fd client = DialTcp(AF_INET, PortOf(listener.Get()));
  ASSERT_TRUE(client.Valid());
  EXPECT_EQ(Told(PeerOf(client.Get())), (TcpSocket{0, 0, TCP_SYN_RECV}));
  EXPECT_EQ(Told(ListenerOf(client.Get())).inode, InodeOf(listener));
}

// Another user's listener is told as that user's, to any asker.
TEST(SockDiag, AnotherUsersListener) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the listener becomes another user's";
  constexpr uid_t kOther = 4242;
  testsupport::OtherUsersListener other(kOther);
  ASSERT_TRUE(other.Listening());
  fs::Fd client = DialTcp(AF_INET, static_cast<uint16_t>(other.Port()));
  ASSERT_TRUE(client.Valid());
  EXPECT_EQ(Told(ListenerOf(client.Get())), (TcpSocket{kOther, other.Inode(), TCP_LISTEN}));
}

// Where the netlink family is refused, nothing is told: neither end, nor
// that there is none.
TEST(SockDiag, ARefusedFamilyTellsNothing) {
  fs::Fd listener = ListenTcp(AF_INET);
  ASSERT_TRUE(listener.Valid());
  fs::Fd client = DialTcp(AF_INET, PortOf(listener.Get()));
  ASSERT_TRUE(client.Valid());
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (!testsupport::RefuseSockDiag()) ::_exit(2);
    auto peer = PeerOf(client.Get());
    auto ln = ListenerOf(client.Get());
    ::_exit(!peer && Is(peer.error(), ErrNoSocketDiag) && !ln && Is(ln.error(), ErrNoSocketDiag) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(SockDiag, NotATcpConnection) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  fs::Fd a(pair[0]), b(pair[1]);
  EXPECT_FALSE(PeerOf(a.Get()).has_value());
  // One never connected names no other end.
  fs::Fd unconnected(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_TRUE(Gone(ListenerOf(unconnected.Get())));
}

}  // namespace
}  // namespace hv::net
