// Who holds the TCP sockets at either end of one connection of this
// network namespace, in the kernel's own words: a socket-diagnostics
// request (NETLINK_SOCK_DIAG, inet_diag) that names one exact address
// pair. It walks no table, needs no privilege, and costs the same however
// many sockets other users open.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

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
  // holds it: a connection not yet accepted, a half-open request (always
  // so under TCP_DEFER_ACCEPT until data comes), a closed connection's
  // TIME_WAIT.
  uint64_t inode = 0;
  // Its TCP state (netinet/tcp.h: TCP_ESTABLISHED, TCP_SYN_RECV,
  // TCP_LISTEN...).
  int state = 0;

  bool operator==(const TcpSocket&) const = default;
};

// The socket at the other end of the connected TCP socket `fd`, or nothing
// once there is none (the connection was reset, or closed there).
// - Errors: ErrNoSocketDiag (in the chain) when the kernel cannot be asked;
//   any other failure, as it came (no descriptor or memory left), leaves
//   the question open too.
Result<std::optional<TcpSocket>> PeerOf(int fd);
// The socket that listens now at the address the connected TCP socket `fd`
// is connected to: the one a new connection there would reach. Nothing
// when none listens there, or when the connection was reset and so names
// no address any more. Errors as PeerOf's.
Result<std::optional<TcpSocket>> ListenerOf(int fd);

// The uid an owner outside this process's user namespace shows as:
// /proc/sys/kernel/overflowuid, 65534 where that cannot be read.
uid_t OverflowUid();

}  // namespace hv::net
