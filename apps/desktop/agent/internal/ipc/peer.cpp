// The peer's credentials, as the kernel recorded them at connect time.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "apps/desktop/agent/internal/ipc/ipc.h"
#include "base/fs/fs.h"

namespace hv::agentd::ipc {

// Family and type are checked before SO_PEERCRED is read, so the credentials come only from a unix
// stream socket. An error at any step makes Serve log the refusal and drop the connection before
// Enqueue.
Result<Peer> peerOf(const net::Conn& conn) {
  int domain = 0;
  socklen_t len = sizeof domain;
  if (::getsockopt(conn.Fd(), SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0) {
    return fs::SysError("getsockopt", errno);
  }
  int type = 0;
  len = sizeof type;
  if (domain != AF_UNIX || ::getsockopt(conn.Fd(), SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) {
    return hv::New("ipc: not a unix connection");
  }
  ucred cred{};
  len = sizeof cred;
  if (::getsockopt(conn.Fd(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return Errorf("ipc: SO_PEERCRED: %w", fs::SysError(errno));
  }
  const uid_t self = ::getuid();
  if (cred.uid != self) return Errorf("ipc: peer uid %d is not this user (%d)", cred.uid, self);
  Peer p;
  p.uid = cred.uid;
  // A peer outside this process's pid namespace has no pid here, so 0 stands for unknown.
  p.pid = cred.pid > 0 ? cred.pid : 0;
  return p;
}

}  // namespace hv::agentd::ipc
