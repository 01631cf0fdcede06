// Who holds a TCP socket of this network namespace, in the kernel's own
// words: a socket-diagnostics request (NETLINK_SOCK_DIAG, inet_diag) that
// names one exact address pair. It walks no table, needs no privilege, and
// costs the same however many sockets other users open.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error/error.h"

namespace hv::net {

// Nothing can be asked here: the netlink family is refused (a sandbox's
// filter), or the kernel has no diagnostics for TCP.
inline const Sentinel ErrNoSocketDiag{"socket diagnostics are unavailable"};

// One TCP socket as the kernel describes it.
struct TcpSocket {
  // Its owner, as this process's user namespace sees it: an owner outside
  // the namespace's map shows as OverflowUid(). Root's (0) while no process
  // holds the socket.
  uid_t uid = 0;
  // The inode fstat() and /proc/<pid>/fd show of it; 0 while no process
  // holds it (a connection not yet accepted, a half-open request).
  uint64_t inode = 0;
  // Its TCP state (netinet/tcp.h: TCP_ESTABLISHED, TCP_SYN_RECV,
  // TCP_LISTEN...).
  int state = 0;

  bool operator==(const TcpSocket&) const = default;
};

// The socket that listens now at `authority`, a loopback address as
// ParseLoopback takes it ("127.0.0.1:8080", "[::1]:8080"): the one a new
// connection there would reach. Nothing when the kernel knows none there,
// which is also its answer where it has no diagnostics for TCP: without a
// connection of one's own the two cannot be told apart.
// - Errors: ParseLoopback's; ErrNoSocketDiag (in the chain) where the
//   netlink family is refused; any other failure, as it came (no
//   descriptor or memory left).
Result<std::optional<TcpSocket>> ListenerAt(std::string_view authority);
// The socket that listens now at the address the connected TCP socket
// `fd` is connected to. Nothing when none listens there, or once the
// connection has been reset (it names no address any more).
// - Errors: as ListenerAt's, and ErrNoSocketDiag too where the kernel has
//   no diagnostics for TCP, which the connection's own end tells.
Result<std::optional<TcpSocket>> ListenerOf(int fd);

// The uid an owner outside this process's user namespace shows as:
// /proc/sys/kernel/overflowuid, 65534 where that cannot be read.
uid_t OverflowUid();

}  // namespace hv::net
