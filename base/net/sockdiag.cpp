#include "base/net/sockdiag.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>

#include "base/fs/fd.h"
#include "base/fs/fs.h"
#include "base/net/loopback_addr.h"

namespace hv::net {

namespace {

// An address of either family, as getsockname() gives it.
union SockAddr {
  sockaddr sa;
  sockaddr_in v4;
  sockaddr_in6 v6;
  sockaddr_storage any;
};

struct Ends {
  SockAddr local{};
  SockAddr remote{};
};

Result<Ends> EndsOf(int fd) {
  Ends e;
  socklen_t len = sizeof e.local;
  if (::getsockname(fd, &e.local.sa, &len) != 0) return fs::SysError("getsockname", errno);
  len = sizeof e.remote;
  if (::getpeername(fd, &e.remote.sa, &len) != 0) return fs::SysError("getpeername", errno);
  const sa_family_t family = e.local.sa.sa_family;
  if ((family != AF_INET && family != AF_INET6) || e.remote.sa.sa_family != family) {
    return fs::SysError("socket diagnostics", EAFNOSUPPORT);
  }
  return e;
}

// Port and address of one end, in the network order the request takes.
void Put(const SockAddr& a, __be16& port, __be32 (&addr)[4]) {
  if (a.sa.sa_family == AF_INET) {
    port = a.v4.sin_port;
    addr[0] = a.v4.sin_addr.s_addr;
  } else {
    port = a.v6.sin6_port;
    std::memcpy(addr, &a.v6.sin6_addr, sizeof a.v6.sin6_addr);
  }
}

Error Unavailable(const Error& cause) {
  return WithSentinel("socket diagnostics are unavailable: " + cause.Message(), ErrNoSocketDiag);
}

// The socket whose own address is `self` and whose peer is `peer`, or,
// without a peer, the one listening at `self`. Nothing when the kernel
// answers ENOENT, which is also its answer where it has no diagnostics
// for TCP.
Result<std::optional<TcpSocket>> Ask(const SockAddr& self, const SockAddr* peer) {
  fs::Fd nl(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!nl) {
    const int err = errno;
    switch (err) {
      case EMFILE:
      case ENFILE:
      case ENOBUFS:
      case ENOMEM: return fs::SysError("socket diagnostics", err);
      default: return Unavailable(fs::SysError("socket", err));
    }
  }
  // The answer is queued before the request's send returns; the bound
  // only guards a kernel that would not answer at all.
  timeval bound{1, 0};
  (void)::setsockopt(nl.Get(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);

  struct {
    nlmsghdr head;
    inet_diag_req_v2 req;
  } msg{};
  constexpr uint32_t kSeq = 1;
  msg.head.nlmsg_len = sizeof msg;
  msg.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.head.nlmsg_flags = NLM_F_REQUEST;
  msg.head.nlmsg_seq = kSeq;
  msg.req.sdiag_family = static_cast<uint8_t>(self.sa.sa_family);
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  Put(self, msg.req.id.idiag_sport, msg.req.id.idiag_src);
  if (peer != nullptr) Put(*peer, msg.req.id.idiag_dport, msg.req.id.idiag_dst);
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = ::sendto(nl.Get(), &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) {
    const int err = errno;
    if (err == EPERM || err == EACCES) return Unavailable(fs::SysError("sendto", err));
    return fs::SysError("socket diagnostics: sendto", err);
  }

  alignas(nlmsghdr) char buf[8192];
  for (;;) {
    sockaddr_nl from{};
    socklen_t fromLen = sizeof from;
    const ssize_t n = ::recvfrom(nl.Get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fs::SysError("socket diagnostics: recvfrom", errno);
    }
    if (from.nl_pid != 0) continue;  // only the kernel answers
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_seq != kSeq) continue;
      if (h->nlmsg_type == NLMSG_ERROR) {
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) {
          return fs::SysError("socket diagnostics", EPROTO);
        }
        const int err = -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
        if (err == 0) continue;  // an acknowledgement, which no answer precedes
        if (err == ENOENT) return std::nullopt;
        if (err == EPERM || err == EACCES) return Unavailable(fs::SysError(err));
        return fs::SysError("socket diagnostics", err);
      }
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        return fs::SysError("socket diagnostics", EPROTO);
      }
      const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      return TcpSocket{static_cast<uid_t>(m->idiag_uid), m->idiag_inode, m->idiag_state};
    }
  }
}

// Whether the connected socket `fd` is still established: one that was
// reset is gone from the kernel's tables, and from its diagnostics too.
bool Established(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  return ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 && info.tcpi_state == TCP_ESTABLISHED;
}

}  // namespace

Result<std::optional<TcpSocket>> ListenerAt(std::string_view authority) {
  const LoopbackAddr at = HV_TRY(ParseLoopback(authority));
  SockAddr a{};
  static_assert(sizeof a >= sizeof at.addr);
  std::memcpy(&a, &at.addr, at.len);
  return Ask(a, nullptr);
}

Result<std::optional<TcpSocket>> ListenerOf(int fd) {
  auto ends = EndsOf(fd);
  // Reset meanwhile: it names no address any more.
  if (!ends && fs::ErrnoOf(ends.error()) == ENOTCONN) return std::nullopt;
  const Ends e = HV_TRY(std::move(ends));
  auto found = HV_TRY(Ask(e.remote, nullptr));
  if (found) return found;
  // None listens there, or the kernel has no diagnostics for TCP: only
  // the latter answers the same of the connection's own end while it is
  // still established.
  auto own = HV_TRY(Ask(e.local, &e.remote));
  if (!own && Established(fd)) {
    return Unavailable(New("the kernel knows no TCP socket, not even the asker's own"));
  }
  return std::nullopt;
}

uid_t OverflowUid() {
  static const uid_t uid = [] {
    constexpr uid_t kDefault = 65534;
    auto text = fs::ReadFileLimit("/proc/sys/kernel/overflowuid", 32);
    if (!text) return kDefault;
    uid_t v = 0;
    const char* end = text->data() + text->size();
    auto [at, ec] = std::from_chars(text->data(), end, v);
    return ec == std::errc() && at != text->data() && (at == end || *at == '\n') ? v : kDefault;
  }();
  return uid;
}

}  // namespace hv::net
